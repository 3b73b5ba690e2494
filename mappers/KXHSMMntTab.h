#pragma once
// A snapshot of the host's mount table, taken when the object is made, and
// the answer to which mounted file system holds a path.
//
// A mount point m holds a path when m with one '/' appended (unless it ends
// in '/') begins the path, or when m is the path itself. Of several, the
// one with the longest m holds it; on equal lengths the earlier entry in
// table order. So "/" holds every absolute path, "/data" holds "/data" and
// "/data/x" but not "/datafile", and "/data" and "/data/" hold the same
// paths.
//
// The snapshot never changes after construction (mounts made later are not
// seen), so concurrent reads need no lock.

#include <list>
#include <string>

class KXHSMMntTab {
 public:
  // One mount-table entry: the device (or remote source), the mount point,
  // whether the reader flagged it (a network file system), and the
  // reader's third and fourth texts (file-system type and mount options).
  struct Entry {
    std::string device;
    std::string mountPoint;
    bool flag = false;
    std::string text3;
    std::string text4;
  };

  // Reads the mount table (qxReadMntTab). Throws QxException with the
  // reader's error text when it cannot be read.
  KXHSMMntTab();

  // A copy of the entries, in table order.
  std::list<Entry> getAll() const { return m_entries; }
  // The entry whose mount point holds `path`. Throws QxException for a null
  // or empty path ("Internal error: fname==NULL") and when no mount point
  // holds it ("Failed to find mount point containing file <path>").
  const Entry& find(const char* path) const;
  // The first entry mounted exactly at `mountPoint` whose fourth text is
  // `key`; null when none, or when either argument is null.
  const Entry* find(const char* mountPoint, const char* key) const;

  // The entry of `entries` whose mount point holds `path` by the rule above;
  // null when none does.
  static const Entry* holderOf(const std::list<Entry>& entries, const std::string& path);

 private:
  std::list<Entry> m_entries;
};
