// What another user could do, by mode bits (see UserAccess.h).

#include "UserAccess.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include "qx/name_trust.h"

namespace useraccess {

namespace {

// The largest user-database entry and group list looked at.
const size_t kLongestUserEntry = 1 << 20;
const int kMostGroups = 1 << 16;
// The attribute that holds an extended access list.
const char kAccessListAttribute[] = "system.posix_acl_access";

}  // namespace

bool groupsOf(uid_t user, std::vector<gid_t>& groups) {
  groups.clear();
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  struct passwd entry;
  struct passwd* found = nullptr;
  int result;
  while ((result = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kLongestUserEntry)
    buffer.resize(buffer.size() * 2);
  if (result != 0) return false;
  if (found == nullptr) return true;
  int room = 32;
  for (;;) {
    groups.resize(static_cast<size_t>(room));
    int count = room;
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return true;
    }
    if (room >= kMostGroups) return false;
    room = std::min(std::max(count, room * 2), kMostGroups);
  }
}

bool granted(const struct stat& st, uid_t user, const std::vector<gid_t>& groups, mode_t wanted) {
  mode_t bits;
  if (st.st_uid == user)
    bits = (st.st_mode & S_IRWXU) >> 6;
  else if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
    bits = (st.st_mode & S_IRWXG) >> 3;
  else
    bits = st.st_mode & S_IRWXO;
  return (bits & wanted) == wanted;
}

bool mayCarryAccessList(int fd) {
  const ssize_t size = ::fgetxattr(fd, kAccessListAttribute, nullptr, 0);
  // A file system without access lists answers ENOTSUP: the mode bits tell.
  return size >= 0 || (errno != ENODATA && errno != ENOTSUP);
}

void addPrincipal(Principals& set, const Principal& who) {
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
  if (m_known && m_user == user) return &m_groups;
  m_known = groupsOf(user, m_groups);
  m_user = user;
  return m_known ? &m_groups : nullptr;
}

bool GroupsOfUser::grants(const struct stat& st, const Principal& who, mode_t wanted) {
  mode_t bits;
  switch (who.kind) {
    case Principal::kUser: {
      const std::vector<gid_t>* groups = of(static_cast<uid_t>(who.id));
      return groups != nullptr && granted(st, static_cast<uid_t>(who.id), *groups, wanted);
    }
    case Principal::kGroupMember:
      bits = st.st_gid == static_cast<gid_t>(who.id) ? (st.st_mode & S_IRWXG) >> 3 : st.st_mode & S_IRWXO;
      break;
    case Principal::kAnyone:
      bits = st.st_mode & S_IRWXO;
      break;
    default:
      return false;
  }
  return (bits & wanted) == wanted;
}

}  // namespace useraccess
