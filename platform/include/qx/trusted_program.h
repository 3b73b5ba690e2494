#pragma once
// Programs this process may run without running what another account chose,
// and folders it may keep its files in without another account moving them.
//
// A program is run by its path, and whoever may change what a path leads to
// chooses what runs. The trusted accounts are root and this process's own
// user; every other account is another. The path is walked from "/" (a
// relative one from the current folder's path), one name at a time, and
// nothing on it is followed unless it passes:
//   - every name must stand where only a trusted account could have put it:
//     in a folder no other account may make names in, by the platform's one
//     rule (qx/name_trust.h: the owner; the group and the others when their
//     bits grant writing and searching; each user or group an extended
//     access list grants both);
//   - one exception for sticky folders of a trusted account that everyone
//     may write (/tmp), the module's (qx/name_trust.h keptInStickyFolder):
//     a folder of a trusted account in it that no other account may write
//     is taken, since no other account could have made it (it would be
//     theirs), moved it in (moving a folder to another folder needs write
//     permission on it) or moved it away (the sticky bit). A file or a link
//     there is not: anyone may move root's file or link in from a folder of
//     their own;
//   - every folder on the way is a trusted account's; so is every link,
//     which is followed, and what it leads to is judged by the same rules
//     (an absolute target from "/" again);
//   - the program is a regular file of a trusted account that no other
//     account may write (the group's or the others' write bit, or an entry
//     of its access list);
//   - a script runs the interpreter its "#!" line names: that program is
//     judged by the same rules, and its own interpreter, as many scripts
//     deep as the system follows (5); a program this process cannot read
//     cannot be told to be no script, and is refused;
//   - an interpreter that is env ("#!/usr/bin/env python3", also with env's
//     options, assignments and -S text) runs what the program's PATH leads
//     it to: that program is judged where env would find it, and every
//     folder of PATH before it must be one no other account could put one
//     of that name in. What env is given that cannot be told is refused.
// A link's target is read whatever size the link tells (the system's own
// links, under /proc, tell 0).

#include <sys/stat.h>

#include <string>
#include <vector>

namespace qx {

// Whether the program at `path` is one that only trusted accounts could
// have put or changed. Returns 0 when it is. Returns -EPERM when another
// account could have, with `why` naming the folder, link or program and the
// account (by name where the user database knows one): "the folder
// /srv/pg/bin is owned by user postgres (uid 1001)", "the folder /opt may be
// written by group 50" ("by user alice" for a user its access list names),
// "the folder /tmp may be written by any user", "the link /usr/local/pg is
// owned by uid 1001", "the program /x/pg_config may be written by group 50".
// Returns another -errno when the
// path leads to no program and no other account could change that (a name
// missing from a folder only trusted accounts may write, a folder or device
// at the end, a loop of links), or when it cannot be judged (a link or the
// program that cannot be read, ENOEXEC for a "#!" line naming nothing the
// system would run, ELOOP past the scripts it follows), with `why` saying
// so. Any return but 0 is a refusal. For an interpreter `why` says which
// script names it: "/x/run names the interpreter /y/tool: the folder /y is
// owned by ...".
int checkProgramPath(const std::string& path, std::string& why);

// As checkProgramPath, for a program that will run with `searchPath` as its
// PATH (nullptr: with none), which an env a script names as its
// interpreter searches: "/x/run names the interpreter /usr/bin/env:
// /usr/bin/env runs /home/u/bin/python3: the folder /home/u/bin is owned
// by ...", "/usr/bin/env looks python3 up in PATH /tmp/t:/usr/bin: the
// folder /tmp/t may be written by any user". checkProgramPath takes this
// process's own PATH.
int checkProgramPath(const std::string& path, const char* searchPath, std::string& why);

// Whether the folder at `path` is one that only trusted accounts could have
// put there or could move or replace: the walk of checkProgramPath, ending
// at a folder of a trusted account (its own mode is not judged). Returns 0,
// -EPERM with `why` as above, or another -errno (a name missing from a
// folder only trusted accounts may write, anything but a folder at the end,
// a link that cannot be read). Any return but 0 is a refusal.
int checkFolderPath(const std::string& path, std::string& why);

// A folder a walk passed: open (O_PATH), its path as walked (links
// followed) and its status as opened.
struct WalkedFolder {
  int fd = -1;
  std::string path;
  struct stat st;
};

// checkFolderPath that, when it returns 0, hands out in `folders` every
// folder the walk ended on its way through, "/" first and the folder
// `path` names last, each held open and each standing in the one before it
// under the last component of its path. The caller closes them. Nothing is
// handed out on a refusal.
int holdFolderPath(const std::string& path, std::vector<WalkedFolder>& folders, std::string& why);

}  // namespace qx
