#pragma once
// What another user than the process's could do to a folder or file, judged
// from its mode bits as the system judges them for that user: the owner's
// bits on the user's own, else the group's when its group is the user's
// primary group or one of the user's supplementary groups in the user
// database (a user the database does not know has none), else the others'
// bits. An extended access list is not read: callers count an item that
// carries one, or may, as out of the user's reach.
//
// Where it cannot be told who did something, only who could have, the one
// judged is a principal: a user, judged as above; a member of a group whose
// name is not known, judged by the bits alone (the group's on an item of
// that group, else the others'); or any user at all (the others' bits).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace useraccess {

// Someone an item is judged for (see above).
struct Principal {
  enum Kind : unsigned char { kNone, kUser, kGroupMember, kAnyone };
  Kind kind = kNone;
  uint32_t id = 0;  // the user's or the group's
  // Named by an entry of an access list: messages name it by its name. Not
  // part of what it is (compared by kind and id alone).
  bool listed = false;

  static Principal user(uid_t uid) { return {kUser, static_cast<uint32_t>(uid), false}; }
  static Principal groupMember(gid_t gid) { return {kGroupMember, static_cast<uint32_t>(gid), false}; }
  static Principal anyone() { return {kAnyone, 0, false}; }
  bool none() const { return kind == kNone; }
  bool isUser(uid_t uid) const { return kind == kUser && id == static_cast<uint32_t>(uid); }
  bool operator==(const Principal& other) const { return kind == other.kind && id == other.id; }
  bool operator!=(const Principal& other) const { return !(*this == other); }
  bool operator<(const Principal& other) const {
    return kind != other.kind ? kind < other.kind : id < other.id;
  }
};

// Principals that must all be allowed something, each once, in order.
using Principals = std::vector<Principal>;
void addPrincipal(Principals& set, const Principal& who);
bool holds(const Principals& set, const Principal& who);

// How messages name a principal: "user N", "group N" (a member of it) or
// "any user"; one an access list named by its name ("user alice", "group
// staff"); "" for none.
std::string describe(const Principal& who);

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
  // Whether the mode bits of `st` grant `who` every permission of `wanted`
  // (granted, with the user's groups asked for here). False for a user the
  // user database cannot answer for, and for no principal.
  bool grants(const struct stat& st, const Principal& who, mode_t wanted);

 private:
  bool m_known = false;
  uid_t m_user = 0;
  std::vector<gid_t> m_groups;
};

}  // namespace useraccess
