// What another user could do, asked of the platform's one judge (see
// UserAccess.h).

#include "UserAccess.h"

#include <errno.h>

#include <algorithm>

#include "qx/name_trust.h"

namespace useraccess {

// Answers whether a given principal would be granted access to an item or could remove it from a
// folder. Both questions turn the principal into the account form the qx judge takes, add the
// group list for a user, and count any failure on the way as a no. Principals are kept in a sorted
// set without duplicates.
bool groupsOf(uid_t user, std::vector<gid_t>& groups) {
  const int rc = qx::groupsOfUser(user, groups);
  // A user without an entry counts as one in no groups, which is success; other errors fail.
  if (rc == -ENOENT) groups.clear();
  return rc == 0 || rc == -ENOENT;
}

void addPrincipal(Principals& set, const Principal& who) {
  // Inserting at the lower bound keeps the set sorted, which the binary search in holds() relies
  // on.
  const auto at = std::lower_bound(set.begin(), set.end(), who);
  if (at == set.end() || *at != who) set.insert(at, who);
}

bool holds(const Principals& set, const Principal& who) { return std::binary_search(set.begin(), set.end(), who); }

std::string describe(const Principal& who) {
  if (who.listed && who.kind == Principal::kUser) return qx::NameWriter::user(who.id, true).describe();
  if (who.listed && who.kind == Principal::kGroupMember) return qx::NameWriter::group(who.id, true).describe();
  switch (who.kind) {
    case Principal::kUser: return "user " + std::to_string(who.id);
    case Principal::kGroupMember: return "group " + std::to_string(who.id);
    case Principal::kAnyone: return "any user";
    case Principal::kNone: break;
  }
  return std::string();
}

const std::vector<gid_t>* GroupsOfUser::of(uid_t user) {
  // Only the last user asked about is remembered. The returned pointer refers to m_groups, so
  // asking for another user overwrites the list behind it.
  if (m_known && m_user == user) return &m_groups;
  // After a failed lookup m_known is false, so the next call for the same user tries again.
  m_known = groupsOf(user, m_groups);
  m_user = user;
  return m_known ? &m_groups : nullptr;
}

namespace {

// The principal as the platform's judge names an account.
bool asAccount(const Principal& who, qx::NameWriter& account) {
  switch (who.kind) {
    case Principal::kUser: account = qx::NameWriter::user(static_cast<uid_t>(who.id)); return true;
    case Principal::kGroupMember: account = qx::NameWriter::group(static_cast<gid_t>(who.id)); return true;
    case Principal::kAnyone: account = qx::NameWriter::anyone(); return true;
    case Principal::kNone: break;
  }
  return false;
}

}  // namespace

bool GroupsOfUser::grants(int fd, const struct stat& st, const Principal& who, mode_t wanted) {
  qx::NameWriter account;
  if (!asAccount(who, account)) return false;
  const std::vector<gid_t>* groups = nullptr;
  // Groups are looked up for a user only; group and anyone principals pass null.
  if (who.kind == Principal::kUser && (groups = of(static_cast<uid_t>(who.id))) == nullptr) return false;
  bool granted = false;
  return qx::accountGranted(fd, st, account, groups, wanted, granted) == 0 && granted;
}

bool GroupsOfUser::mayRemove(int folder, const struct stat& folderSt, const struct stat& item, const Principal& who) {
  qx::NameWriter account;
  if (!asAccount(who, account)) return false;
  const std::vector<gid_t>* groups = nullptr;
  if (who.kind == Principal::kUser && (groups = of(static_cast<uid_t>(who.id))) == nullptr) return false;
  bool may = false;
  // A nonzero result from the judge means no, whatever `may` holds.
  return qx::mayRemove(folder, folderSt, item, account, groups, may) == 0 && may;
}

}  // namespace useraccess
