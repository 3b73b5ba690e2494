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
#include "qx/files.h"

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
    const ssize_t n = readlinkat_utf(dir, name.c_str(), target.data(), target.size());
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
// past blanks, up to a blank or the line's end; and in `argument` what the
// line gives it (the rest of the line, blanks around it dropped: one
// word, whatever blanks it holds). "" in `interpreter` when the program is
// no script. 0, or an errno (ENOEXEC when the line names none the system
// would run).
int interpreterOf(int fd, std::string& interpreter, std::string& argument) {
  interpreter.clear();
  argument.clear();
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
  const char* rest = last;
  while (rest < end && (*rest == ' ' || *rest == '\t')) ++rest;
  const char* stop = static_cast<const char*>(memchr(rest, '\0', static_cast<size_t>(end - rest)));
  if (stop == nullptr) stop = end;
  while (stop > rest && (stop[-1] == ' ' || stop[-1] == '\t')) --stop;
  argument.assign(rest, stop);
  return 0;
}

using Folder = WalkedFolder;

class Walk {
 public:
  ~Walk() {
    for (Folder& f : m_folders) close(f.fd);
  }

  // Walks `path` to a program, or with `folder` to a folder. A program
  // that is a script gives the interpreter its first line names in
  // `interpreter` ("" for none), and what the line gives it in `argument`.
  int run(const std::string& path, bool folder, std::string& why, std::string& interpreter, std::string& argument);
  // The path of the program walked to, links followed.
  const std::string& reached() const { return m_reached; }
  // The folders the walk stands in, "/" first, handed to the caller.
  std::vector<Folder> release() {
    std::vector<Folder> held;
    held.swap(m_folders);
    return held;
  }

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

int Walk::run(const std::string& path, bool folder, std::string& why, std::string& interpreter,
              std::string& argument) {
  interpreter.clear();
  argument.clear();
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
    if (fstatat_utf(here.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
    if (S_ISREG(opened.st_mode) && programWriters.empty()) error = interpreterOf(program, interpreter, argument);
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

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The search path of a program started without PATH, as the system's own
// search takes it.
const char kDefaultSearchPath[] = "/bin:/usr/bin";

// The words env makes of the text its -S option gives, as far as they can
// be told from the text alone: blanks between words, quotes ('...' and
// "...") around parts of one. False for what env would make more of (a
// backslash, "$", a "#" comment), or an unclosed quote.
bool envSplit(const std::string& text, std::vector<std::string>& words) {
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (const char c : text) {
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else if (c == '\\' || (quote == '"' && c == '$'))
        return false;
      else
        word += c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == '\\' || c == '$' || (c == '#' && !inWord)) {
      return false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote != 0) return false;
  if (inWord) words.push_back(word);
  return true;
}

// The program env runs when a script's "#!" line names it with `argument`
// (one word, as the system gives it), for a script started with
// `searchPath` as its PATH (nullptr: none): its options, assignments and
// -S text read as env reads them, then the name found in the PATH env
// ends with, as its search finds it. Every folder of that PATH before the
// one the program is found in must be one no other account could put a
// program of that name in meanwhile. 0 with `found`, or -errno with `why`
// (what env is given or does, after its path): -EPERM for a folder another
// account could put the program in, -ENOENT when PATH leads to none,
// -EINVAL for what is not judged (an option or text this does not read),
// -ENOEXEC when the line gives env no program (it would run the script).
int programEnvRuns(const std::string& argument, const char* searchPath, std::string& found, std::string& why) {
  std::deque<std::string> words;
  if (!argument.empty()) words.push_back(argument);
  bool hasPath = searchPath != nullptr;
  std::string pathValue = hasPath ? searchPath : "";
  std::string folder;  // -C: where env goes before it runs the program
  std::string name;
  bool options = true;
  const auto notJudged = [&why](const std::string& word) {
    why = "is given " + word + ", which cannot be judged";
    return -EINVAL;
  };
  // The value of an option: `attached` when there is one, else the next word.
  const auto valueOf = [&words](const std::string& attached, bool hasAttached, std::string& value) {
    if (hasAttached) {
      value = attached;
      return true;
    }
    if (words.empty()) return false;
    value = words.front();
    words.pop_front();
    return true;
  };
  const auto split = [&words](const std::string& text) {
    std::vector<std::string> more;
    if (!envSplit(text, more)) return false;
    words.insert(words.begin(), more.begin(), more.end());
    return true;
  };
  while (!words.empty() && name.empty()) {
    const std::string word = words.front();
    words.pop_front();
    if (options && word == "--") {
      options = false;
    } else if (options && word.size() > 2 && word.compare(0, 2, "--") == 0) {
      const size_t equals = word.find('=');
      const std::string option = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const bool attached = equals != std::string::npos;
      const std::string given = attached ? word.substr(equals + 1) : std::string();
      std::string value;
      if (option == "ignore-environment" && !attached) {
        hasPath = false;
      } else if (option == "unset" && valueOf(given, attached, value)) {
        if (value == "PATH") hasPath = false;
      } else if (option == "chdir" && valueOf(given, attached, value)) {
        folder = value;
      } else if (option == "split-string" && valueOf(given, attached, value)) {
        if (!split(value)) return notJudged("-S " + value);
      } else if (option != "debug" && option != "default-signal" && option != "ignore-signal" &&
                 option != "block-signal") {
        return notJudged(word);
      }
    } else if (options && word.size() > 1 && word[0] == '-') {
      for (size_t at = 1; at < word.size(); ++at) {
        const char letter = word[at];
        if (letter == 'i') {
          hasPath = false;
        } else if (letter == '0' || letter == 'v') {
        } else if (letter == 'u' || letter == 'C' || letter == 'S') {
          std::string value;
          if (!valueOf(word.substr(at + 1), at + 1 < word.size(), value)) return notJudged(word);
          if (letter == 'u' && value == "PATH") hasPath = false;
          if (letter == 'C') folder = value;
          if (letter == 'S' && !split(value)) return notJudged("-S " + value);
          break;
        } else {
          return notJudged(word);
        }
      }
    } else if (options && word == "-") {
      hasPath = false;
      options = false;
    } else if (word.find('=') != std::string::npos) {
      options = false;
      if (word.compare(0, 5, "PATH=") == 0) {
        hasPath = true;
        pathValue = word.substr(5);
      }
    } else {
      name = word;
    }
  }
  if (name.empty()) {
    why = "is given no program: it would run the script again";
    return -ENOEXEC;
  }
  // A relative path env takes from the folder -C names.
  const auto from = [&folder](const std::string& path) {
    return folder.empty() || path[0] == '/' ? path : folder + "/" + path;
  };
  if (name.find('/') != std::string::npos) {
    found = from(name);
    return 0;
  }
  const std::string list = hasPath ? pathValue : kDefaultSearchPath;
  const std::string looks = "looks " + name + " up in PATH " + list + ": ";
  size_t start = 0;
  for (;;) {
    const size_t colon = list.find(':', start);
    const std::string entry = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry is the current folder.
    const std::string dir = from(entry.empty() ? std::string(".") : entry);
    const std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat_utf(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access_utf(candidate.c_str(), X_OK) == 0) {
      found = candidate;
      return 0;
    }
    // Not there now: no other account may put it there before env looks.
    std::string folderWhy;
    const int rc = checkFolderPath(dir, folderWhy);
    if (rc == -EPERM) {
      why = looks + folderWhy;
      return rc;
    }
    if (rc == 0) {
      const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0 && fstat(fd, &st) == 0) {
        const NameWriters writers = writersOfItem(fd, st);
        if (!writers.empty()) {
          close(fd);
          why = looks + whoMayChange("the folder", dir, st, writers);
          return -EPERM;
        }
      }
      if (fd >= 0) close(fd);
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  why = "finds no program " + name + " in PATH " + list;
  return -ENOENT;
}

}  // namespace

int checkProgramPath(const std::string& path, std::string& why) {
  return checkProgramPath(path, getenv("PATH"), why);
}

int checkProgramPath(const std::string& path, const char* searchPath, std::string& why) {
  // A script runs the interpreter its first line names, which may be a
  // script again: each is judged as the program is, as far as the system
  // follows them. An interpreter that is env runs a program of its own,
  // found in PATH, judged once env is.
  std::string program = path, chain;
  bool fromScript = false;  // `program` is the interpreter a script names,
  std::string argument;     // and this what the script's line gives it
  std::string envRuns, envChain;  // what env runs, still to judge, and what led to it
  for (int scripts = 0;; ++scripts) {
    Walk walk;
    std::string interpreter, given;
    const int rc = walk.run(program, false, why, interpreter, given);
    if (rc != 0) {
      why = chain + why;
      return rc;
    }
    if (fromScript && (baseName(program) == "env" || baseName(walk.reached()) == "env")) {
      if (!envRuns.empty()) {
        why = chain + program + " runs what another env runs: what runs cannot be told";
        return -ELOOP;
      }
      const int found = programEnvRuns(argument, searchPath, envRuns, why);
      if (found != 0) {
        why = chain + program + " " + why;
        return found;
      }
      envChain = chain + program + " runs " + envRuns + ": ";
    }
    if (interpreter.empty()) {
      if (envRuns.empty()) return 0;
      program = envRuns;
      chain = envChain;
      envRuns.clear();
      fromScript = false;
      continue;
    }
    if (scripts == kMostScripts) {
      why = chain + walk.reached() + " names the interpreter " + interpreter + ": more scripts than the system runs";
      return -ELOOP;
    }
    chain += walk.reached() + " names the interpreter " + interpreter + ": ";
    program = interpreter;
    argument = given;
    fromScript = true;
  }
}

int checkFolderPath(const std::string& path, std::string& why) {
  Walk walk;
  std::string none, noArgument;
  return walk.run(path, true, why, none, noArgument);
}

int holdFolderPath(const std::string& path, std::vector<WalkedFolder>& folders, std::string& why) {
  Walk walk;
  std::string none, noArgument;
  const int rc = walk.run(path, true, why, none, noArgument);
  if (rc == 0) folders = walk.release();
  return rc;
}

}  // namespace qx
