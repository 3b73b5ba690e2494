// The scan tool: its command line, and that what it reports is what it
// wrote, whatever happens to the tree meanwhile.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backup_job.h"
#include "kit.h"
#include "qx/log.h"
#include "qx/platform.h"
#include "qx/scan.h"
#include "qx/strings.h"
#include "qx/subclient.h"
#include "qx/tree_walk.h"

namespace {

qxtest::ProgramRun runScan(const std::vector<std::string>& args) {
  return qxtest::runProgram(qxtest::binDir() + "/qxscan", args, 60);
}

// The number of lines of a file (0 when it is missing).
size_t lineCount(const std::string& path) { return qxtest::lines(qxtest::readText(path)).size(); }

// The value of `name=` in qxscan's report.
std::string reported(const std::string& output, const std::string& name) {
  const size_t at = output.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  return output.substr(start, output.find_first_of(" \n", start) - start);
}

// The subclient files of application 2:33 under the current root.
subclientFiles subclient() {
  subclientFiles files;
  EXPECT_EQ(0, GetSubclientDirAndFiles(2, 33, &files, 1, nullptr));
  return files;
}

// The lines of collect files 1 to `files` of application 2:33.
std::vector<std::string> collectLines(int files);

// CollectTot<n>.qxf of application 2:33.
std::string collectFile(int n) {
  const std::string collect = subclient().collect;
  const size_t dot = collect.rfind('.');
  return collect.substr(0, dot) + std::to_string(n) + collect.substr(dot);
}

}  // namespace

TEST(QxScan, NumbersOutsideTheirRangeAndStrayWordsAreABadCommandLine) {
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  const std::string dir = source.path();
  const std::vector<std::vector<std::string>> badLines = {
      // Would wrap to 1, or make billions of files.
      {"-a", "2:33", "-n", "4294967297", dir},
      {"-a", "2:33", "-n", "99999999999", dir},
      {"-a", "2:33", "-n", "257", dir},
      {"-a", "2:33", "-n", "0", dir},
      {"-a", "2:33", "-n", "-1", dir},
      {"-a", "2:33", "-n", "2x", dir},
      {"-a", "2:33", "-n", "", dir},
      {"-a", "2:33", "-t", "3", dir},
      {"-a", "2:33", "-t", "0", dir},
      {"-a", "2:33", "-t", "4294967297", dir},
      {"-a", "4294967298:33", dir},
      {"-a", "2:0", dir},
      {"-a", "2:33x", dir},
      {"-a", "2", dir},
      {"-a", "2:33", dir, "extra"},
      {"-a", "2:33", "-x", dir},
      {"-a", "2:33"},
      {dir},
      {"-a", "2:33", dir, "-n"},
  };
  for (const auto& args : badLines) {
    std::string line;
    for (const std::string& a : args) line += " [" + a + "]";
    const qxtest::ProgramRun run = runScan(args);
    EXPECT_EQ(2, run.status) << line << "\n" << run.output;
    EXPECT_NE(std::string::npos, run.output.find("usage: qxscan")) << line;
    EXPECT_NE(std::string::npos, run.output.find("qxscan: ")) << "no reason given for" << line;
    EXPECT_NE(0, access(collectFile(1).c_str(), F_OK)) << "collect files written for" << line;
  }
  // What a refusal quotes of the line, or of a tree it cannot scan or make,
  // is shown with its control characters escaped, on the refusal's one line.
  const std::string odd = "/nonexistent/a\nb\x1b[31m";
  const struct {
    std::vector<std::string> args;
    std::string said;
    int status;
  } quoted[] = {
      {{"-a", "2:33", "-n", "2\n\x1b[2J", dir},
       "qxscan: -n 2\\n\\x1b[2J: the number of collect files is from 1 to 256\n",
       2},
      {{"-a", "2:33\r", dir}, "qxscan: -a 2:33\\r: not HIVEMARK:APP", 2},
      {{"-a", "2:33", "-z\t", dir}, "qxscan: unknown option -z\\t\n", 2},
      {{"-a", "2:33", odd}, "qxscan: /nonexistent/a\\nb\\x1b[31m: No such file or directory\n", 1},
      {{"--sample", odd}, "qxscan: /nonexistent/a\\nb\\x1b[31m: No such file or directory\n", 1},
  };
  for (const auto& q : quoted) {
    const qxtest::ProgramRun run = runScan(q.args);
    EXPECT_EQ(q.status, run.status) << run.output;
    EXPECT_EQ(0u, run.output.find(q.said)) << run.output;
    EXPECT_EQ(1u, qxtest::lines(run.output.substr(0, run.output.find("usage: qxscan"))).size()) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find('\x1b')) << run.output;
  }
  // The ends of the ranges are good.
  const qxtest::ProgramRun run = runScan({"-a", "2147483647:2147483647", "-t", "4", "-n", "256", dir});
  EXPECT_NE(2, run.status) << run.output;
  ASSERT_EQ(0, runScan({"-a", "2:33", "-t", "1", "-n", "256", dir}).status);
  EXPECT_EQ(0, access(collectFile(256).c_str(), F_OK));
}

// A refusal names what is wrong with the line as given: the folder the
// form lacks, the word it does not take, the form that must stand alone;
// never a known form as "unknown". --help names the root the tool uses, as
// merrow's and qxdump's do.
TEST(QxScan, RefusalsNameWhatIsWrongAndHelpNamesTheRoot) {
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  const struct {
    std::vector<std::string> args;
    std::string said;  // the first line on standard error
  } cases[] = {
      {{"--sample"}, "qxscan: --sample needs a folder: the tree to make\n"},
      {{"--sample", source.file("a"), "b\x1b"}, "qxscan: unexpected b\\x1b: --sample takes one folder only\n"},
      {{"--check-root", "extra"}, "qxscan: unexpected extra: --check-root takes nothing more\n"},
      {{"--help", "me"}, "qxscan: unexpected me: --help takes nothing more\n"},
      {{"-a", "2:33", source.path(), "--check-root"}, "qxscan: --check-root stands alone: not after -a\n"},
      {{"-a", "2:33", "--sample", source.path()}, "qxscan: --sample stands alone: not after -a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escapeForTerminal(c.said));
    const qxtest::ProgramRun run = runScan(c.args);
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_EQ(0u, run.output.find(c.said)) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("usage: qxscan")) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("unknown option")) << run.output;
  }
  EXPECT_NE(0, access(source.file("a").c_str(), F_OK)) << "a refused --sample made its tree";
  EXPECT_NE(0, access(collectFile(1).c_str(), F_OK)) << "a refused line wrote collect files";

  char bin[PATH_MAX];
  ASSERT_NE(nullptr, realpath((qxtest::binDir() + "/..").c_str(), bin));
  const qxtest::ProgramRun help = runScan({"--help"});
  EXPECT_EQ(0, help.status) << help.output;
  EXPECT_EQ(0u, help.output.find("usage: qxscan")) << help.output;
  EXPECT_NE(std::string::npos, help.output.find("platform root: " + root.path() +
                                                " (QX_PLATFORM_ROOT when set, else var/ beside the installation: " +
                                                bin + "/var)\n"))
      << help.output;
}

// qxscan reads "-a" and its numbers as merrow reads them: each value below
// is taken by both programs or refused by both. merrow's -numcol stands for
// qxscan's -n (both the number of collect files); merrow is stopped by a
// final -help once it has read the values, so it either names the value it
// refuses or only shows its usage.
TEST(QxScan, ReadsTheApplicationAndNumbersAsMerrowDoes) {
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  const struct {
    const char* option;  // qxscan's
    std::string value;
    bool taken;
  } cases[] = {
      {"-a", "2:33:7", true},
      {"-a", " 2:33", true},
      {"-a", "+2:\t33", true},
      {"-a", "2:33x", false},
      {"-a", "2:33 ", false},
      {"-a", "2::33", false},
      {"-a", "4294967298:33", false},
      {"-t", " 2", true},
      {"-t", "+4", true},
      {"-t", "2 ", false},
      {"-t", "1e3", false},
      {"-t", "99999999999999999999", false},
      {"-n", "\n\v\f\r 3", true},
      {"-n", "3\n", false},
      {"-n", "+", false},
  };
  for (const auto& c : cases) {
    const std::string option = c.option;
    SCOPED_TRACE(option + " '" + escapeForTerminal(c.value) + "'");
    const std::string a = option == "-a" ? c.value : "2:33";
    const std::string t = option == "-t" ? c.value : "1";
    const std::string n = option == "-n" ? c.value : "1";

    const qxtest::ProgramRun scan = runScan({"-a", a, "-t", t, "-n", n, source.path()});
    if (c.taken) {
      EXPECT_EQ(0, scan.status) << scan.output;
    } else {
      EXPECT_EQ(2, scan.status) << scan.output;
      EXPECT_EQ(0u, scan.output.find("qxscan: " + option + " ")) << scan.output;
    }

    // merrow refuses every one of these command lines ("-help" ends each)
    // without a word: its log tells whether the value was refused first.
    const std::string merrowOption = option == "-n" ? "-numcol" : option;
    const int64_t jobId = 500 + (&c - cases);
    const qxtest::ProgramRun merrow = qxtest::runProgram(
        qxtest::binDir() + "/merrow", {"-j", std::to_string(jobId), "-a", a, "-t", t, "-numcol", n, "-help"}, 60);
    EXPECT_TRUE(merrow.exited && merrow.status == 1) << merrow.output;
    EXPECT_EQ("", merrow.output);
    std::vector<qx::LogRecord> records;
    qx::readLog(records);
    bool refused = false;
    for (const qx::LogRecord& record : records)
      refused = refused || (record.jobId == jobId && record.level == -1 &&
                            record.message.compare(0, merrowOption.size() + 8, merrowOption + " value '") == 0);
    EXPECT_EQ(!c.taken, refused);
  }
}

TEST(QxScan, CountIsTheLinesWrittenAndFoldersTheDirectoriesListed) {
  qxtest::BackupRoot root;
  qxtest::TempDir parent;
  const std::string source = parent.file("tree");
  ASSERT_EQ("", qx::makeSampleTree(source));  // names with line feeds, '%', bytes that are not UTF-8
  const qxtest::ProgramRun run = runScan({"-a", "2:33", "-n", "3", source});
  ASSERT_EQ(0, run.status) << run.output;
  size_t written = 0;
  for (int n = 1; n <= 3; ++n) written += lineCount(collectFile(n));
  EXPECT_EQ(std::to_string(qx::treeEntries(source).size()), reported(run.output, "count"));
  EXPECT_EQ(std::to_string(written), reported(run.output, "count"));
  EXPECT_EQ(std::to_string(lineCount(subclient().dirchangeTmp)), reported(run.output, "folders"));
  EXPECT_EQ("5", reported(run.output, "folders"));
  EXPECT_EQ("'" + std::string(subclient().subclientDir) + "'", reported(run.output, "collectdir")) << run.output;
}

TEST(QxScan, PlatformRootInsideTheTreeIsLeftOut) {
  // The root of this test kept under the tree, the way build/var is under a
  // checkout.
  qxtest::TempDir source;
  const std::string rootDir = source.file("build/var");
  ASSERT_EQ(0, qx::makeDirs(rootDir + "/config"));
  ASSERT_EQ(0, chmod(rootDir.c_str(), 0700));  // a root others may use is refused
  qx::resetPlatformRootForTests(rootDir);
  qxtest::writeText(rootDir + "/platform.ini", "[Platform]\nClientName = client1\nClientId = 2\n");
  qxtest::writeText(rootDir + "/config/app_33.ini", "[Application]\nHivemarkId = 2\nAppType = 29\n");
  qxtest::writeText(source.file("build/readme"), "beside the root\n");
  ASSERT_EQ(0, mkdir(source.file("dir").c_str(), 0755));
  qxtest::writeText(source.file("dir/file"), "data\n");

  const qxtest::ProgramRun run = runScan({"-a", "2:33", "-n", "2", source.path()});
  ASSERT_EQ(0, run.status) << run.output;
  const std::string written = qxtest::readText(collectFile(1)) + qxtest::readText(collectFile(2));
  EXPECT_EQ("5", reported(run.output, "count")) << written;  // the tree, build, build/readme, dir, dir/file
  EXPECT_EQ(std::string::npos, written.find("/build/var")) << written;
  EXPECT_NE(std::string::npos, written.find("/build/readme")) << written;

  // The root itself is no tree to scan: its files change under the job.
  const qxtest::ProgramRun itself = runScan({"-a", "2:33", source.file("build/var")});
  EXPECT_EQ(1, itself.status) << itself.output;
  EXPECT_NE(std::string::npos, itself.output.find("is the platform root itself")) << itself.output;
}

TEST(ScanTree, CountsWhatItWroteWhileTheTreeChanges) {
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  for (int d = 0; d < 20; ++d) {
    const std::string dir = source.file("d" + std::to_string(d));
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    for (int f = 0; f < 50; ++f) qxtest::writeText(dir + "/f" + std::to_string(f), "");
  }
  // Entries and directories come and go while the tree is scanned.
  std::atomic<bool> stop(false);
  std::thread churn([&]() {
    for (unsigned i = 0; !stop; ++i) {
      const std::string dir = source.file("d" + std::to_string(i % 20) + "/new dir");
      if (mkdir(dir.c_str(), 0755) != 0) rmdir(dir.c_str());
      const std::string file = source.file("d" + std::to_string(i * 7 % 20) + "/new file");
      const int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd >= 0)
        close(fd);
      else
        unlink(file.c_str());
    }
  });
  const subclientFiles files = subclient();
  int mismatches = 0;
  for (int scan = 0; scan < 30; ++scan) {
    qx::ScanSummary summary;
    ASSERT_EQ("", qx::scanTree(source.path(), 2, 33, 1, 3, summary));
    size_t written = 0;
    for (int n = 1; n <= 3; ++n) written += lineCount(collectFile(n));
    if (summary.entries != written || summary.folders != lineCount(files.dirchangeTmp)) ++mismatches;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(0, mismatches) << "scans whose counts are not the lines they wrote";
}

// The subclient's collect files are the last scan's alone: those an earlier
// scan numbered beyond its own are gone with it.
TEST(ScanTree, ANewScanLeavesNoCollectFileOfAnEarlierOne) {
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  qxtest::writeText(source.file("f"), "data\n");
  qx::ScanSummary summary;
  ASSERT_EQ("", qx::scanTree(source.path(), 2, 33, 1, 3, summary));
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(0, access(collectFile(n).c_str(), F_OK)) << n;
  ASSERT_EQ("", qx::scanTree(source.path(), 2, 33, 1, 1, summary));
  EXPECT_EQ(2u, lineCount(collectFile(1)));
  for (int n = 2; n <= 3; ++n) EXPECT_NE(0, access(collectFile(n).c_str(), F_OK)) << n;
}

namespace {

std::vector<std::string> collectLines(int files) {
  std::vector<std::string> all;
  for (int n = 1; n <= files; ++n)
    for (const std::string& line : qxtest::lines(qxtest::readText(collectFile(n)))) all.push_back(line);
  return all;
}

}  // namespace

// A directory swapped for a link while the scan runs, between the look at
// its entry and its opening, is listed as the link it now is and never
// entered: no collect line names what lies behind the link.
TEST(ScanTree, FoldersSwappedForLinksDuringTheScanAreNeverEntered) {
  qxtest::BackupRoot root;
  qxtest::TempDir work;
  const std::string tree = work.file("tree"), outside = work.file("outside"), moved = work.file("moved");
  for (const std::string& dir : {tree, outside, moved}) ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  qxtest::writeText(outside + "/secret", "not of the tree\n");
  for (char d = '0'; d <= '4'; ++d) {
    const std::string folder = tree + "/d" + d;
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, mkdir((folder + "/sub").c_str(), 0755));
    qxtest::writeText(folder + "/sub/own", "of the tree\n");
  }
  qx::setTreeWalkHookForTests([&](const std::string& path) {
    if (path.size() != tree.size() + 3 || path.compare(0, tree.size() + 2, tree + "/d") != 0) return;
    ASSERT_EQ(0, rename(path.c_str(), (moved + "/" + path.substr(tree.size() + 1)).c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), path.c_str()));
  });
  qx::ScanSummary summary;
  const std::string problem = qx::scanTree(tree, 2, 33, 1, 2, summary);
  qx::setTreeWalkHookForTests(nullptr);
  ASSERT_EQ("", problem);

  const std::vector<std::string> written = collectLines(2);
  std::string all;
  for (const std::string& line : written) all += line + "\n";
  EXPECT_EQ(std::string::npos, all.find("secret")) << all;
  EXPECT_EQ(std::string::npos, all.find("/sub")) << all;
  EXPECT_EQ(6u, written.size()) << all;  // the tree and the five links
  EXPECT_EQ(6u, summary.entries);
  EXPECT_EQ(1u, summary.folders);  // the links are no directories
  EXPECT_EQ(tree + "\n", qxtest::readText(subclient().dirchangeTmp));
}

// However deep the tree and however many collect files, the scan walks it
// within a low limit of open files and lists every entry once.
TEST(ScanTree, DeepTreeIsScannedWholeWithFewDescriptors) {
  const int collectFiles = 64;
  qxtest::BackupRoot root;
  qxtest::TempDir work;
  const int depth = 50;
  // Each level holds "d" (the next level), "f" and the empty "z", so the
  // scan goes back up to every level to list what follows its "d".
  std::string dir = work.file("tree");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  for (int level = 0; level < depth; ++level) {
    qxtest::writeText(dir + "/f", "");
    ASSERT_EQ(0, mkdir((dir + "/z").c_str(), 0755));
    dir += "/d";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  }
  const qxtest::ChildResult child = qxtest::runInChild([&work, collectFiles] {
    // Room for the standard descriptors, a collect file, the
    // directory-change list, two directories and three of the platform's
    // own (the log among them).
    if (!qxtest::closeInheritedAndLimitOpenFiles(3 + 4 + 3, 3 + 4 + 3)) return 90;
    qx::ScanSummary summary;
    const std::string problem = qx::scanTree(work.file("tree"), 2, 33, 1, collectFiles, summary);
    if (!problem.empty()) {
      fprintf(stderr, "%s\n", problem.c_str());
      return 91;
    }
    return summary.entries == static_cast<uint64_t>(1 + 3 * depth) ? 0 : 92;
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(0, child.status);
  const std::vector<std::string> written = collectLines(collectFiles);
  ASSERT_EQ(static_cast<size_t>(1 + 3 * depth), written.size());
  size_t lastLevel = 0;
  for (const std::string& line : written) lastLevel += line.size() > 2 && line.compare(line.size() - 2, 2, "/z") == 0;
  EXPECT_EQ(static_cast<size_t>(depth), lastLevel);
  EXPECT_EQ(static_cast<size_t>(1 + 2 * depth), lineCount(subclient().dirchangeTmp));
}

// An application file that names another hivemark is told so with what to
// set in it: no command that would write the whole file over, and the
// file's other settings stay.
TEST(QxScan, AnApplicationOfAnotherHivemarkIsMendedNotWrittenOver) {
  qxtest::TempRoot root;
  qxtest::TempDir source;
  qxtest::writeText(source.file("file"), "data\n");
  const std::string settings = "[Application]\nHivemarkId = 7\nAppType = 29\n[Subclient]\nReadBufferSizeInKB = 1024\n";
  root.write("config/app_33.ini", settings);
  const qxtest::ProgramRun refused = runScan({"-a", "2:33", source.path()});
  EXPECT_EQ(1, refused.status) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("Keep the other settings of " + root.file("config/app_33.ini") +
                                                   ": in its [Application] section, set HivemarkId = 2"))
      << refused.output;
  EXPECT_EQ(std::string::npos, refused.output.find("printf")) << refused.output;
  EXPECT_EQ(settings, qxtest::readText(root.file("config/app_33.ini")));
}

// An application that is not configured is told so, with what is missing
// and the lines that configure it, and those lines do.
TEST(QxScan, UnconfiguredApplicationIsToldWhatIsMissingAndHowToConfigureIt) {
  qxtest::TempRoot root;
  qxtest::TempDir source;
  qxtest::writeText(source.file("file"), "data\n");
  const qxtest::ProgramRun refused = runScan({"-a", "2:33", source.path()});
  EXPECT_EQ(1, refused.status) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("qxscan: application 2:33 has no subclient directory: no "
                                                   "configuration for application 2:33 (" +
                                                   root.file("config/app_33.ini") + ")"))
      << refused.output;
  const size_t example = refused.output.find("for example:\n");
  ASSERT_NE(std::string::npos, example) << refused.output;
  std::string commands;
  for (const std::string& line : qxtest::lines(refused.output.substr(example + 13)))
    if (line.compare(0, 2, "  ") == 0) commands += line + "\n";
  ASSERT_EQ(0, qxtest::runProgram("/bin/sh", {"-c", commands}, 60).status) << commands;
  const qxtest::ProgramRun scanned = runScan({"-a", "2:33", source.path()});
  EXPECT_EQ(0, scanned.status) << commands << scanned.output;
  EXPECT_EQ("2", reported(scanned.output, "count")) << scanned.output;
}

// What stands at a name the scan puts its files over or removes (the
// collect files, the directory-change list, the last job's create-index
// marker and failures) is used only when it is a file of this user's:
// anything else refuses the scan, naming it, and stays as it was. A
// subclient folder that cannot be used is named too, not the settings.
TEST(QxScan, WhatStandsAtANameTheScanWritesIsUsedOnlyWhenItIsThisUsersFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const uid_t other = 65534;
  qxtest::BackupRoot root;
  qxtest::TempDir source;
  qxtest::writeText(source.file("file"), "data\n");
  ASSERT_EQ(0, runScan({"-a", "2:33", source.path()}).status);
  const std::string dir = subclient().subclientDir;
  for (const char* name :
       {"CollectTot1.qxf", "CollectTot2.qxf", "DCTmp.qxf", "CIdxDone.qxf", "Failures.qxf", "scan_Failures.qxf"}) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(name) + (fifo ? ": their FIFO" : ": their file"));
      const std::string path = dir + "/" + name;
      unlink(path.c_str());
      if (fifo) {
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
      } else {
        qxtest::writeText(path, "theirs\n");
      }
      ASSERT_EQ(0, lchown(path.c_str(), other, other));
      struct stat before, after;
      ASSERT_EQ(0, lstat(path.c_str(), &before));
      const qxtest::ProgramRun run = runScan({"-a", "2:33", source.path()});
      EXPECT_EQ(1, run.status) << run.output;
      EXPECT_NE(std::string::npos, run.output.find(path + " is ")) << run.output;
      EXPECT_NE(std::string::npos, run.output.find(qxtest::account(other))) << run.output;
      ASSERT_EQ(0, lstat(path.c_str(), &after)) << "removed";
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(other, after.st_uid);
      unlink(path.c_str());
    }
  }
  // The subclient's folder of another account.
  ASSERT_EQ(0, qxtest::runProgram("/bin/rm", {"-rf", dir}, 60).status);
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  ASSERT_EQ(0, chown(dir.c_str(), other, other));
  const qxtest::ProgramRun run = runScan({"-a", "2:33", source.path()});
  EXPECT_EQ(1, run.status) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("has no subclient directory: " + dir + " is a folder owned by " +
                                               qxtest::account(other)))
      << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("HivemarkId")) << run.output;
}

// The sample tree is made only in a new folder, or an empty one of this
// user's no other account may write, beneath the folder held: never in a
// folder another account made or may write, nor through a link.
TEST(QxScan, TheSampleTreeIsMadeOnlyInAFolderNoOtherAccountMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  qxtest::TempDir work;
  ASSERT_EQ(0, chmod(work.path().c_str(), 01777));
  for (const char* name : {"ours", "theirs", "ours-open"}) ASSERT_EQ(0, mkdir(work.file(name).c_str(), 0700));
  ASSERT_EQ(0, chmod(work.file("theirs").c_str(), 0777));
  ASSERT_EQ(0, chown(work.file("theirs").c_str(), 65534, 65534));
  ASSERT_EQ(0, chmod(work.file("ours-open").c_str(), 0777));
  ASSERT_EQ(0, symlink(work.file("ours").c_str(), work.file("link").c_str()));
  const struct {
    const char* name;
    int status;
    const char* said;
  } cases[] = {
      {"link", 1, "is a symbolic link"},
      {"theirs", 1, "is a folder its group or others may write (mode 0777) owned by user nobody"},
      {"ours-open", 1, "is a folder its group or others may write (mode 0777) owned by user root"},
      {"new", 0, ""},
      {"ours", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qxtest::ProgramRun run = runScan({"--sample", work.file(c.name)});
    EXPECT_EQ(c.status, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.said)) << run.output;
    if (c.status != 0 && std::string(c.name) != "link") {
      EXPECT_EQ(1u, qx::treeEntries(work.file(c.name)).size()) << "made in it";
    }
  }
  EXPECT_EQ(qx::treeEntries(work.file("new")).size(), qx::treeEntries(work.file("ours")).size());
}

// How scripts/run takes the root (--take-run): the application's settings a
// person wrote completed for the run, line by line as the programs read
// them, and what cannot be used named in the answer the program it becomes
// is given; nothing is written when the run is refused.
TEST(QxScan, TheRunsTakeCompletesTheSettingsAPersonWroteAndNamesWhatCannotBeUsed) {
  const struct {
    const char* name;
    std::string written;   // config/app_33.ini
    std::string expected;  // after the take ("" when as written)
    std::string said;      // in the answer, besides "path" and "job"
  } cases[] = {
      {"streams set once, a missing setting added where its section ends, CRLF kept",
       "[Application]\r\nHivemarkId = 2\r\nInstanceId = 4\r\n[Subclient]\r\nDataBackupStreams = 9\r\nName = default\r\n"
       "DataBackupStreams = 8\r\nReadBufferSizeInKB = 1024\r\n[BackupSet]\r\nName = b\r\n",
       "[Application]\r\nHivemarkId = 2\r\nInstanceId = 4\r\nAppType = 29\r\n[Subclient]\r\nDataBackupStreams = 3\r\n"
       "Name = default\r\nReadBufferSizeInKB = 1024\r\n[BackupSet]\r\nName = b\r\n",
       ""},
      {"a second section of a name, comments and a last line without its end left as they are",
       "; mine\n[ Application ]\nHivemarkId=2\n# AppType = 1\n[Application]\nAppType = 7\n[Subclient]\nName = s\n"
       "[BackupSet]\nName = b",
       "; mine\n[ Application ]\nHivemarkId=2\n# AppType = 1\nAppType = 29\nInstanceId = 4\n[Application]\nAppType = "
       "7\n[Subclient]\nName = s\nDataBackupStreams = 3\nReadBufferSizeInKB = 1024\n[BackupSet]\nName = b\n",
       ""},
      {"a setting that is no number named, a hexadecimal one taken",
       "[Application]\nHivemarkId = 0x2\nAppType = 29\n[Subclient]\nReadBufferSizeInKB = 1k\n",
       "[Application]\nHivemarkId = 0x2\nAppType = 29\nInstanceId = 4\n[Subclient]\nReadBufferSizeInKB = 1k\nName = "
       "default\nDataBackupStreams = 3\n[BackupSet]\nName = defaultBackupSet\n",
       "unusable\tReadBufferSizeInKB\tSubclient\t1k\t1024\n"},
      {"an instance id that is none refuses the run, nothing written", "[Application]\nInstanceId =\n", "",
       "instance\t \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempRoot root;
    root.write("config/app_33.ini", c.written);
    const qxtest::ProgramRun run =
        runScan({"--take-run", "pid 1, a test\n", "3", "host", "--", "/usr/bin/printenv", "QX_RUN_TAKEN"});
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(c.expected.empty() ? c.written : c.expected, qxtest::readText(root.file("config/app_33.ini")));
    std::vector<std::string> said;
    for (const std::string& line : qxtest::lines(run.output))
      if (!line.empty() && line.compare(0, 5, "path\t") != 0 && line.compare(0, 4, "job\t") != 0)
        said.push_back(line);
    EXPECT_EQ(qxtest::lines(c.said), said) << run.output;
    const bool refused = c.said.compare(0, 9, "instance\t") == 0;
    EXPECT_EQ(0u, run.output.find("path\t" + root.path() + "\n")) << run.output;
    EXPECT_EQ(!refused, run.output.find("\njob\t1\n") != std::string::npos) << run.output;
    EXPECT_EQ(refused ? -1 : 0, access(root.file("config/instance_4.ini").c_str(), F_OK));
    EXPECT_EQ("pid 1, a test\n", qxtest::readText(root.file("run/lock")));
  }
}
