#pragma once
// What another user than the process's could do to a folder or file, judged
// from its mode bits as the system judges them for that user: the owner's
// bits on the user's own, else the group's when its group is the user's
// primary group or one of the user's supplementary groups in the user
// database (a user the database does not know has none), else the others'
// bits. An extended access list is not read: callers count an item that
// carries one, or may, as out of the user's reach.

#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

namespace useraccess {

// The groups a process of `user` holds. False when the user database cannot
// answer.
bool groupsOf(uid_t user, std::vector<gid_t>& groups);

// Whether the mode bits of `st` grant `user`, holding `groups`, every
// permission of `wanted`, given as the others' bits (S_IROTH, S_IWOTH,
// S_IXOTH).
bool granted(const struct stat& st, uid_t user, const std::vector<gid_t>& groups, mode_t wanted);

// Whether the item open on `fd` (a descriptor attributes can be read
// through, not O_PATH) carries an extended access list, or may: true when
// its attributes cannot be read.
bool mayCarryAccessList(int fd);

// The groups of the last user asked for, kept: the user database is asked
// once per user in a row.
class GroupsOfUser {
 public:
  // The groups of `user` (valid until the next call), or null when the user
  // database cannot answer.
  const std::vector<gid_t>* of(uid_t user);

 private:
  bool m_known = false;
  uid_t m_user = 0;
  std::vector<gid_t> m_groups;
};

}  // namespace useraccess
