// qxscan --write NAME: standard input as a file of the platform root
// (qxscan_write.h).

#include "qxscan_write.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qx/platform.h"
#include "qx/store_door.h"
#include "qx/strings.h"

namespace {

// Why `name` names no file beneath the root ("" when it does).
std::string nameProblem(const std::string& name) {
  if (name.empty()) return "no file named";
  if (name[0] == '/') return "name the file beneath the platform root, without a leading /";
  // The bound is <= so that a trailing slash is caught: for "a/" the second pass starts at 2, the
  // name's size, and finds an empty part. For "a/b" the last end is 3, so start becomes 4 and the
  // loop stops.
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      return "name the file beneath the platform root, with no empty, \".\" or \"..\" part";
    start = end + 1;
  }
  return std::string();
}

}  // namespace

int writeForm(int argc, char** argv, std::string& badLine) {
  if (argc != 3) {
    // With argc not 3, the second branch means at least four arguments, so argv[3] exists there.
    badLine = argc < 3 ? "--write needs the file's name beneath the platform root"
                       : "unexpected " + escapeForTerminal(argv[3]) + ": --write takes one name only";
    return 2;
  }
  const std::string name = argv[2];
  // Judged before the root is taken, so a bad name ends with status 2 and the root is not touched.
  const std::string problem = nameProblem(name);
  if (!problem.empty()) {
    badLine = "--write " + escapeForTerminal(name) + ": " + problem;
    return 2;
  }
  const std::string refused = qx::takePlatformRoot();
  if (!refused.empty()) {
    fprintf(stderr, "qxscan: %s\n", escapeForTerminal(refused).c_str());
    return 1;
  }
  const std::string path = qx::rootPath(name);
  // Only for messages; the calls below need the unescaped path.
  const std::string shown = escapeForTerminal(path);

  // Read whole before anything is made: a failed or overlong input leaves
  // the root as it was.
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fprintf(stderr, "qxscan: %s is not written: its text cannot be read from standard input: %s\n", shown.c_str(),
              strerror(errno));
      return 1;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // Tested after each append, so the text outgrows the limit by at most one buffer before it is
    // refused. Exactly kMostWrittenBytes (1048576) still passes.
    if (text.size() > kMostWrittenBytes) {
      fprintf(stderr, "qxscan: %s is not written: standard input holds more than %zu bytes\n", shown.c_str(),
              kMostWrittenBytes);
      return 1;
    }
  }

  const size_t slash = path.rfind('/');
  int rc = qx::makeStoreFolders(path.substr(0, slash));
  // Tried only once the folders stand; rc keeps the first failure as a negative errno, hence the
  // sign change for strerror.
  if (rc == 0) rc = qx::replaceStoreFile(path, text, "");
  if (rc != 0) {
    fprintf(stderr, "qxscan: cannot write %s: %s\n", shown.c_str(), strerror(-rc));
    return 1;
  }
  return 0;
}
