#pragma once
// Who could have put a name where it stands, and what root may do with it;
// and the one way to open a name beneath a held folder.
//
// The trusted accounts are root and this process's user. Any other account
// that could have made, moved in or replaced a name could have chosen what
// the name leads to. Who that is, is read from the folder that holds the
// name and from the entry itself:
//   - the entry's owner, who may change it whatever its mode;
//   - the folder's owner, who may change the folder's mode at will;
//   - the folder's group when the group's bits grant writing AND searching,
//     any user when the others' bits do. A name is made, removed or renamed
//     only by one who may both write and search the folder (the system asks
//     for both); write alone gives no name, so it is not counted;
//   - with an extended access list (where the group's bits are its mask,
//     the most any entry but the owner's and the others' grants), every
//     named user and named group of the list whose entry, masked, grants
//     writing and searching, and the owning group by its own entry masked;
//   - sticky or not: the sticky bit keeps others from removing or replacing
//     a name that is there, not from moving one of their own in under a
//     free name.
// A file's writers are counted the same way with writing alone.
//
// The trusted accounts count for nothing in the answer. A writer is named
// as refusals name it: "user N" and "group N" for the owner and the owning
// group, "any user" for the others; a writer granted by an access-list
// entry by its name, "user alice" or "group staff" (its number when the
// account database does not know it).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

struct NameWriter {
  enum Kind : unsigned char { kUser, kGroup, kAnyone };
  Kind kind = kUser;
  uint32_t id = 0;
  bool listed = false;  // granted by an entry of an extended access list

  static NameWriter user(uid_t uid, bool listed = false) { return {kUser, static_cast<uint32_t>(uid), listed}; }
  static NameWriter group(gid_t gid, bool listed = false) { return {kGroup, static_cast<uint32_t>(gid), listed}; }
  static NameWriter anyone() { return {kAnyone, 0, false}; }

  // "user N", "group N", "any user"; a listed one by its name.
  std::string describe() const;
  bool operator==(const NameWriter& other) const { return kind == other.kind && id == other.id; }
  bool operator!=(const NameWriter& other) const { return !(*this == other); }
  bool operator<(const NameWriter& other) const { return kind != other.kind ? kind < other.kind : id < other.id; }
};

// Sorted, each account once (the first way it was found kept).
using NameWriters = std::vector<NameWriter>;

// Whether `uid` is root or this process's user.
bool trustedAccount(uid_t uid);

// Every account but the trusted ones that may write the item open on `fd`
// (any descriptor, O_PATH too) of status `st`: make, remove and rename
// names in it when it is a folder, change its content otherwise; a link
// only its owner may change. An access list that cannot be read counts as
// granting any user. 0 (kept an int for a reader that may fail).
int writersOf(int fd, const struct stat& st, NameWriters& writers);

// The accounts besides the trusted ones that the owner `uid`, the group
// `gid` and the mode `mode` of a folder with no access list let make,
// remove and rename names in it, as writersOf counts them: what an owner,
// group and mode given to a folder (by an archive, say) give others.
NameWriters writersOfMode(uid_t uid, gid_t gid, mode_t mode);

// Whether every writer of `found` is among `given`: any user among `given`
// stands for every account.
bool writersWithin(const NameWriters& found, const NameWriters& given);

// Who could have put the entry of status `entry` where it stands, in the
// folder open on `folder` of status `folderSt`: the entry's owner (when
// not trusted) and the folder's writers.
int placersOf(int folder, const struct stat& folderSt, const struct stat& entry, NameWriters& placers);

// What root may do with a link whose placers are `placers`: follow it
// anywhere (none of them), follow it only into what its one user (`user`)
// owns (only users, and one of them), or nothing (more than one account, a
// group or any user).
enum class LinkTrust { kFollow, kFollowAsUser, kRefuse };
LinkTrust linkTrust(const NameWriters& placers, uid_t& user);

// How a refusal names the first of `writers` that matters most: any user
// before a named one ("" when there is none).
std::string describeWriters(const NameWriters& writers);

// How a refusal says who besides the trusted accounts could change `what`
// ("the folder", "the file", ...) at `path` of status `st`, whose writers
// are `writers`: "the folder P is owned by user pg (uid 1001)", "the file P
// may be written by group 50", "" when no one could.
std::string whoCouldChange(const char* what, const std::string& path, const struct stat& st,
                           const NameWriters& writers);

// The same for the item open on `fd` (O_PATH too), its writers read there.
std::string whoCouldChange(const char* what, const std::string& path, int fd, const struct stat& st);

// ---- What an account may do ----

// The groups a process of `user` holds: its primary group and every group
// the group database lists it in. 0; -ENOENT when the user database does
// not know the user; another -errno when the databases cannot answer.
int groupsOfUser(uid_t user, std::vector<gid_t>& groups);

// Whether `user`, holding `groups`, is granted every permission of `wanted`
// (given as the others' bits: S_IROTH, S_IWOTH, S_IXOTH) on the item open
// on `fd` (O_PATH too) of status `st`, as the system judges it: the owner's
// bits to its owner; else a named user's entry of its access list, under
// the mask; else the owning group's and the named groups' entries the user
// holds (one granting all is enough), under the mask; else the others'
// bits. Root is granted all but running a file no one may run. 0 with the
// answer in `granted`, or -errno when the access list cannot be read.
int userGranted(int fd, const struct stat& st, uid_t user, const std::vector<gid_t>& groups, mode_t wanted,
                bool& granted);

// Whether every account `who` may stand for is granted every permission
// of `wanted` (as userGranted) on the item open on `fd` of status `st`:
//   - a user, as userGranted judges it, holding `groups` (asked of the user
//     database when null; a user it does not know is granted nothing);
//   - any member of a group: by the group's own entry (the owning group's
//     bits on an item of that group, an access list's entry naming it,
//     under the mask; else the others' bits), and by every named user's
//     entry of an access list, which a member may be;
//   - any user: by the others' bits, and by the owning group's and every
//     named user's and group's entry, which a user may hold.
// The item's owner is no one's stand-in: it may change the mode at will.
// 0 with the answer in `granted`, or -errno when it cannot be told.
int accountGranted(int fd, const struct stat& st, const NameWriter& who, const std::vector<gid_t>* groups,
                   mode_t wanted, bool& granted);

// Whether the sticky bit of the folder of status `folder` keeps every
// account but the trusted ones from removing, renaming or replacing a name
// in it that `owner` holds: the folder is sticky and a trusted account's,
// and `owner` is trusted. It keeps no one from moving a name of their own
// in under a free name.
bool stickyKeepsOthers(const struct stat& folder, uid_t owner);

// Whether the entry of status `entry`, whose writers are `entryWriters`,
// stands where only trusted accounts could have left it in the folder of
// status `folder`, though others may make names there: the folder keeps it
// (stickyKeepsOthers), and it is a folder no other account may write, so
// none could have made it (it would be theirs) or moved it in (moving a
// folder takes writing it). A file or a link is never so: anyone may move
// one of a trusted account's in from a folder of their own.
bool keptInStickyFolder(const struct stat& folder, const struct stat& entry, const NameWriters& entryWriters);

// Whether every account `who` may stand for may remove or rename the entry
// of status `entry` alone from the folder open on `folder` of status
// `folderSt`: writing and searching the folder granted (accountGranted,
// `groups` as there), and in a sticky folder `who` root or the entry's or
// the folder's owner (a member of a group or any user is not known to be).
// 0 with the answer in `may`, or -errno when it cannot be told.
int mayRemove(int folder, const struct stat& folderSt, const struct stat& entry, const NameWriter& who,
              const std::vector<gid_t>* groups, bool& may);

// Whether `user` could itself read the item at `path`, an absolute path
// with no link, "." or ".." on the way: every folder from "/" searchable
// by it and the item readable, access lists included. With `sameAs` the
// item found must be that one (its dev and ino). 0 when it may; otherwise
// a refusal whose cause is in `why`: -EACCES ("user pg (uid 1001) may not
// search the folder /root"), -ELOOP at a link, -ESTALE for another item,
// -EINVAL for a path that is not so, another -errno when it cannot be told.
int userMayRead(uid_t user, const std::string& path, const struct stat* sameAs, std::string& why);

// ---- Opening a name beneath a held folder ----

// What an open must find. `kind` is S_IFREG, S_IFDIR, S_IFIFO, ... (0: any);
// with `sameAs` the descriptor must be of `dev`/`ino` (an earlier look).
struct OpenCheck {
  mode_t kind = S_IFREG;
  bool sameAs = false;
  dev_t dev = 0;
  ino_t ino = 0;
  // Whether O_NONBLOCK is cleared: where the kind needs it (a pipe, a
  // device, a socket; see settleOpened), always (a descriptor handed on to
  // code that may take its flags as they are), or never (a pipe's end its
  // caller reads or writes without waiting).
  enum class Blocking : unsigned char { kAsKindNeeds, kAlways, kNever };
  Blocking blocking = Blocking::kAsKindNeeds;
  // The flags the descriptor was opened with, when known: its status flags
  // are then set from them without asking for them first.
  int openedWith = -1;

  static OpenCheck of(mode_t kind) {
    OpenCheck check;
    check.kind = kind;
    return check;
  }
  static OpenCheck sameAsLooked(const struct stat& looked) {
    OpenCheck check;
    check.kind = looked.st_mode & S_IFMT;
    check.sameAs = true;
    check.dev = looked.st_dev;
    check.ino = looked.st_ino;
    return check;
  }
};

// Opens `name` beneath the folder open on `dirfd` with `flags` (`mode` for
// O_CREAT) and O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC: never through
// a link at the name, never waiting for a pipe's other end or a device, and
// no terminal taken. What was opened is then judged on the descriptor
// (settleOpened). Its status in `opened` when given. The descriptor, or
// -errno: the open's (ELOOP for a link at the name), or settleOpened's.
int openBeneath(int dirfd, const char* name, int flags, mode_t mode, const OpenCheck& check,
                struct stat* opened = nullptr);

// Judges the descriptor `fd`, opened with O_NONBLOCK, against `check`, and
// clears O_NONBLOCK where the kind needs it (check.blocking). 0, or -errno with `fd` left
// open for the caller: -ESTALE when it is not the item looked at before,
// else for another kind -EISDIR (a folder found), -ENOTDIR (a folder
// wanted), -EINVAL (anything else); the errno of fstat or fcntl.
int settleOpened(int fd, const OpenCheck& check, struct stat& opened);

}  // namespace qx
