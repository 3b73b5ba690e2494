#pragma once
// A network share that the worker mounts on demand: its path as the collect
// file names items under it, and the options it is mounted with. Shares come
// from the job's "AutoMountShareConfig.qxf" (see MerrowFilePrivate).

#include <string>

#include <boost/shared_ptr.hpp>

class CAutoMountShare {
 public:
  CAutoMountShare(const std::string& sharePath, const std::string& mountOptions)
      : m_sharePath(sharePath), m_mountOptions(mountOptions) {}

  const std::string& getSharePath() const { return m_sharePath; }
  const std::string& getMountOptions() const { return m_mountOptions; }

 private:
  std::string m_sharePath;
  std::string m_mountOptions;
};

// Orders shares from the largest share path to the smallest (plain string
// comparison), so that a share is met before any share whose path is a
// prefix of its own. Shares with equal paths are one share.
struct AutoMountShareCmp {
  bool operator()(const boost::shared_ptr<CAutoMountShare>& a, const boost::shared_ptr<CAutoMountShare>& b) const {
    return a->getSharePath() > b->getSharePath();
  }
};
