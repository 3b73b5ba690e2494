#pragma once
// What another user than the process's could do to a folder or file, as the
// platform's one judge tells it (qx/name_trust.h): its mode bits and its
// access list as the system judges them for that user, with the groups the
// user database gives the user (a user the database does not know has
// none).
//
// Where it cannot be told who did something, only who could have, the one
// judged is a principal: a user, judged as above; a member of a group whose
// name is not known; or any user at all, each judged by what every account
// it may stand for is granted (qx/name_trust.h accountGranted).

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

// The groups of the last user asked for, kept: the user database is asked
// once per user in a row.
class GroupsOfUser {
 public:
  // The groups of `user` (valid until the next call), or null when the user
  // database cannot answer.
  const std::vector<gid_t>* of(uid_t user);
  // Whether every account `who` may stand for is granted every permission
  // of `wanted` on the item open on `fd` (O_PATH too) of status `st`, its
  // mode bits and its access list read as the platform's one judge reads
  // them (qx/name_trust.h accountGranted, with the user's groups asked for
  // here). False for a user the user database cannot answer for, for no
  // principal, and when it cannot be told.
  bool grants(int fd, const struct stat& st, const Principal& who, mode_t wanted);
  // Whether every account `who` may stand for may remove the entry of
  // status `item` alone from the folder open on `folder` of status
  // `folderSt` (qx/name_trust.h mayRemove: writing and searching the
  // folder, access lists read, and the sticky bit's rule). False when it
  // cannot be told.
  bool mayRemove(int folder, const struct stat& folderSt, const struct stat& item, const Principal& who);

 private:
  bool m_known = false;
  uid_t m_user = 0;
  std::vector<gid_t> m_groups;
};

}  // namespace useraccess
