// The backup command line: what each option family puts into the argument
// block (read back at the block's byte offsets), the job driver and its
// companion, and which command lines are refused.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "job_fixture.h"
#include "private_tmp.h"

using jobtest::JobRoot;
using jobtest::parse;

namespace {

// A field of the block read at its byte offset.
template <typename T>
T at(const MerrowBase& job, size_t offset) {
  // Copying the bytes out lets one helper read any field type at any offset, whatever its
  // alignment. Nothing checks that T is as wide as the field: too wide a T takes in bytes of the
  // next field, too narrow a one misses the upper part of a large value.
  T value;
  memcpy(&value, reinterpret_cast<const char*>(&job.bkArgs) + offset, sizeof value);
  return value;
}
// Reads up to the first NUL, so the length of the result also tells whether the field is
// terminated. Text that fills its field without a terminator would run on into the fields behind
// it and come back too long.
std::string textAt(const MerrowBase& job, size_t offset) {
  return std::string(reinterpret_cast<const char*>(&job.bkArgs) + offset);
}

// One command line with the value the parse must return. `check` may be null. When it is set it
// also runs after a refused parse, so a case can state what was already stored before the refusal.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int result;
  std::function<void(const MerrowBase&, const MerrowUNIX&)> check;
};

}  // namespace

TEST(CommandLine, OptionFamiliesLandInTheirFields) {
  const Case cases[] = {
      {"identity and counts",
       {"-a", "2:33", "-j", "123456789012", "-t", "1", "-i", "3", "-io", "2", "-numcol", "7", "-maxcolnum", "9",
        "-numstreams", "4", "-c", "5000000000", "-ab", "6", "-o", "4096", "-r", "1700000000"},
       0,
       [](const MerrowBase& j, const MerrowUNIX& u) {
         EXPECT_EQ(2u, at<uint32_t>(j, 28));
         EXPECT_EQ(33u, at<uint32_t>(j, 32));
         // 123456789012 needs more than 32 bits, as does the 5000000000 given to "-c", so a job id
         // or count squeezed through an int on its way into the block would show here.
         EXPECT_EQ(123456789012LL, at<int64_t>(j, 16));
         EXPECT_EQ(1, at<int32_t>(j, 24));
         EXPECT_EQ(3, at<int32_t>(j, 36));
         EXPECT_EQ(2, at<int32_t>(j, 40));
         EXPECT_EQ(7, at<int32_t>(j, 8));
         EXPECT_EQ(9, at<int32_t>(j, 1692));
         EXPECT_EQ(4, at<int32_t>(j, 12));
         EXPECT_EQ(5000000000ULL, at<uint64_t>(j, 56));
         EXPECT_EQ(6, at<int32_t>(j, 64));
         EXPECT_EQ(4096, at<int64_t>(j, 72));
         // "-r" is stored twice, in the block and as the companion's creation time. The two must
         // agree.
         EXPECT_EQ(1700000000, at<int64_t>(j, 48));
         EXPECT_EQ(1700000000, u.creationTime);
         // No argument carries the application type: it is looked up for application 2:33 under
         // the test root. The instance number comes the same way; it is neither the "-i" value 3
         // nor taken from "-numstreams".
         EXPECT_EQ(29u, j.appType);
         EXPECT_EQ(4, u.instanceId);
         EXPECT_EQ("2:33", u.appIdText);
         EXPECT_STREQ("2:33", j.appIdString);
         // A process is standalone when neither "-parent" nor "-child" is given. The next cases
         // with one or both of them expect 0.
         EXPECT_EQ(1, j.isStandalone);
         EXPECT_EQ("hostA", j.m_ClientNamePassedToParent);  // the local client when "-cn" is absent
       }},
      {"defaults when absent",
       {"-a", "2:33"},
       0,
       [](const MerrowBase& j, const MerrowUNIX&) {
         // Offsets 12, 72 and 1624 belong to "-numstreams", "-o" and "-fb". Two of these defaults
         // are not zero, so a block that is merely cleared is not enough.
         EXPECT_EQ(1, at<int32_t>(j, 12));
         EXPECT_EQ(-1, at<int64_t>(j, 72));
         EXPECT_EQ(0, at<int32_t>(j, 1624));
       }},
      {"worker descriptors and role",
       {"-child", "4242", "-fdRead", "5", "-fdWrite", "6", "-a", "2:33", "-cn", "clientB", "-jt", "1:2:3"},
       0,
       [](const MerrowBase& j, const MerrowUNIX&) {
         // The value after "-child" is kept as it is, so `isChild` is a number and not just a yes
         // or no.
         EXPECT_EQ(4242, j.isChild);
         EXPECT_EQ(0, j.isStandalone);
         // The block holds the write descriptor first, at offset 0, and the read descriptor
         // second, at offset 4. Swapping them would still parse without an error.
         EXPECT_EQ(5, at<int32_t>(j, 4));
         EXPECT_EQ(6, at<int32_t>(j, 0));
         EXPECT_EQ("clientB", j.m_ClientNamePassedToParent);
         EXPECT_EQ("1:2:3", textAt(j, 1628));
       }},
      {"parent and child together",
       {"-parent", "1", "-child", "5", "-a", "2:33"},
       0,
       [](const MerrowBase& j, const MerrowUNIX&) {
         EXPECT_EQ(1, j.isParent);
         EXPECT_EQ(5, j.isChild);
         EXPECT_EQ(0, j.isStandalone);
       }},
      {"block flags and texts",
       {"-a", "2:33", "-fb", "-vsynth", "-MntDetails", "-RPJID", "rp9", "-snap", "-snaptape", "-snapJID", "s7",
        "-silo", "-partialError", "-stub", "-readDisk", "-earlyStubBackup", "-vm", "vm1", "-d", "host*x*1"},
       0,
       [](const MerrowBase& j, const MerrowUNIX&) {
         EXPECT_EQ(1, at<int32_t>(j, 1624));
         EXPECT_EQ(1, at<int32_t>(j, 1696));
         // The flag at 1700 is set by "-RPJID" itself, and the text follows directly at 1701. This
         // option is matched in either case: other tests spell it "-rpJId" and reach the same two
         // fields.
         EXPECT_EQ(1, at<uint8_t>(j, 1700));
         EXPECT_EQ("rp9", textAt(j, 1701));
         EXPECT_EQ(1, at<uint8_t>(j, 1733));
         EXPECT_EQ(1, at<uint8_t>(j, 1734));
         EXPECT_EQ(1, at<uint8_t>(j, 1735));
         EXPECT_EQ("s7", textAt(j, 1736));
         EXPECT_EQ(1, at<uint8_t>(j, 1768));
         EXPECT_EQ(1, at<uint8_t>(j, 1769));
         EXPECT_EQ(1, at<uint8_t>(j, 1771));
         EXPECT_EQ(1, at<uint8_t>(j, 2797));
         EXPECT_EQ(1, at<uint8_t>(j, 2798));
         EXPECT_EQ("vm1", textAt(j, 1365));
         EXPECT_EQ("host*x*1", textAt(j, 1108));
         EXPECT_STREQ("vm1", j.getVirtualMachineName());
       }},
      {"snap-to-tape takes the job id as snapshot job id",
       {"-a", "2:33", "-snaptape", "-j", "77"},
       0,
       [](const MerrowBase& j, const MerrowUNIX&) { EXPECT_EQ("77", textAt(j, 1736)); }},
      {"later early-stub switch wins; upper-case -SNAP is not -snap",
       {"-a", "2:33", "-earlyStubBackup", "-SNAP", "-IgnoreEarlyStubBackup"},
       0,
       [](const MerrowBase& j, const MerrowUNIX&) {
         // Both early-stub switches write this one byte, so the order on the command line decides.
         // With the two exchanged it would end as 1.
         EXPECT_EQ(0, at<uint8_t>(j, 2798));
         EXPECT_EQ(0, at<uint8_t>(j, 1734));
       }},
      {"job-driver switches",
       {"-a", "2:33", "-multistream", "3", "-ddbBackup", "-dbArchive", "-dDupAi", "-hloff", "-hlon"},
       0,
       [](const MerrowBase& j, const MerrowUNIX&) {
         EXPECT_EQ(3, j.multiStream);
         EXPECT_TRUE(j.ddbBackup);
         EXPECT_TRUE(j.dbArchive);
         EXPECT_TRUE(j.incrImageMode);
         EXPECT_TRUE(j.dedupeArchiveIndex);
         // These two are not members of the job: a lambda without captures can reach them only as
         // names at namespace scope. "-hloff" and "-hlon" also do not cancel each other; given
         // together, both end up set.
         EXPECT_TRUE(hardLinkOff);
         EXPECT_TRUE(hardLinkEnable);
       }},
      {"companion options",
       {"-a", "2:33", "-idxvq", "vq", "-tolv", "-numfolder", "12", "-forcedfull", "1690000000", "-idx2", "-nsnap",
        "-nutanix", "-hadoopURI", "hdfs://n", "-hadoopUser", "hd", "-hbase", "-hbaseSnap", "-hbaseBkpRoot", "/hb",
        "-doZU", "-rcid", "8", "-greenplum", "-QxSolr", "-gptimestamp", "20240101", "-noSYNCLIB", "-caa", "-doZUFS",
        "-emg", "-gl", "-cachedb", "-et", "99", "-amr"},
       0,
       [](const MerrowBase&, const MerrowUNIX& u) {
         EXPECT_EQ("vq", u.idxVQOption);
         EXPECT_TRUE(u.IsTolvSync());
         EXPECT_EQ(12, u.folderCount);
         // "-forcedfull" does two things with one value: it marks the job as a forced full one and
         // keeps the number as its reference time.
         EXPECT_TRUE(u.IsForcedFullJob());
         EXPECT_EQ(1690000000, u.GetForcedFullRefTime());
         EXPECT_TRUE(u.IsIndexV2Enabled());
         EXPECT_TRUE(u.getUseNativeSnap());
         EXPECT_EQ("hdfs://n", u.hadoopURI);
         EXPECT_TRUE(u.hadoopBackup);
         EXPECT_EQ("hd", u.hadoopUser);
         EXPECT_TRUE(u.hbaseBackup);
         EXPECT_TRUE(u.hbaseSnapBackup);
         EXPECT_EQ("/hb", u.hbaseBkpRoot);
         EXPECT_TRUE(u.distributedAgent);
         EXPECT_EQ(8, u.resourceConsumerId);
         EXPECT_TRUE(u.greenplum);
         EXPECT_EQ(3, u.solrKind);
         EXPECT_TRUE(u.IsSolrIndexDBBackup());
         EXPECT_EQ("20240101", u.greenplumTimestamp);
         EXPECT_TRUE(u.noSyncLib);
         EXPECT_TRUE(u.multiNodeFS);
         EXPECT_TRUE(u.emgBackup);
         EXPECT_TRUE(u.glBackup);
         EXPECT_TRUE(u.IsCacheDBBackup());
         EXPECT_EQ(99, u.phaseElapsedTime);
         EXPECT_TRUE(u.autoMountRequired);
       }},
      {"-lustre then -dct keeps the later cluster type",
       {"-a", "2:33", "-lustre", "-dct", "5"},
       0,
       [](const MerrowBase&, const MerrowUNIX& u) {
         // "-lustre" sets a flag of its own and also a cluster type, 13 as the next case shows. A
         // later "-dct" replaces only the type, so the flag is still true here.
         EXPECT_TRUE(u.lustreBackup);
         EXPECT_EQ(5, u.distributedClusterType);
       }},
      {"-dct then -lustre gives 13",
       {"-a", "2:33", "-dct", "5", "-lustre"},
       0,
       [](const MerrowBase&, const MerrowUNIX& u) { EXPECT_EQ(13, u.distributedClusterType); }},
      {"unknown arguments are skipped; a text value is taken whatever it looks like",
       {"-a", "2:33", "-bogus", "-vm", "-i", "x"},
       0,
       [](const MerrowBase& j, const MerrowUNIX&) {
         EXPECT_STREQ("-i", j.bkArgs.vmName);  // "-vm" took "-i" as its value
         // With "-i" used up as the machine name, its field keeps 0 and "x" is left without an
         // option, which is why "x" appears among the skipped arguments below.
         EXPECT_EQ(0, at<int32_t>(j, 36));
         // Kept, so the host program can name them.
         EXPECT_EQ(std::vector<std::string>({"-bogus", "x"}), MerrowBase::skippedArguments());
       }},
      // The switches a parent passes on for copy-previous and impersonation
      // are not options: each is skipped alone, and what follows is read.
      {"worker-only switches are skipped one argument at a time",
       {"-a", "2:33", "-t", "1", "-CopyPrevIndexItems", "-impersonateUID", "-t", "2", "-idx2"},
       0,
       [](const MerrowBase& j, const MerrowUNIX& u) {
         // The second "-t" proves that "-impersonateUID" took no value. Had it swallowed the "-t"
         // behind it, the "2" would be an unknown argument and the type would still be 1 from the
         // first "-t".
         EXPECT_EQ(2, j.bkArgs.backupType);
         // The flag is off because the switch was skipped, not because the parser dropped it:
         // "-idx2" is on this line, and with index V2 a flag that was set survives even a non-full
         // job.
         EXPECT_FALSE(u.GetCopyPrevIdxOnFull());
         EXPECT_FALSE(u.IsImpersonatedJob());
         EXPECT_TRUE(u.IsIndexV2Enabled());
         EXPECT_EQ(std::vector<std::string>({"-CopyPrevIndexItems", "-impersonateUID"}),
                   MerrowBase::skippedArguments());
       }},
      {"a numeric value must be a number", {"-a", "2:33", "-t", "-i", "x"}, -1, nullptr},
      {"no argument besides the program", {"merrow"}, -1, nullptr},
      {"-a absent", {"-j", "5"}, -1, nullptr},
      {"-a 2", {"-a", "2"}, -1, nullptr},
      {"-a 2:", {"-a", "2:"}, -1, nullptr},
      {"?", {"-a", "2:33", "?"}, -1, nullptr},
      {"-help", {"-a", "2:33", "-help"}, -1, nullptr},
      {"value option last: -rpJId", {"-a", "2:33", "-rpJId"}, -1,
       [](const MerrowBase& j, const MerrowUNIX&) { EXPECT_EQ(1, at<uint8_t>(j, 1700)); }},
      {"value option last: -gptimestamp", {"-a", "2:33", "-gptimestamp"}, -1, nullptr},
      {"value option last: -hadoopURI", {"-a", "2:33", "-hadoopURI"}, -1, nullptr},
  };
  // Each case gets its own root and job, but the skipped arguments are read through the class, not
  // through a job. The exact lists compared above hold only if every parse starts with an empty
  // list; otherwise "-bogus" and "x" would turn up in the following case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRoot root;
    MerrowBase job;
    EXPECT_EQ(c.result, parse(job, c.args));
    // Calling an empty std::function throws, hence the test first. The check is not tied to the
    // result: with "-rpJId" as the last argument the parse fails, yet the flag at 1700 has already
    // been set.
    if (c.check) c.check(job, *job.unixCompanion);
  }
}

// With argc 0 even argv[0] is null, so the program name must not be read. A stream count of 0
// instead of the usual default 1 shows that the parser returned before it filled in any defaults.
TEST(CommandLine, ProcessWithoutProgramNameIsRefusedUntouched) {
  JobRoot root;
  MerrowBase job;
  char* argv[] = {nullptr};
  EXPECT_EQ(-1, job.parse_plfs_bkargs(0, argv));
  EXPECT_EQ('\0', job.currProg[0]);
  EXPECT_EQ(0, job.bkArgs.numStreamsReserved);
}

TEST(CommandLine, DctAndEtWithoutValueLogWhy) {
  const struct {
    const char* option;
    const char* message;
  } cases[] = {{"-dct", "-dct param found without value"}, {"-et", "-et param found without value"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    JobRoot root;
    MerrowBase job;
    // The option stands last, so there is no argument left to take as its value. These two must
    // also say so in the log, exactly once.
    EXPECT_EQ(-1, parse(job, {"-a", "2:33", c.option}));
    EXPECT_EQ(1, jobtest::countLog(c.message));
  }
}

TEST(CommandLine, OverLongTextsAreCutAndTerminated) {
  JobRoot root;
  MerrowBase job;
  // 3000 characters exceed every text field of the block. The first argument below stands in the
  // program's place, so the program name is cut by the same parse.
  const std::string longText(3000, 'x');
  std::vector<std::string> args = {"/bin/" + longText,
                                   "-a", "2:33",
                                   "-vm", longText, "-d", longText, "-rpJId", longText, "-snapJID", longText,
                                   "-jt", std::string(100, 'j')};
  parse(job, args);
  const struct {
    // Sizes include the terminator, and every field ends where another begins: 1108 + 257 = 1365,
    // 1365 + 259 = 1624, 1628 + 64 = 1692, 1701 + 32 = 1733 and 1736 + 32 = 1768. One byte too
    // many therefore lands in a neighbour, so a change to the block's layout has to be followed
    // here.
    size_t offset, size;
  } fields[] = {{1365, 259}, {1108, 257}, {1701, 32}, {1736, 32}, {1628, 64}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.offset);
    // Exactly size - 1 characters means the text was cut as late as possible and still terminated.
    // A shorter result would lose text that fits, a longer one would mean a missing terminator.
    EXPECT_EQ(f.size - 1, textAt(job, f.offset).size());
  }
  EXPECT_EQ(std::string(63, 'j'), textAt(job, 1628));
  EXPECT_EQ(sizeof job.currProg - 1, strlen(job.currProg));
  EXPECT_EQ(1, at<uint8_t>(job, 1700));
  // The fields after each text field are untouched by the cut copies.
  EXPECT_EQ(0, at<int32_t>(job, 1624));
  EXPECT_EQ(0, at<uint8_t>(job, 1733));
  EXPECT_EQ(0, at<uint8_t>(job, 1768));
}

TEST(CommandLine, CopyPreviousIndexIsDroppedForNonFullWithoutIndexV2) {
  const struct {
    std::vector<std::string> args;
    bool kept;
  } cases[] = {
      {{"-a", "2:33", "-t", "2"}, false},
      {{"-a", "2:33", "-t", "1"}, true},
      {{"-a", "2:33", "-t", "2", "-idx2"}, true},
  };
  for (const auto& c : cases) {
    JobRoot root;
    MerrowBase job;
    // The flag is set by hand before the parse because no option sets it. The parse may then only
    // keep it or clear it: type 2 alone clears it, while type 1 or "-idx2" keeps it.
    job.unixCompanion->SetCopyPrevIdxOnFull(true);
    ASSERT_EQ(0, parse(job, c.args));
    EXPECT_EQ(c.kept, job.unixCompanion->GetCopyPrevIdxOnFull());
  }
}

TEST(CommandLine, ApplicationWithoutInstanceUsesInstanceOne) {
  // This root names an application type but no instance. The parse must still succeed, with
  // instance 1 and a log line that says so.
  JobRoot root("[Application]\nAppType = 29\n");
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"-a", "2:33"}));
  EXPECT_EQ(1, job.unixCompanion->instanceId);
  EXPECT_EQ(1, jobtest::countLog("failed to get instance (2, 33), using instance ID as 1"));
}

// "-a" is two whole numbers joined by a colon; a second colon ends the
// application id, and what follows it is not read. Any other text after a
// number's digits is refused, as for every number: read as far as its digits
// go, "2:33x" or "2:33/../x" would run as 2:33 unseen.
TEST(CommandLine, ApplicationIdsAreTwoWholeNumbers) {
  const struct {
    std::string value;
    uint32_t hiveMarkId, appId;  // 0, 0: refused
  } cases[] = {
      {"2:33", 2, 33},
      {"02:0033", 2, 33},
      {"2147483647:1", 2147483647u, 1},
      {"2:33:7", 2, 33},
      {"2:33:", 2, 33},
      {"2:33:/../../etc/passwd\n\x1b[2J", 2, 33},
      {" 2:\t33", 2, 33},
      {"+2:+33", 2, 33},
      {"2:33x", 0, 0},
      {"2:33/../../etc/passwd", 0, 0},
      {"2:33 ", 0, 0},
      {"2 :33", 0, 0},
      {"2:33 :7", 0, 0},
      {"2:-33", 0, 0},
      {"-2:33", 0, 0},
      {"2:0x21", 0, 0},
      {"2::33", 0, 0},
      {":33", 0, 0},
      {"::2:33", 0, 0},
      {"2: ", 0, 0},
      {"2:+", 0, 0},
      {"2:", 0, 0},
      {"2", 0, 0},
      {"", 0, 0},
      {"0:33", 0, 0},
      {"2:0", 0, 0},
      {"2:0:33", 0, 0},
      {"2:2147483648", 0, 0},
      {"4294967298:33", 0, 0},
      {"2:33" + std::string(2000, '9'), 0, 0},
  };
  // The limits are those of a positive signed 32-bit number, although the fields are unsigned:
  // 2147483647 passes and 2147483648 does not. 4294967298 is 2^32 + 2, so a reader that cut it to
  // 32 bits would take it for 2 and run as 2:33.
  for (const auto& c : cases) {
    SCOPED_TRACE("-a '" + c.value + "'");
    JobRoot root;
    MerrowBase job;
    // 0 can stand for "refused" in the table because no accepted id is 0: "0:33" and "2:0" are
    // refused themselves.
    const bool accepted = c.hiveMarkId != 0;
    EXPECT_EQ(accepted ? 0 : -1, parse(job, {"-a", c.value, "-j", "5"}));
    // A refusal leaves both ids 0, even where the first could be read: "2:0x21" must not leave 2
    // behind.
    EXPECT_EQ(c.hiveMarkId, job.bkArgs.hiveMarkId);
    EXPECT_EQ(c.appId, job.bkArgs.appId);
    // What the job passes on is the numbers it read.
    const std::string text = accepted ? std::to_string(c.hiveMarkId) + ":" + std::to_string(c.appId) : "";
    EXPECT_EQ(text, job.appIdString);
    EXPECT_EQ(text, job.unixCompanion->appIdText);
    // 7 is in no accepted row, so it shows whether the function wrote its outputs. On refusal both
    // must still be 7, which means neither may be assigned until the whole text has been accepted.
    uint32_t hiveMarkId = 7, appId = 7;
    EXPECT_EQ(accepted, MerrowBase::appIdsOf(c.value.c_str(), hiveMarkId, appId));
    EXPECT_EQ(accepted ? c.hiveMarkId : 7u, hiveMarkId);
    EXPECT_EQ(accepted ? c.appId : 7u, appId);
  }
}

// A number may start with the white space C's conversion skips and a sign;
// what has no digit, text after the digits (a trailing blank among it), a
// value beyond the field and a negative job id or count are refused: each
// would run another job than the one named (job 0, 1 collect file for
// "1e3").
TEST(CommandLine, NumbersMayStartWithWhiteSpaceAndASign) {
  const struct {
    const char* option;
    std::string value;
    // For a refused value this is 0, the field's state before the option was read: "1e3" must not
    // leave a 1 behind. A sign is a matter of the option, too: "-o" takes -7, but "-j" refuses -5.
    int64_t read;  // what the field holds
    bool accepted;
    size_t offset;  // of the field in the block
    bool wide;      // 64 bits
  } cases[] = {
      {"-j", " 7", 7, true, 16, true},
      {"-j", "\t\n\v\f\r 7", 7, true, 16, true},
      {"-j", "+7", 7, true, 16, true},
      {"-numcol", " 12", 12, true, 8, false},
      {"-t", "\t1", 1, true, 24, false},
      {"-o", " -7", -7, true, 72, true},
      {"-maxcolnum", " -2147483648", INT32_MIN, true, 1692, false},
      {"-j", " -5", 0, false, 16, true},
      {"-j", " ", 0, false, 16, true},
      {"-j", "- 5", 0, false, 16, true},
      {"-j", "+", 0, false, 16, true},
      {"-j", "7 ", 0, false, 16, true},
      {"-j", "\x1b" "7", 0, false, 16, true},
      {"-numcol", "1e3", 0, false, 8, false},
      {"-numcol", " 2147483648", 0, false, 8, false},
      {"-c", "5\n", 0, false, 56, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " '" + c.value + "'");
    JobRoot root;
    MerrowBase job;
    EXPECT_EQ(c.accepted ? 0 : -1, parse(job, {"-a", "2:33", c.option, c.value}));
    // `wide` has to match the field, since reading 64 bits at a 32-bit field would mix in its
    // neighbour. The conditional widens the narrow value with its sign, so INT32_MIN compares
    // correctly as an int64_t.
    EXPECT_EQ(c.read, c.wide ? at<int64_t>(job, c.offset) : at<int32_t>(job, c.offset));
  }
}

TEST(CommandLine, BadCommandLineEndsWithStatusOneAndNothingPrinted) {
  // A numeric value that is not a whole number in range is as bad as a
  // missing one: "-j abc" must not be read as job 0, "-j -5" not as a job
  // id near 2^64. Whatever is wrong, the process ends with status 1 and
  // writes nothing on its standard output or error.
  const std::vector<std::string> badLines[] = {
      {},
      {"-j", "5"},
      {"-a", "2", "-j", "5"},
      {"-a", "2:33x", "-j", "5"},
      {"-a", "2:33", "-help"},
      {"-a", "2:33", "-j", "abc"},
      {"-a", "2:33", "-j", "7x"},
      {"-a", "2:33", "-j", "-5"},
      {"-a", "2:33", "-maxcolnum", "99999999999"},
      {"-a", "2:33", "-c", "-1"},
      {"-a", "2:33", "-t", ""},
      {"-a", "2:33", "-j", "1 "},
      {"-a", "2:33", "-numcol", "1e3"},
      {"-a", "2:33", "-numstreams", " "},
      {"-a", "2:33", "-jt"},
      {"-a", "2:33", "-t", "1\t"},
      {"-a", "2:33", "-j", "5\nusage: merrow -j 5"},
      {"-a", "2:33", "-t", "1\r"},
      {"-a", "2:33", "-o", "\x1b[2J7"},
      {"-a", "2:33", "-j", "5\\n"},
      {"-a", "2:33", "-j", "5\x7f\xc2\x9b\xe2\x80\xa8\xff"},
      {"-a", "2:33", "-j", "5\xc3\xa9"},
      {"-a", "2:33\n", "-j", "5"},
  };
  for (const auto& bad : badLines) {
    SCOPED_TRACE(bad.empty() ? std::string("(no option)") : bad.back());
    JobRoot root;
    qxtest::TempDir dir;
    const std::string outFile = dir.file("stdout");
    const std::string errFile = dir.file("stderr");
    // ParseArgs ends the process on a bad line, so it has to run in a child or it would take the
    // whole test program with it. Redirecting the streams inside the child also leaves the test's
    // own output alone.
    qxtest::ChildResult r = qxtest::runInChild([&]() {
      freopen(outFile.c_str(), "w", stdout);
      freopen(errFile.c_str(), "w", stderr);
      MerrowBase job;
      // ParseArgs takes writable strings, hence the copy of the const row. The program name goes
      // in before any pointer is taken, because a later insertion could move the strings and leave
      // argv pointing at freed memory.
      std::vector<std::string> args = bad;
      args.insert(args.begin(), "merrow");
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      job.ParseArgs(static_cast<int>(args.size()), argv.data());
      return 0;  // not reached when the parse fails
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", qxtest::readText(outFile));
    EXPECT_EQ("", qxtest::readText(errFile));
  }
}

// The README's "Job options" lists every option of the parser's table, and
// nothing else but the host program's own switches.
TEST(CommandLine, ReadmeListsEveryJobOption) {
  const std::string source = MERROW_SOURCE_DIR;
  std::map<std::string, bool> parsed;  // option name -> takes a value
  const std::string table = qxtest::readText(source + "/jobdriver/command_line.cpp");
  // Matches a table row by its literal text, name and then kind of value, so a new kind or another
  // row layout has to be added here as well. "?" can never match, as a name must start with a
  // dash.
  const std::regex row(R"re(\{"(-[A-Za-z0-9]+)", (NoValue|Text|Int32|Int64|Count),)re");
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
    parsed[(*it)[1]] = (*it)[2] != "NoValue";
  // Without this lower bound, a table the pattern no longer fits would give an empty map, and the
  // loop over the parsed options would pass without checking anything.
  ASSERT_GT(parsed.size(), 60u) << "the option table was not found";

  const std::string readme = qxtest::readText(source + "/README.md");
  const size_t start = readme.find("\n## Job options\n");
  ASSERT_NE(std::string::npos, start);
  // The search starts one past the section's own heading so as not to find it again. If this is
  // the last section, `stop` is npos and substr simply runs to the end of the text.
  const size_t stop = readme.find("\n## ", start + 1);
  std::set<std::string> listed;
  for (const std::string& line : qxtest::lines(readme.substr(start, stop - start))) {
    if (line.compare(0, 3, "| `") != 0) continue;
    // Only the first cell names options; backquoted words in the description must not count. A
    // cell may hold several names, and each is collected.
    const std::string first = line.substr(0, line.find(" | "));
    const std::regex name("`([^`]+)`");
    for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it) listed.insert((*it)[1]);
  }
  const std::set<std::string> hostOnly = {"-logsonly", "-pgAction", "?", "-help"};
  for (const auto& option : parsed) EXPECT_EQ(1u, listed.count(option.first)) << option.first << " is not listed";
  for (const std::string& option : listed) {
    EXPECT_TRUE(parsed.count(option) != 0 || hostOnly.count(option) != 0) << option << " is no option";
    // Host-only switches stop here: the parser refuses "?" and "-help" and does not know the
    // others as options. Past this point the name is in the map, so parsed[option] below inserts
    // nothing.
    if (parsed.count(option) == 0) continue;
    // The parser takes it as an option.
    SCOPED_TRACE(option);
    JobRoot root;
    MerrowBase job;
    std::vector<std::string> args = {"-a", "2:33", option};
    // "1" is valid for text and number options alike, so one value serves all kinds. The parse
    // result is not looked at; an empty skipped list is the proof that the name, and its value if
    // any, were taken.
    if (parsed[option]) args.push_back("1");
    parse(job, args);
    EXPECT_TRUE(MerrowBase::skippedArguments().empty());
  }
}

TEST(CommandLine, ArgumentLogNamesTheParsedValues) {
  JobRoot root;
  MerrowBase job;
  ASSERT_EQ(0, parse(job, {"/opt/merrow", "-a", "2:33", "-j", "9", "-t", "1", "-noSYNCLIB"}));
  job.logBackupArgs();
  EXPECT_EQ(1, jobtest::countLog("args parsed: currProg=</opt/merrow>"));
  EXPECT_EQ(1, jobtest::countLog("args parsed: backupType=1, hiveMarkId=2, appId=33, jobId=9, collectCount=0, "
                                 "numCol=0, maxCol=0"));
  // The stream count 1 is the default, since "-numstreams" is not given; the roles and descriptors
  // show their plain zeros.
  EXPECT_EQ(1, jobtest::countLog("isParent=0 isChild=0 numStreamsReserved=1 fdRead=0, fdWrite=0"));
  EXPECT_EQ(1, jobtest::countLog("SYNCLIB is disabled during scan"));
}

// The marker's name is made of the two ids as read, never of the text
// given: text after the ids would lead the name elsewhere, through a folder
// anyone can make at "/tmp/perfozu.2:33".
TEST(CommandLine, PerformanceMarkerIsNamedAfterTheTwoIds) {
  // The test creates and removes fixed names directly under /tmp, where they could collide with
  // those of other processes.
  QX_REQUIRE_PRIVATE_TMP();
  // A folder counts as the marker of application 2:33 (it is root's).
  const std::string folder = "/tmp/perfozu.2:33";
  const struct {
    const char* value;
    const char* marker;  // besides the folder; made by root, so it counts
    int result;
    int readDisk;
  } cases[] = {
      {"02:33", nullptr, 0, 1},
      {"2:33:7", nullptr, 0, 1},
      {"2:33x", "/tmp/perfozu.2:33x", -1, 0},
      {"2:33/../../tmp/planted", "/tmp/planted", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    JobRoot root;
    // The folder exists in every row, so a name built from the raw text could be resolved through
    // it: "/tmp/perfozu.2:33/../../tmp/planted" climbs to "/" and ends at "/tmp/planted", which
    // that row creates. The row "02:33" is the reverse: only the numbers lead to this folder, the
    // text would look for "perfozu.02:33".
    ASSERT_EQ(0, qx::makeDirs(folder));
    if (c.marker != nullptr) {
      ASSERT_EQ(0, qx::replaceFile(c.marker, ""));
    }
    MerrowBase job;
    const int result = parse(job, {"-a", c.value});
    // The names are removed before anything is compared, so a failed expectation leaves no marker
    // behind for the next row or test.
    if (c.marker != nullptr) unlink(c.marker);
    rmdir(folder.c_str());
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.readDisk, job.bkArgs.readDisk);
  }
}

TEST(CommandLine, PerformanceMarkerOfTheApplicationMakesAReadDiskJob) {
  QX_REQUIRE_PRIVATE_TMP();
  JobRoot root;
  const std::string marker = "/tmp/perfozu.2:33";
  ASSERT_EQ(0, qx::replaceFile(marker, ""));
  // Both jobs are parsed while the marker exists. Application 2:34 differs only in its second id,
  // so it shows that the marker counts for the exact pair and not for all applications of hive
  // mark 2.
  MerrowBase marked, other;
  const int markedResult = parse(marked, {"-a", "2:33"});
  const int otherResult = parse(other, {"-a", "2:34"});
  unlink(marker.c_str());
  EXPECT_EQ(0, markedResult);
  EXPECT_EQ(0, otherResult);
  EXPECT_EQ(1, marked.bkArgs.readDisk);
  EXPECT_EQ(0, other.bkArgs.readDisk);
  // Two parses but one line: the job without a marker of its own logs nothing about it.
  EXPECT_EQ(1, jobtest::countLog("found /tmp/perfozu.2:33, running performance backup"));
}
