#pragma once
// Inode property preservers: what an item's times and owner were when it was
// opened, so they can be put back after the backup read it. The interface
// (InodePropPreserverImpl) and the platform's time preserver that restores
// the times (AMTimePreserver) are in qx/timepreserve.h; the file reader
// keeps AMTimePreserver objects wrapping the preserver below and fires them
// when it closes the item.

#include <sys/stat.h>

#include <string>

#include "qx/timepreserve.h"

template <typename StatT>
class CoreInodePropPreserver;

// The preserver of an item's stat record. The saved values never change
// after construction.
template <>
class CoreInodePropPreserver<struct stat> : public InodePropPreserverImpl {
 public:
  // Copies the name and the whole stat record; the stat-result flag is 1
  // for a symbolic link, else 0.
  CoreInodePropPreserver(const std::string& name, const struct stat& st)
      : m_name(name), m_stat(st), m_statResult(S_ISLNK(st.st_mode) ? 1 : 0) {}

  // Does nothing: this preserver only remembers.
  void reset() override {}
  std::string getname() override { return m_name; }
  int getstatresult() override { return m_statResult; }
  time_t getatime() override { return m_stat.st_atime; }
  time_t getmtime() override { return m_stat.st_mtime; }
  uid_t getinodeuid() override { return m_stat.st_uid; }
  mode_t getmode() override { return m_stat.st_mode; }

 private:
  std::string m_name;
  struct stat m_stat;
  int m_statResult;
};
