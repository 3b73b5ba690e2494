// qxscan: plays the scan phase of a file-system backup for a directory tree
// (the scan lies outside the engine): it writes the tree's entries into the
// subclient's collect files and its directories into the directory-change
// list, under the platform root, and prints what a backup job of the tree
// is to be told, as shell assignments:
//   numcol=N maxcolnum=N count=ENTRIES folders=DIRECTORIES collectdir=PATH
// count is the number of collect lines written, folders the number of
// directory-change lines. A platform root inside the tree is left out.
//
//   qxscan -a HIVEMARK:APP [-t TYPE] [-n COLLECTFILES] [-j JOB] DIR
//   qxscan --sample DIR       makes a small tree with every kind of entry
//   qxscan --check-root       takes the platform root as every program does
//                             (qx::takePlatformRoot: made when missing,
//                             refused untouched when others may use it, its
//                             platform.ini judged as a job reads it), and
//                             nothing more
//   qxscan --take-run LINE STREAMS HOST -- PROGRAM...  how scripts/run takes
//                             the root: its lock taken, the run set up, and
//                             PROGRAM run with what it holds
//                             (qxscan_take_run.h)
//   qxscan --await-run WAIT STOP  how scripts/run waits for every process of
//                             its run before it ends (qxscan_await_run.h)
//   qxscan --restore-folder JOB TREE  where scripts/run tells a person to
//                             restore its job (qxscan_restore_folder.h)
//   qxscan --help             this usage, and the platform root it uses
//
// HIVEMARK and APP are whole numbers from 1 to 2147483647, TYPE is 1 (full,
// the default), 2 or 4, COLLECTFILES from 1 to 256 (default 1), "-a" and the
// numbers written as the host program takes them (qx/option_values.h). The
// application must be configured under the platform root; when it is not,
// qxscan says what is missing and the lines that configure it. A platform
// root of another account is refused (qx::takePlatformRoot). A scan starts a
// new job: the last job's create-index marker and failures are removed.
// With -j, the scan is for job JOB, which scripts/run records as the last
// job id it gave (run/last-job-id) once the scan is done: a scan that fails
// uses up no job id.
//
//   qxscan --write NAME       puts standard input as the file NAME of the
//                             platform root, for a script that sets a root
//                             up (qxscan_write.h)
//
// Exit status: 0 done, 1 the scan failed or the root was refused, 2 a bad
// command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qx/option_values.h"
#include "qx/platform.h"
#include "qx/scan.h"
#include "qx/store_door.h"
#include "qx/strings.h"
#include "qxscan_await_run.h"
#include "qxscan_restore_folder.h"
#include "qxscan_take_run.h"
#include "qxscan_write.h"

namespace {

constexpr int64_t kMaxCollectFiles = 256;

const char kUsage[] =
    "usage: qxscan -a HIVEMARK:APP [-t TYPE] [-n COLLECTFILES] [-j JOB] DIR\n"
    "       qxscan --sample DIR\n"
    "       qxscan --check-root   judges the platform root as the programs do (exit 2 when refused)\n"
    "       qxscan --write NAME   puts standard input as the file NAME beneath the platform root\n"
    "       qxscan --help\n"
    "  HIVEMARK, APP  1 to 2147483647\n"
    "  TYPE           1 full (default), 2 or 4\n"
    "  COLLECTFILES   1 to 256 (default 1)\n"
    "  JOB            the job the scan is for, recorded as the last job id scripts/run gave\n";

int usage(const std::string& problem) {
  if (!problem.empty()) fprintf(stderr, "qxscan: %s\n", problem.c_str());
  fputs(kUsage, stderr);
  return 2;
}

// The platform root taken as every program takes it at its start (made
// when missing, refused untouched when others may use it), and then usable
// as a folder; "" or why not.
std::string rootRefusal() {
  const std::string refused = qx::takePlatformRoot();
  if (!refused.empty()) return refused;
  const std::string& root = qx::platformRoot();
  // The root held is asked through the door, never looked up again by its
  // path; only one that could not be held (missing, not a folder) is.
  const int held = qx::openStoreFile(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held >= 0) {
    const int usable = faccessat(held, ".", R_OK | W_OK | X_OK, 0) == 0 ? 0 : errno;
    ::close(held);
    if (usable == 0) return std::string();
    return "the platform root " + root + " cannot be used: " + strerror(usable);
  }
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    // takePlatformRoot leaves a root it could not make to fail by itself.
    const int made = errno == ENOENT ? qx::makeDirs(root) : -errno;
    if (made == 0) return std::string();
    return "the platform root " + root + " cannot be made: " + strerror(-made);
  }
  if (!S_ISDIR(st.st_mode)) return "the platform root " + root + " is not a folder: " + strerror(ENOTDIR);
  if (::access(root.c_str(), R_OK | W_OK | X_OK) != 0)
    return "the platform root " + root + " cannot be used: " + strerror(errno);
  return std::string();
}

// The forms that stand alone, with what each takes: a refusal names what
// is wrong with the form the line asked for (a missing folder, a word too
// many), not the form as unknown. "" when the line is not one of them or
// is right.
std::string aloneFormProblem(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool help = arg == "--help" || arg == "-h";
    if (arg != "--check-root" && arg != "--sample" && !help) continue;
    if (i != 1) return arg + " stands alone: not after " + escapeForTerminal(argv[1]);
    const int words = arg == "--sample" ? 3 : 2;
    if (argc < words) return arg + " needs a folder: the tree to make";
    if (argc > words) return "unexpected " + escapeForTerminal(argv[words]) + ": " + arg + " takes " +
                             (words == 3 ? "one folder only" : "nothing more");
    return std::string();
  }
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  // The form scripts/run asks: it reads its answers, not a person.
  if (argc >= 2 && strcmp(argv[1], "--take-run") == 0) {
    if (argc == 2) return 0;
    return takeRunForm(argc, argv, rootRefusal());
  }
  if (argc >= 2 && strcmp(argv[1], "--await-run") == 0) return awaitRunForm(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "--restore-folder") == 0) return restoreFolderForm(argc, argv);
  const std::string alone = aloneFormProblem(argc, argv);
  if (!alone.empty()) return usage(alone);
  if (argc == 2 && strcmp(argv[1], "--check-root") == 0) {
    const std::string refused = rootRefusal();
    if (refused.empty()) return 0;
    fprintf(stderr, "qxscan: %s\n", escapeForTerminal(refused).c_str());
    return 2;
  }
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    fputs(qx::platformRootUsage().c_str(), stdout);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "--sample") == 0) {
    const std::string problem = qx::makeSampleTree(argv[2]);
    if (problem.empty()) return 0;
    fprintf(stderr, "qxscan: %s\n", problem.c_str());
    return 1;
  }
  if (argc >= 2 && strcmp(argv[1], "--write") == 0) {
    std::string badLine;
    const int status = writeForm(argc, argv, badLine);
    return badLine.empty() ? status : usage(badLine);
  }
  uint32_t hivemark = 0, app = 0;
  int64_t type = 1, files = 1, job = 0;
  const char* dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool option = arg == "-a" || arg == "-t" || arg == "-n" || arg == "-j";
    if (option && i + 1 >= argc) return usage(arg + " needs a value");
    const std::string value = option ? argv[++i] : "";
    if (arg == "-a") {
      if (!qx::applicationIds(value.c_str(), hivemark, app))
        return usage("-a " + escapeForTerminal(value) + ": not HIVEMARK:APP, two numbers from 1 to 2147483647");
    } else if (arg == "-t") {
      if (!qx::wholeNumber(value.c_str(), 1, 4, type) || type == 3)
        return usage("-t " + escapeForTerminal(value) + ": the backup type is 1, 2 or 4");
    } else if (arg == "-n") {
      if (!qx::wholeNumber(value.c_str(), 1, kMaxCollectFiles, files))
        return usage("-n " + escapeForTerminal(value) + ": the number of collect files is from 1 to 256");
    } else if (arg == "-j") {
      if (!qx::wholeNumber(value.c_str(), 1, 999999999999999LL, job))
        return usage("-j " + escapeForTerminal(value) + ": the job is a whole number from 1 to 999999999999999");
    } else if (dir == nullptr && !arg.empty() && arg[0] != '-') {
      dir = argv[i];
    } else {
      return usage((dir == nullptr ? "unknown option " : "one tree only: ") + escapeForTerminal(arg));
    }
  }
  if (dir == nullptr) return usage("no tree named");
  if (hivemark == 0) return usage("-a HIVEMARK:APP is needed");
  const std::string refused = qx::takePlatformRoot();
  if (!refused.empty()) {
    fprintf(stderr, "qxscan: %s\n", escapeForTerminal(refused).c_str());
    return 1;
  }
  std::string tree = dir;
  char cwd[PATH_MAX];
  if (tree[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr) tree = std::string(cwd) + "/" + tree;
  qx::ScanSummary summary;
  const std::string problem =
      qx::scanTree(tree, hivemark, app, static_cast<int>(type), static_cast<int>(files), summary);
  if (!problem.empty()) {
    fprintf(stderr, "qxscan: %s\n", problem.c_str());
    return 1;
  }
  if (job != 0) {
    const std::string idPath = qx::rootPath("run/last-job-id");
    const int rc = qx::replaceStoreFile(idPath, std::to_string(job) + "\n", "");
    if (rc != 0) {
      fprintf(stderr, "qxscan: the scan is done, but job %lld cannot be recorded in %s: %s\n",
              static_cast<long long>(job), escapeForTerminal(idPath).c_str(), strerror(-rc));
      return 1;
    }
  }
  printf("numcol=%d maxcolnum=%d count=%llu folders=%llu collectdir=%s\n", summary.collectFiles,
         summary.collectFiles, static_cast<unsigned long long>(summary.entries),
         static_cast<unsigned long long>(summary.folders), qx::shellQuoted(summary.collectDirectory).c_str());
  return 0;
}
