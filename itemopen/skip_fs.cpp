// The file-system types skipped where non-local mounts are not asked.

#include "SkipFS.h"

skipFS::skipFS()
    : m_ignoreFSTypes("nfs nfs4 cifs smbfs smb3 ncpfs afs ceph glusterfs fuse.glusterfs fuse.sshfs 9p") {}

skipFS* skipFS::getInstance() {
  static skipFS* instance = new skipFS();
  return instance;
}
