// The walk that tells whether a program's path is one only trusted accounts
// could have put or changed (qx/trusted_program.h).

#include "qx/trusted_program.h"

#include "qx/name_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "core/private_store.h"

namespace qx {

namespace {

// More links than this on one path is a loop, as the system counts it.
const int kMaxLinks = 40;
// The longest link target read; the system keeps none longer than a path.
constexpr size_t kLongestTarget = 1 << 16;
// What the system reads of a program to find a "#!" line, and how many
// scripts it follows, each naming the next as its interpreter, before it
// refuses the run.
constexpr size_t kScriptLineBytes = 256;
constexpr int kMostScripts = 5;

// Every account but the trusted ones that may write the item open on `fd`
// of status `st` (qx/name_trust.h: a folder's names by write and search, a
// file's content by write). One that cannot be told counts as any user.
NameWriters writersOfItem(int fd, const struct stat& st) {
  NameWriters writers;
  if (writersOf(fd, st, writers) != 0) writers = {NameWriter::anyone()};
  return writers;
}

std::string whoMayChange(const char* what, const std::string& path, const struct stat& st,
                         const NameWriters& writers) {
  return whoCouldChange(what, path, st, writers);
}

void splitInto(const std::string& path, std::deque<std::string>& parts, bool atFront) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (atFront)
    parts.insert(parts.begin(), names.begin(), names.end());
  else
    parts.insert(parts.end(), names.begin(), names.end());
}

// The target of the link `name` in the folder open on `dir`, of status
// `st`, read whatever size the link tells (0 for the system's own links,
// as under /proc): the buffer grows until the target fits. 0, or an errno.
int readTarget(int dir, const std::string& name, const struct stat& st, std::string& text) {
  size_t room = std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 256);
  for (;;) {
    std::vector<char> target(room);
    const ssize_t n = readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    if (n == 0) return ENOENT;
    if (static_cast<size_t>(n) < target.size()) {
      text.assign(target.data(), static_cast<size_t>(n));
      return 0;
    }
    if (room >= kLongestTarget) return ENAMETOOLONG;
    room = std::min(room * 2, kLongestTarget);
  }
}

// The interpreter the first line of the program open on `fd` names after
// "#!", as the system reads it: within the first kScriptLineBytes bytes,
// past blanks, up to a blank or the line's end. "" in `interpreter` when
// the program is no script. 0, or an errno (ENOEXEC when the line names
// none the system would run).
int interpreterOf(int fd, std::string& interpreter) {
  interpreter.clear();
  char line[kScriptLineBytes];
  ssize_t n;
  while ((n = pread(fd, line, sizeof line, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return errno;
  if (n < 2 || line[0] != '#' || line[1] != '!') return 0;
  const char* at = line + 2;
  const char* end = line + n;
  const char* newline = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
  if (newline != nullptr) end = newline;
  while (at < end && (*at == ' ' || *at == '\t')) ++at;
  const char* last = at;
  while (last < end && *last != ' ' && *last != '\t' && *last != '\0') ++last;
  // A name that runs to the end of a line longer than the system reads is
  // cut: the system runs nothing.
  if (last == at || (newline == nullptr && last == line + n && n == static_cast<ssize_t>(sizeof line)))
    return ENOEXEC;
  interpreter.assign(at, last);
  return 0;
}

struct Folder {
  int fd;
  std::string path;
  struct stat st;
};

class Walk {
 public:
  ~Walk() {
    for (Folder& f : m_folders) close(f.fd);
  }

  // Walks `path` to a program, or with `folder` to a folder. A program
  // that is a script gives the interpreter its first line names in
  // `interpreter` ("" for none).
  int run(const std::string& path, bool folder, std::string& why, std::string& interpreter);
  // The path of the program walked to, links followed.
  const std::string& reached() const { return m_reached; }

 private:
  int fail(int error, const std::string& text, std::string& why) {
    why = text;
    return -error;
  }
  int failErrno(int error, const std::string& path, std::string& why) {
    return fail(error, path + ": " + strerror(error), why);
  }
  // Back to "/" alone.
  void toRoot() {
    while (m_folders.size() > 1) {
      close(m_folders.back().fd);
      m_folders.pop_back();
    }
  }
  static std::string join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
  }

  std::vector<Folder> m_folders;
  std::string m_reached;
};

int Walk::run(const std::string& path, bool folder, std::string& why, std::string& interpreter) {
  interpreter.clear();
  if (path.empty()) return fail(ENOENT, folder ? "no folder is named" : "no program is named", why);
  std::deque<std::string> rest;
  if (path[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return failErrno(errno, "the current folder", why);
    splitInto(cwd, rest, false);
    free(cwd);
  }
  splitInto(path, rest, false);

  Folder root{open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "/", {}};
  if (root.fd < 0) return failErrno(errno, "/", why);
  if (fstat(root.fd, &root.st) != 0) {
    const int error = errno;
    close(root.fd);
    return failErrno(error, "/", why);
  }
  m_folders.push_back(root);

  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (m_folders.size() > 1) {
        close(m_folders.back().fd);
        m_folders.pop_back();
      }
      continue;
    }
    const Folder& here = m_folders.back();
    const std::string entry = join(here.path, name);
    // Who could have put the name where it stands.
    const NameWriters writers = writersOfItem(here.fd, here.st);
    const bool held = writers.empty();
    const std::string folderWhy = held ? std::string() : whoMayChange("the folder", here.path, here.st, writers);
    // In a folder others may write, only a name its sticky bit keeps for a
    // trusted account may stand (qx/name_trust.h).
    if (!held && !stickyKeepsOthers(here.st, ::geteuid())) return fail(EPERM, folderWhy, why);
    struct stat st;
    if (fstatat(here.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      // A name missing from a folder others may write is theirs to make.
      if (!held) return fail(EPERM, folderWhy, why);
      return failErrno(error, entry, why);
    }
    // A file or a link there could have been moved in (keptInStickyFolder).
    if (!held && !S_ISDIR(st.st_mode)) return fail(EPERM, folderWhy, why);

    if (S_ISLNK(st.st_mode)) {
      if (!trustedAccount(st.st_uid)) return fail(EPERM, whoMayChange("the link", entry, st, {}), why);
      if (++links > kMaxLinks) return failErrno(ELOOP, entry, why);
      std::string text;
      if (const int error = readTarget(here.fd, name, st, text)) return failErrno(error, entry, why);
      if (text[0] == '/') toRoot();
      splitInto(text, rest, true);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!trustedAccount(st.st_uid)) return fail(EPERM, whoMayChange("the folder", entry, st, {}), why);
      Folder next{openat(here.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), entry, {}};
      if (next.fd < 0) return failErrno(errno, entry, why);
      // What was opened is judged, should the name have changed since.
      if (fstat(next.fd, &next.st) != 0) {
        const int error = errno;
        close(next.fd);
        return failErrno(error, entry, why);
      }
      if (!trustedAccount(next.st.st_uid)) {
        close(next.fd);
        return fail(EPERM, whoMayChange("the folder", entry, next.st, {}), why);
      }
      // In a sticky folder others may write, the folder walked to is taken
      // only when no other account may write it either; the folder a walk
      // to a folder ends at is judged by its owner alone: its mode is its
      // owner's to set.
      const bool end = folder && rest.empty();
      if (!held && !end) {
        const NameWriters inner = writersOfItem(next.fd, next.st);
        if (!keptInStickyFolder(here.st, next.st, inner)) {
          close(next.fd);
          return fail(EPERM, whoMayChange("the folder", entry, next.st, inner), why);
        }
      }
      m_folders.push_back(next);
      continue;
    }
    if (!rest.empty() || folder) return failErrno(ENOTDIR, entry, why);
    if (!S_ISREG(st.st_mode)) return fail(EACCES, entry + " is not a regular file", why);
    // The program is judged on what the name holds now, as opened; its
    // first line is read for the interpreter the system would run.
    const int program =
        openat(here.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (program < 0) {
      const int error = errno;
      return fail(error, "cannot read " + entry + " to tell what it runs: " + strerror(error), why);
    }
    struct stat opened;
    if (fstat(program, &opened) != 0) {
      const int error = errno;
      close(program);
      return failErrno(error, entry, why);
    }
    const NameWriters programWriters = writersOfItem(program, opened);
    int error = 0;
    if (S_ISREG(opened.st_mode) && programWriters.empty()) error = interpreterOf(program, interpreter);
    close(program);
    if (!S_ISREG(opened.st_mode)) return fail(EACCES, entry + " is not a regular file", why);
    if (!programWriters.empty())
      return fail(EPERM, whoMayChange("the program", entry, opened, programWriters), why);
    if (error == ENOEXEC) return fail(error, entry + " names no interpreter the system would run", why);
    if (error != 0) return fail(error, "cannot read " + entry + " to tell what it runs: " + strerror(error), why);
    m_reached = entry;
    why.clear();
    return 0;
  }
  if (folder) {
    why.clear();
    return 0;
  }
  return fail(EACCES, m_folders.back().path + " is a folder, not a program", why);
}

}  // namespace

int checkProgramPath(const std::string& path, std::string& why) {
  // A script runs the interpreter its first line names, which may be a
  // script again: each is judged as the program is, as far as the system
  // follows them.
  std::string program = path, chain;
  for (int scripts = 0;; ++scripts) {
    Walk walk;
    std::string interpreter;
    const int rc = walk.run(program, false, why, interpreter);
    if (rc != 0) {
      why = chain + why;
      return rc;
    }
    if (interpreter.empty()) return 0;
    if (scripts == kMostScripts) {
      why = chain + walk.reached() + " names the interpreter " + interpreter + ": more scripts than the system runs";
      return -ELOOP;
    }
    chain += walk.reached() + " names the interpreter " + interpreter + ": ";
    program = interpreter;
  }
}

int checkFolderPath(const std::string& path, std::string& why) {
  Walk walk;
  std::string none;
  return walk.run(path, true, why, none);
}

}  // namespace qx
