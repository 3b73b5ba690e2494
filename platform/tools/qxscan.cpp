// qxscan: plays the scan phase of a file-system backup for a directory tree
// (the scan lies outside the engine): it writes the tree's entries into the
// subclient's collect files and its directories into the directory-change
// list, under the platform root, and prints what a backup job of the tree
// is to be told, as shell assignments:
//   numcol=N maxcolnum=N count=ENTRIES folders=DIRECTORIES collectdir=PATH
//
//   qxscan -a HIVEMARK:APP [-t TYPE] [-n COLLECTFILES] DIR
//   qxscan --sample DIR       makes a small tree with every kind of entry
//
// Exit status: 0 done, 1 the scan failed, 2 a bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qx/scan.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: qxscan -a HIVEMARK:APP [-t TYPE] [-n COLLECTFILES] DIR\n"
          "       qxscan --sample DIR\n");
  return 2;
}

bool number(const char* text, long& out) {
  char* end = nullptr;
  out = strtol(text, &end, 10);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--sample") == 0) {
    const std::string problem = qx::makeSampleTree(argv[2]);
    if (problem.empty()) return 0;
    fprintf(stderr, "qxscan: %s\n", problem.c_str());
    return 1;
  }
  long hivemark = 0, app = 0, type = 1, files = 1;
  const char* dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "-a" && value != nullptr) {
      if (sscanf(value, "%ld:%ld", &hivemark, &app) != 2) return usage();
      ++i;
    } else if (arg == "-t" && value != nullptr) {
      if (!number(value, type)) return usage();
      ++i;
    } else if (arg == "-n" && value != nullptr) {
      if (!number(value, files) || files < 1) return usage();
      ++i;
    } else if (dir == nullptr && arg[0] != '-') {
      dir = argv[i];
    } else {
      return usage();
    }
  }
  if (dir == nullptr || hivemark <= 0 || app <= 0) return usage();
  qx::ScanSummary summary;
  const std::string problem = qx::scanTree(dir, static_cast<unsigned long>(hivemark), static_cast<unsigned long>(app),
                                           static_cast<int>(type), static_cast<int>(files), summary);
  if (!problem.empty()) {
    fprintf(stderr, "qxscan: %s\n", problem.c_str());
    return 1;
  }
  printf("numcol=%d maxcolnum=%d count=%llu folders=%llu collectdir='%s'\n", summary.collectFiles,
         summary.collectFiles, static_cast<unsigned long long>(summary.entries),
         static_cast<unsigned long long>(summary.folders), summary.collectDirectory.c_str());
  return 0;
}
