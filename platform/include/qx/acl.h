#pragma once
// Access lists of files: `QxACL::Helper` reads an item's POSIX access list
// (the kernel's "system.posix_acl_access" attribute) as text, in the short
// form "user::rw-,user:1000:r--,group::r--,mask::r--,other::r--". A file
// without an extended list answers the list of its mode bits.
//
// Knob (counted): "QxACL.getACL" makes getACL fail with EIO.

#include <cstdint>
#include <string>

namespace QxACL {

class Helper {
 public:
  // The helper for an access-list type (11 or 19 in the callers; every type
  // is read alike here). Never null; owned by the platform.
  static Helper* getInstance(int type = 19);

  // Whether access lists can be read: always here.
  bool isACLSupported() const { return true; }
  // The access-list text of `path` into `text`. A symbolic link carries no
  // access list: "" and true. Otherwise the item is opened once without
  // following a link at its name (a name longer than the system's limit
  // too, one folder at a time) and read through that descriptor as below;
  // a link found at the name is refused (ELOOP), never read through. The
  // device and client id are accepted for the callers' records and not
  // used. Returns true; false (text untouched, getLastErrno set) when the
  // item cannot be read.
  bool getACL(const std::string& path, bool isSymlink, uint64_t device, uint64_t clientId,
              std::string& text);
  // The same for the item open on `fd`, looked at through that descriptor
  // only, never by a name: an O_PATH descriptor of a folder through a
  // readable descriptor opened beneath it, of anything else through its
  // entry under /proc/self/fd, which is the very item it is open on.
  bool getACL(int fd, bool isSymlink, uint64_t device, uint64_t clientId, std::string& text);
  // The errno of the calling thread's last failed getACL; 0 when none failed.
  int getLastErrno() const;

 private:
  Helper() {}
};

}  // namespace QxACL
