// The backup command line: parse_plfs_bkargs fills the argument block, the
// job driver and its companion from the process's arguments; the usage hook,
// which ends the process without a word, and the argument log.

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MerrowBase.h"
#include "MerrowUNIX.h"
#include "qx/appconfig.h"
#include "qx/config.h"
#include "qx/log.h"
#include "qx/marker.h"
#include "qx/option_values.h"
#include "qx/platform.h"
#include "qx/strings.h"

namespace {

// The number of a numeric option's value; the value is checked by
// isWholeNumber before it gets here.
int64_t toLong(const char* text) {
  // Reads with the full int64 range whatever the option's kind, since isWholeNumber has already
  // applied the narrower limits.
  int64_t value = 0;
  qx::wholeNumber(text, INT64_MIN, INT64_MAX, value);
  return value;
}
// The cast loses nothing as long as the option's row says Int32: its value was then held to the
// int32 range before this call. A row of kind Int64 or Count must use toLong.
int32_t toInt(const char* text) { return static_cast<int32_t>(toLong(text)); }

// Copies a text into a fixed field: cut to fit and always NUL-terminated.
template <size_t N>
void copyText(char (&field)[N], const char* text) {
  // N is deduced from the array itself, so the size cannot disagree with the field, and a plain
  // pointer does not compile. A field of 8 bytes keeps at most 7 characters.
  snprintf(field, N, "%s", text);
}

// What an option takes: nothing, a text, or a whole number in the range of
// its field (Count: 0 up to the largest int64).
enum ValueKind { NoValue, Text, Int32, Int64, Count };

// The arguments the last parse of this process skipped.
std::vector<std::string> g_skipped;

// True when `text` is a whole number within the range of `kind`: white space
// and a sign may come before its digits, nothing after them (what follows
// them would be dropped unseen: "1e3" read as 1).
bool isWholeNumber(const char* text, ValueKind kind) {
  // Needed only as a place for the parsed number; the answer is whether the parse succeeded within
  // the range.
  int64_t value = 0;
  switch (kind) {
    case Int32: return qx::wholeNumber(text, INT32_MIN, INT32_MAX, value);
    // The lower bound of 0 refuses negative numbers, so "-j -5" fails the parse while "-o -5", an
    // Int64 option, is accepted. It also makes the cast of "-c" to an unsigned count harmless.
    case Count: return qx::wholeNumber(text, 0, INT64_MAX, value);
    default: return qx::wholeNumber(text, INT64_MIN, INT64_MAX, value);
  }
}

// One row of the option table. parse_plfs_bkargs finds the row by name, fetches and checks a value
// as `kind` asks, and then calls `apply`. The lambdas in the table capture nothing, which is what
// lets them convert to this plain function pointer; all they change is reached through their
// parameters or has static storage.
struct Option {
  const char* name;
  // Every kind but NoValue makes the parser consume the next argument, whatever it looks like:
  // "-vm -snap" sets the name to "-snap" and does not turn the snap option on.
  ValueKind kind;
  // Applies the option; `value` is null for options without one.
  void (*apply)(MerrowBase& job, MerrowUNIX& companion, const char* value);
};

// The id as parsed so far: an option that stands before "-j" logs with the id the block held until
// then.
int64_t jobIdOf(const MerrowBase& job) { return job.bkArgs.jobId; }

// The option vocabulary in the order it is tested; the first match applies.
// "-rpJId" is matched without regard to case, every other name exactly.
const Option kOptions[] = {
    {"-numstreams", Int32, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.bkArgs.numStreamsReserved = toInt(v); }},
    {"-child", Int32, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.isChild = toInt(v); j.isStandalone = 0; }},
    {"-fdWrite", Int32, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.bkArgs.fdWrite = toInt(v); }},
    {"-fdRead", Int32, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.bkArgs.fdRead = toInt(v); }},
    {"-parent", Int32, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.isParent = toInt(v); j.isStandalone = 0; }},
    {"-maxcolnum", Int32, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.bkArgs.maxCol = toInt(v); }},
    {"-numcol", Int32, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.bkArgs.numCol = toInt(v); }},
    {"-vm", Text, [](MerrowBase& j, MerrowUNIX&, const char* v) { copyText(j.bkArgs.vmName, v); }},
    {"-cn", Text, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.m_ClientNamePassedToParent = v; }},
    {"-t", Int32, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.bkArgs.backupType = toInt(v); }},
    {"-a", Text, nullptr},  // handled by parseAppIds
    {"-j", Count, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.bkArgs.jobId = toLong(v); }},
    {"-jt", Text,
     [](MerrowBase& j, MerrowUNIX&, const char* v) {
       // strncpy fills the rest of the field with zeros but writes no terminator when the text is
       // as long as the field or longer, hence the byte set on the next line.
       strncpy(j.bkArgs.jobToken, v, sizeof j.bkArgs.jobToken);
       j.bkArgs.jobToken[sizeof j.bkArgs.jobToken - 1] = '\0';
     }},
    {"-i", Int32, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.bkArgs.initiator = toInt(v); }},
    {"-io", Int32, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.bkArgs.indexOption = toInt(v); }},
    {"-c", Count, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.bkArgs.collectCount = static_cast<uint64_t>(toLong(v)); }},
    {"-ab", Int32, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.bkArgs.abValue = toInt(v); }},
    {"-o", Int64, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.bkArgs.restartOffset = toLong(v); }},
    {"-r", Int64,
     [](MerrowBase& j, MerrowUNIX& u, const char* v) {
       // The companion keeps a copy of its own, so both have to be set together.
       j.bkArgs.creationTime = toLong(v);
       u.creationTime = j.bkArgs.creationTime;
     }},
    {"-d", Text, [](MerrowBase& j, MerrowUNIX&, const char* v) { copyText(j.bkArgs.clientHostName, v); }},
    {"-idxvq", Text, [](MerrowBase&, MerrowUNIX& u, const char* v) { u.idxVQOption = v; }},
    {"-fb", NoValue, [](MerrowBase& j, MerrowUNIX&, const char*) { j.bkArgs.redoCreateIndex = 1; }},
    {"-vsynth", NoValue, [](MerrowBase& j, MerrowUNIX&, const char*) { j.bkArgs.verifySyntheticFull = 1; }},
    {"-MntDetails", NoValue,
     [](MerrowBase& j, MerrowUNIX&, const char*) {
       j.bkArgs.bPopulateMountDetails = 1;
       QX_LOG(0, jobIdOf(j), "will set the bkArgs.bPopulateMountDetails");
     }},
    {"-rpJId", Text, [](MerrowBase& j, MerrowUNIX&, const char* v) { copyText(j.bkArgs.rpJobId, v); }},
    {"-snap", NoValue, [](MerrowBase& j, MerrowUNIX&, const char*) { j.bkArgs.bCatalogBkp = 1; }},
    {"-snaptape", NoValue, [](MerrowBase& j, MerrowUNIX&, const char*) { j.bkArgs.bSnap2TapeBkp = 1; }},
    {"-snapJID", Text, [](MerrowBase& j, MerrowUNIX&, const char* v) { copyText(j.bkArgs.snapJID, v); }},
    {"-silo", NoValue, [](MerrowBase& j, MerrowUNIX&, const char*) { j.bkArgs.siloJob = 1; }},
    {"-partialError", NoValue, [](MerrowBase& j, MerrowUNIX&, const char*) { j.bkArgs.completeWithError = 1; }},
    {"-multistream", Int32, [](MerrowBase& j, MerrowUNIX&, const char* v) { j.multiStream = toInt(v); }},
    {"-stub", NoValue, [](MerrowBase& j, MerrowUNIX&, const char*) { j.bkArgs.stubJob = 1; }},
    {"-tolv", NoValue, [](MerrowBase&, MerrowUNIX& u, const char*) { u.SetTolvSync(true); }},
    {"-readDisk", NoValue, [](MerrowBase& j, MerrowUNIX&, const char*) { j.bkArgs.readDisk = 1; }},
    {"-earlyStubBackup", NoValue, [](MerrowBase& j, MerrowUNIX&, const char*) { j.bkArgs.m_bEarlyStubBackup = 1; }},
    {"-IgnoreEarlyStubBackup", NoValue, [](MerrowBase& j, MerrowUNIX&, const char*) { j.bkArgs.m_bEarlyStubBackup = 0; }},
    {"-hloff", NoValue,
     [](MerrowBase& j, MerrowUNIX&, const char*) {
       QX_LOG(0, jobIdOf(j), "HL is disabled or no HL files found during scan phase.");
       // Independent of hardLinkEnable: neither option clears the other's flag, so a command line
       // with both "-hloff" and "-hlon" leaves both true.
       hardLinkOff = true;
     }},
    {"-hlon", NoValue,
     [](MerrowBase& j, MerrowUNIX&, const char*) {
       QX_LOG(0, jobIdOf(j), "HL is enabled or HL files found during scan phase.");
       hardLinkEnable = true;
     }},
    {"-ddbBackup", NoValue,
     [](MerrowBase& j, MerrowUNIX&, const char*) {
       QX_LOG(0, jobIdOf(j), "This is a DDB SubClient Backup.");
       j.ddbBackup = true;
     }},
    {"-dbArchive", NoValue,
     [](MerrowBase& j, MerrowUNIX&, const char*) {
       QX_LOG(0, jobIdOf(j), "This is a DBArchive Backup. Will use Incremental Image Mode");
       j.dbArchive = true;
       // Includes what "-incimage" does, so that option need not be given as well.
       j.incrImageMode = true;
     }},
    {"-incimage", NoValue,
     [](MerrowBase& j, MerrowUNIX&, const char*) {
       QX_LOG(0, jobIdOf(j), "This backup will use Incremental Image Mode for DirChange processing.");
       j.incrImageMode = true;
     }},
    {"-numfolder", Int32, [](MerrowBase&, MerrowUNIX& u, const char* v) { u.folderCount = toInt(v); }},
    {"-forcedfull", Int64,
     [](MerrowBase& j, MerrowUNIX& u, const char* v) {
       u.SetForcedFullJob(true);
       u.SetForcedFullRefTime(toLong(v));
       // Printed from the companion's field after the setter has run, so the log shows the time as
       // stored and not the text given.
       QX_LOG(0, jobIdOf(j), "This is a forced full job, Reftime %ld", static_cast<long>(u.forcedFullRefTime));
     }},
    {"-idx2", NoValue, [](MerrowBase&, MerrowUNIX& u, const char*) { u.indexV2Enabled = true; }},
    {"-dDupAi", NoValue,
     [](MerrowBase& j, MerrowUNIX&, const char*) {
       QX_LOG(0, jobIdOf(j), "This backup will Dedupe archive index.");
       j.dedupeArchiveIndex = true;
     }},
    {"-nsnap", NoValue,
     [](MerrowBase& j, MerrowUNIX& u, const char*) {
       QX_LOG(0, jobIdOf(j), "This backup will use native snap created in Scan phase.");
       u.setUseNativeSnap(true);
     }},
    {"-nutanix", NoValue,
     [](MerrowBase& j, MerrowUNIX&, const char*) {
       QX_LOG(0, jobIdOf(j), "This backup will use nutanix snap created in Scan phase.");
     }},
    {"-hadoopURI", Text,
     [](MerrowBase& j, MerrowUNIX& u, const char* v) {
       // A text that is not empty also turns hadoopBackup on, once the whole command line has been
       // read.
       u.hadoopURI = v;
       QX_LOG(2, jobIdOf(j), "Found -hadoopURI %s", v);
     }},
    {"-hadoopUser", Text,
     [](MerrowBase& j, MerrowUNIX& u, const char* v) {
       u.hadoopUser = v;
       QX_LOG(2, jobIdOf(j), "Found -hadoopUser %s", v);
     }},
    {"-hbase", NoValue,
     [](MerrowBase& j, MerrowUNIX& u, const char*) {
       u.hbaseBackup = true;
       QX_LOG(2, jobIdOf(j), "Found HBase backup parameter -hbase");
     }},
    {"-hbaseSnap", NoValue,
     [](MerrowBase& j, MerrowUNIX& u, const char*) {
       u.hbaseSnapBackup = true;
       QX_LOG(2, jobIdOf(j), "Found HBase Snap backup parameter -hbaseSnap");
     }},
    {"-hbaseBkpRoot", Text,
     [](MerrowBase& j, MerrowUNIX& u, const char* v) {
       u.hbaseBkpRoot = v;
       QX_LOG(2, jobIdOf(j), "Found -hbaseBkpRoot value[%s]", v);
     }},
    {"-doZU", NoValue,
     [](MerrowBase& j, MerrowUNIX& u, const char*) {
       u.distributedAgent = true;
       QX_LOG(2, jobIdOf(j), "merrowChild working in Distributed OZU mode");
     }},
    {"-rcid", Int32, [](MerrowBase&, MerrowUNIX& u, const char* v) { u.resourceConsumerId = toInt(v); }},
    {"-greenplum", NoValue, [](MerrowBase&, MerrowUNIX& u, const char*) { u.greenplum = true; }},
    {"-Solr", NoValue, [](MerrowBase&, MerrowUNIX& u, const char*) { u.solrKind = 1; }},
    {"-SolrC", NoValue, [](MerrowBase&, MerrowUNIX& u, const char*) { u.solrKind = 2; }},
    {"-QxSolr", NoValue, [](MerrowBase&, MerrowUNIX& u, const char*) { u.solrKind = 3; }},
    {"-gptimestamp", Text, [](MerrowBase&, MerrowUNIX& u, const char* v) { u.greenplumTimestamp = v; }},
    {"-noSYNCLIB", NoValue, [](MerrowBase&, MerrowUNIX& u, const char*) { u.noSyncLib = true; }},
    {"-caa", NoValue, [](MerrowBase&, MerrowUNIX&, const char*) {}},  // accepted; nothing reads it
    {"-doZUFS", NoValue, [](MerrowBase&, MerrowUNIX& u, const char*) { u.multiNodeFS = true; }},
    {"-emg", NoValue, [](MerrowBase&, MerrowUNIX& u, const char*) { u.emgBackup = true; }},
    {"-gl", NoValue, [](MerrowBase&, MerrowUNIX& u, const char*) { u.glBackup = true; }},
    {"-lustre", NoValue,
     [](MerrowBase&, MerrowUNIX& u, const char*) {
       u.lustreBackup = true;
       // The same field that "-dct" sets, so the later option wins: "-dct 5 -lustre" ends with 13
       // and "-lustre -dct 5" with 5.
       u.distributedClusterType = 13;
     }},
    {"-dct", Int32, [](MerrowBase&, MerrowUNIX& u, const char* v) { u.distributedClusterType = toInt(v); }},
    {"-cachedb", NoValue, [](MerrowBase&, MerrowUNIX& u, const char*) { u.SetCacheDBBackup(true); }},
    {"-et", Int64,
     [](MerrowBase& j, MerrowUNIX& u, const char* v) {
       u.phaseElapsedTime = toLong(v);
       QX_LOG(0, jobIdOf(j), "PhaseElapsedTime = [%ld]", static_cast<long>(u.phaseElapsedTime));
     }},
    {"-amr", NoValue,
     [](MerrowBase& j, MerrowUNIX& u, const char*) {
       u.autoMountRequired = true;
       QX_LOG(0, jobIdOf(j), "command line params indicate auto-mount-fs is required");
     }},
};

// Gives the row of an argument, or null when there is none. Whole names are compared, so "-snap"
// cannot shadow "-snapJID" further down the table.
const Option* findOption(const char* arg) {
  for (const Option& option : kOptions) {
    // The row decides how it is compared: "-RPJID" finds the "-rpJId" row, while "-SNAP" finds
    // nothing.
    bool match = strcmp(option.name, "-rpJId") == 0 ? strcasecmp(arg, option.name) == 0
                                                     : strcmp(arg, option.name) == 0;
    if (match) return &option;
  }
  return nullptr;
}

}  // namespace

// Only reads the text into the caller's variables; storing the ids in the job is left to
// parseAppIds.
bool MerrowBase::appIdsOf(const char* text, uint32_t& hiveMarkId, uint32_t& appId) {
  return qx::applicationIds(text, hiveMarkId, appId);
}

// Refers to the process-wide list itself. The next parse_plfs_bkargs call, on whichever job
// object, empties it, so a caller that needs the entries longer must copy them.
const std::vector<std::string>& MerrowBase::skippedArguments() { return g_skipped; }

// "-a <hivemark id>:<application id>": the two ids, the application type and
// the instance id of the job.
bool MerrowBase::parseAppIds(const char* value) {
  // Read into locals first, so that a refused text leaves the ids already in bkArgs as they were.
  uint32_t hiveMarkId = 0, appId = 0;
  if (!appIdsOf(value, hiveMarkId, appId)) return false;
  bkArgs.hiveMarkId = hiveMarkId;
  bkArgs.appId = appId;
  // The text the job passes on (to its workers, for instance) is the two
  // numbers as read: "02:33" and "2:33:7" go on as "2:33".
  snprintf(appIdString, sizeof appIdString, "%u:%u", static_cast<unsigned>(hiveMarkId), static_cast<unsigned>(appId));

  // Built from the fields just stored; the application type and the instance below both come from
  // this object.
  ApplicationId application(bkArgs.hiveMarkId, bkArgs.appId);
  appType = application.getAppType();
  // The process works for this application from now on.
  qx::setProcessAppType(static_cast<unsigned long>(appType));
  // Taken from the rebuilt text above, so the companion holds the two numbers as read and not the
  // raw argument.
  unixCompanion->appIdText = appIdString;

  Instance* instance = application.getInstance();
  uint64_t instanceId = 0;
  // A result of 0 from getInstanceId means the id was filled in. A missing instance or another
  // result is logged and replaced by instance 1, and the option still counts as good: false is
  // returned only for a text without the two ids.
  if (instance != nullptr && instance->getInstanceId(instanceId) == 0) {
    unixCompanion->instanceId = static_cast<int64_t>(instanceId);
  } else {
    QX_LOG(0, bkArgs.jobId, "failed to get instance (%d, %d), using instance ID as 1",
           static_cast<int>(bkArgs.hiveMarkId), static_cast<int>(bkArgs.appId));
    unixCompanion->instanceId = 1;
  }
  return true;
}

// Walks the arguments once from left to right and returns 0 for a usable command line, -1 for a
// refused one. Each option takes effect as soon as it is read, so a repeated one overrides the
// earlier, and after -1 the job keeps what was applied before the refusal. Whatever depends on
// several options together is settled after the loop, because they may come in any order.
int MerrowBase::parse_plfs_bkargs(int argc, char** argv) {
  // Cleared before the first return, so that a refused call does not show the skipped arguments of
  // an earlier one.
  g_skipped.clear();
  // No argument besides the program; a process started without even a
  // program name (argc 0, argv[0] null) is refused the same way.
  if (argc <= 1 || argv == nullptr || argv[0] == nullptr) return -1;
  // Each option is handed the companion by reference, so it has to exist before the loop starts.
  if (unixCompanion == nullptr) {
    QX_LOG(-1, bkArgs.jobId, "The job's companion object could not be allocated");
    return -1;
  }
  MerrowUNIX& companion = *unixCompanion;

  // Set before the loop, so that "-numstreams", "-fb" and "-MntDetails" can override them. The
  // other fields of bkArgs are not reset here and keep what they held before the call.
  bkArgs.numStreamsReserved = 1;
  bkArgs.redoCreateIndex = 0;
  bkArgs.bPopulateMountDetails = 0;

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Recognised only where an option is expected: in "-vm ?" the question mark is the value of
    // "-vm" and does not end the parse.
    if (strcmp(arg, "?") == 0 || strcmp(arg, "-help") == 0) return -1;
    const Option* option = findOption(arg);
    if (option == nullptr) {  // unknown arguments are skipped one at a time
      // Whether an unknown option takes a value cannot be known, so what follows it is looked up
      // as an option in its turn: "-foo 7 -j 5" records "-foo" and "7" and then sets job id 5.
      g_skipped.push_back(arg);
      continue;
    }
    // Compares the row's name and not the argument, so "-rpjid" in any mix of case sets the flag
    // too.
    if (strcmp(option->name, "-rpJId") == 0) bkArgs.rpJobIdSet = 1;
    const char* value = nullptr;
    if (option->kind != NoValue) {
      // A missing value always ends the parse, but only "-dct" and "-et" leave a line about it in
      // the log.
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        if (strcmp(option->name, "-dct") == 0) QX_LOG(-1, bkArgs.jobId, "-dct param found without value");
        if (strcmp(option->name, "-et") == 0) QX_LOG(-1, bkArgs.jobId, "-et param found without value");
        return -1;
      }
      // Steps over the value as well, or the next turn of the loop would look it up as an option.
      value = argv[++i];
      // A number that is not one would be read as 0 or cut short: job 0's
      // journal written into, a wrong count of collect files.
      if (option->kind != Text && !isWholeNumber(value, option->kind)) {
        const std::string shown = escapeForTerminal(value);
        QX_LOG(-1, bkArgs.jobId, "%s value '%s' is not a whole number in range", option->name, shown.c_str());
        return -1;
      }
    }
    // A null `apply` marks "-a", the one row whose handler can refuse its value: `apply` returns
    // nothing and could not report that.
    if (option->apply != nullptr) {
      option->apply(*this, companion, value);
    } else if (!parseAppIds(value)) {
      // Anything but the two ids would be passed on as the application's
      // text: into marker names, to the workers.
      const std::string shown = escapeForTerminal(value);
      QX_LOG(-1, bkArgs.jobId, "-a value '%s' is not <hivemark id>:<application id>", shown.c_str());
      return -1;
    }
  }

  // Waits for the end of the loop because "-t" and "-idx2" may stand in either order. Copying the
  // previous index stays on only for backup type 1 or with index V2 enabled.
  if (bkArgs.backupType != 1 && companion.GetCopyPrevIdxOnFull() && !companion.IsIndexV2Enabled())
    companion.SetCopyPrevIdxOnFull(false);

  // The application's performance marker is named after its two ids.
  const bool haveIds = bkArgs.hiveMarkId != 0 && bkArgs.appId != 0;
  // Ids 2 and 33 give "/tmp/perfozu.2:33".
  const std::string perfMarker =
      "/tmp/perfozu." + std::to_string(bkArgs.hiveMarkId) + ":" + std::to_string(bkArgs.appId);
  // Looked for only when both ids are known, so a marker named with a 0 has no effect. Finding it
  // does the same as the "-readDisk" option.
  if (haveIds && qx::markerPresent(perfMarker)) {
    QX_LOG(0, bkArgs.jobId, "found %s, running performance backup", perfMarker.c_str());
    bkArgs.readDisk = 1;
  }

  // Comes before the check of the ids, so a command line refused for lack of them still leaves the
  // program name for logBackupArgs.
  copyText(currProg, argv[0]);

  // This makes "-a" mandatory, unless bkArgs already held both ids before the call. An id of 0
  // counts as not given.
  if (!haveIds) return -1;
  // "-child 0" and "-parent 0" have cleared isStandalone, and this sets it again: only a role
  // other than 0 takes the process out of standalone mode.
  if (isParent == 0 && isChild == 0) isStandalone = 1;
  // A name given with "-cn" wins; the configured one is asked for only when there is none.
  if (m_ClientNamePassedToParent.empty()) m_ClientNamePassedToParent = QXPI_Focus::getFocusClientName(true);
  // Without "-snapJID" the job's own id stands in: "-snaptape -j 812" gives "812". Done inside the
  // loop, this would miss a "-j" that follows "-snaptape".
  if (bkArgs.bSnap2TapeBkp && bkArgs.snapJID[0] == '\0')
    snprintf(bkArgs.snapJID, sizeof bkArgs.snapJID, "%lld", static_cast<long long>(bkArgs.jobId));
  // Derived from the URI alone: "-hadoopUser" without "-hadoopURI" does not make this a Hadoop
  // backup.
  if (!companion.hadoopURI.empty()) companion.hadoopBackup = true;
  return 0;
}

void MerrowBase::print_plfs_bkusage() { exitHere(1); }

// Prints the fields as they stand and not the arguments as typed, so defaults such as the one
// reserved stream show as well. It changes nothing.
void MerrowBase::logBackupArgs() {
  const int64_t jobId = bkArgs.jobId;
  QX_LOG(0, jobId, "args parsed: currProg=<%s>", currProg);
  // The two ids are cast to int for the format, so one above 2147483647 shows as a negative number
  // here, though appIdString prints it unsigned.
  QX_LOG(0, jobId,
         "args parsed: backupType=%d, hiveMarkId=%d, appId=%d, jobId=%lld, collectCount=%llu, numCol=%d, "
         "maxCol=%d",
         bkArgs.backupType, static_cast<int>(bkArgs.hiveMarkId), static_cast<int>(bkArgs.appId),
         static_cast<long long>(bkArgs.jobId), static_cast<unsigned long long>(bkArgs.collectCount),
         bkArgs.numCol, bkArgs.maxCol);
  QX_LOG(0, jobId, "isParent=%d isChild=%d numStreamsReserved=%d fdRead=%d, fdWrite=%d", isParent, isChild,
         bkArgs.numStreamsReserved, bkArgs.fdRead, bkArgs.fdWrite);
  QX_LOG(0, jobId, "verifySyntheticFull=%d, m_bEarlyStubBackup=%d", bkArgs.verifySyntheticFull,
         static_cast<int>(bkArgs.m_bEarlyStubBackup));
  QX_LOG(0, jobId, "bCatalogBkp:%d bSnap2TapeBkp:%d", static_cast<int>(bkArgs.bCatalogBkp),
         static_cast<int>(bkArgs.bSnap2TapeBkp));
  // The remaining lines read the companion; those above are logged even without one.
  if (unixCompanion == nullptr) return;
  if (unixCompanion->noSyncLib) QX_LOG(0, jobId, "SYNCLIB is disabled during scan");
  if (unixCompanion->ibmiVTLBackup) QX_LOG(0, jobId, "IBMi VTL Backup");
  if (getAppType() == 1000)
    QX_LOG(0, jobId, "This is HK DR bakcup job, will run as adhoc backup=[%s]",
           unixCompanion->adHocBackup ? "YES" : "NO");
}
