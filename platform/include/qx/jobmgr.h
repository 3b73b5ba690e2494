#pragma once
// Job-manager clients of the local platform: job control (`QXJobCtrlClient`),
// the job and backup-job clients (`QXJobClient`, `QXBkpJobClient`), the job
// progress object (`EvJobReturnData`), the laptop job status
// (`Laptop2JobStatus`) and the job-results store (`StoreResults`,
// `ResultFile`).
//
// What the job manager would see: every call that would reach it appends one
// line to the job's journal, "<root>/jobs/<jobId>/journal" (qx/journal.h),
// named for the call and carrying its arguments. Codes are written as
// upper-case hexadecimal with "0x"; flags as 0 or 1. A call refused by a knob
// is journaled too, with the extra argument "refused=1". A call whose line
// cannot be journaled (the disk is full) never reached the job manager: it
// answers as a refused call does, and what it carried stays pending where
// the call keeps anything pending.
//
// What the job manager would answer lives in the job's state file,
// "<root>/jobs/<jobId>/state": one "key=value" line per entry (tabs, line
// feeds and backslashes in values written as \t, \n and \\), replaced whole
// on every change. Keys:
//   restartString     the restart text a (restarted) job reads; written by
//                     QXBkpJobClient::setRestartString
//   quit              1 when the job manager asked the job to stop
//   controlOperation  the control operation that came with the stop request
//
// Knobs ("<root>/knobs.ini", qx/platform.h). Every "refuse" knob also takes
// ".nth = N" (refuse only the Nth call of a process) and ".from = N" (the Nth
// and every later call):
//   jobctrl.Init2 = refuse             Init2 answers false
//   jobctrl.Init = refuse              Init answers false
//   jobctrl.checkQuitFlag.after = N    the first N polls of a process answer
//                                      false, every later one true
//   job.init = refuse                  QXBkpJobClient::init answers false
//   job.setPendingCause = refuse       setPendingCause answers 0
//   job.setPendingCauseAndEvent = refuse
//   job.getRestartString = refuse      answers false, the text is left alone
//   job.setRestartString = refuse      answers 0, the state keeps the old text
//   job.restartString.staleReads = N  after a setRestartString, the next N
//                                      getRestartString calls of the process
//                                      still answer the text it replaced
//   job.updateInfo = refuse            updateInfo answers 0; the counters stay
//                                      pending for the next update
//   job.complete = refuse              complete answers 0
//   job.complete.hold (counted) with job.complete.hold.while = <file>
//                                      complete waits, before anything else,
//                                      while the file exists (knob::hold)
//   job.concatPhaseParams = refuse     concatPhaseParams answers 0
//   job.setXmlBlob = refuse            setXmlBlob answers 0
//   job.allocateAdditionalStreams = refuse   the request is not sent (false)
//   job.getStreamAllocationResponse = refuse no answer is fetched (false)
//   job.streams.granted = N            streams granted per request (default:
//                                      as many as were asked for)
//   job.streams.timedOut = 1           the answer is a time-out, 0 granted
//   job.streams.error = text           error text given with the answer
//   laptop2.init = refuse              Laptop2JobStatus::init answers false
//   results.openRaw = refuse           StoreResults::openRaw answers -1
//   results.openForWrite = refuse      ResultFile::openForWrite answers null
//   App_MiscOptions.getMiscOption = refuse   getMiscOption answers -1

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class EvEvent;

namespace qx {

// Reads one value of a job's state file. False when the file or the key is
// missing.
bool readJobState(uint64_t jobId, const std::string& key, std::string& value);
// As readJobState, for a value asked again and again (the stop poll): the
// file is read again only when its identity, size or times changed since
// this process last read it (a file changed too recently for its times to
// tell is read every time), so an unchanged file costs one stat.
bool pollJobState(uint64_t jobId, const std::string& key, std::string& value);
// Sets one value of a job's state file (under a lock, replacing the file
// whole). Returns 0 or -errno.
int writeJobState(uint64_t jobId, const std::string& key, const std::string& value);

// Flushes to stable storage what a job's completion vouches for: the record
// files this process wrote (syncWritten, qx/durable.h), then the archive
// catalog and the index records with their folders. Returns 0, or the first
// -errno with its path in `failedPath` (when not null); a flush of this
// process that failed before is answered again (syncWritten).
// QXBkpJobClient::complete does this too; a caller that needs the records
// safe whether or not a completion follows (a commit request makes none)
// calls it itself.
int syncJobRecords(std::string* failedPath = nullptr);

// "<job-results root>/QX_JobResults/<hivemarkId>/0/<jobId>": the
// job-results directory of a job (the root as qx/installation.h gives it).
std::string jobResultsDirectory(int hivemarkId, uint64_t jobId);
// Reads every raw results file of a kind that StoreResults::openRaw handed
// out for the job, in the order they were handed out by each process, and
// appends their lines to `lines`. False when the directory cannot be read.
bool readRawResults(int hivemarkId, uint64_t jobId, int kind, std::vector<std::string>& lines);
// The same for job `jobId` whatever its hivemark: the raw results files of
// a kind in every job-results directory of the job, hivemark by hivemark in
// ascending order. True with no lines when the job has none; false when a
// directory that is there cannot be read.
bool readJobRawResults(uint64_t jobId, int kind, std::vector<std::string>& lines);
// Why a job's results name a file it backed up whose copy may not be what
// the file ever held ("<name> <reason>"): its size or times changed over
// its read; or, unchanged over it, it was changed within its time stamps'
// resolution before its read started, so they cannot show a change during
// the read.
constexpr char kChangedWhileReadReason[] = "changed while it was read";
constexpr char kMayHaveChangedWhileReadReason[] = "may have changed while it was read";
// What the deletion after a migration writes for an item it leaves in
// place: "<name> Not deleted after backup: <why>".
constexpr char kNotDeletedAfterBackup[] = "Not deleted after backup: ";

// The files a job's results name for each of the two reasons above.
struct ChangedWhileReadCount {
  uint64_t changed = 0;
  uint64_t mayHaveChanged = 0;
};
// Counts the files the results of job `jobId` (every hivemark's, as
// readJobRawResults reads them) name as changed or as maybe changed while
// they were read. A line counts for the longer reason it ends with, so one
// that may have changed never counts as changed; the lines the deletion
// after a migration writes never count, whatever their why ends in. False
// when results that are there cannot be read (`count` then holds what was
// read).
bool countChangedWhileRead(uint64_t jobId, ChangedWhileReadCount& count);

// The folder that holds the job-results folders of every hivemark
// ("<job results>/QX_JobResults"): a subclient's files are in
// "<hivemark>/<app>" beneath it, a job's results in "<hivemark>/0/<job>".
std::string jobResultsHivemarksDirectory();

// What a subclient's folder `subclientDir` holds of the last job's failures:
// its failures file ("Failures.qxf", which every job appends its failed items
// to) and the failures of the scan phase ("scan_Failures.qxf", merged into
// it by the job). A new scan starts a new job, which counts only its own:
// both are removed. Returns "" when they are gone (or were never there), or
// why one could not be removed, naming it.
std::string removeLastJobFailures(const std::string& subclientDir);

}  // namespace qx

// Job control: attaches the process to the job manager and answers whether
// the job manager asked the job to stop.
class QXJobCtrlClient {
 public:
  explicit QXJobCtrlClient(int verboseLevel = 0);
  virtual ~QXJobCtrlClient();
  QXJobCtrlClient(const QXJobCtrlClient&) = delete;
  QXJobCtrlClient& operator=(const QXJobCtrlClient&) = delete;

  // Attaches to the job. controlFlags 7 or 1; platformType 2 (media server)
  // or 4 (client); jobToken may be empty. Returns true on success, false when
  // refused (knob jobctrl.Init2). Journal: Init2 {jobId, host, flags,
  // platformType, token}.
  bool Init2(uint64_t jobId, const std::string& managementHost, int controlFlags,
             int platformType, const std::string& jobToken, void* reserved = nullptr);
  // Older attach form (job id, host, flags, platform type, then flags and
  // reserved values the local job manager does not use). Returns true on
  // success, false when refused (knob jobctrl.Init). Journal: Init {jobId,
  // host, flags, platformType}.
  bool Init(uint64_t jobId, const std::string& managementHost, int controlFlags, int platformType,
            bool flag1 = false, bool flag2 = false, void* reserved1 = nullptr,
            void* reserved2 = nullptr, int reserved3 = 0);

  // True once the job manager asked the job to stop: the state file holds
  // quit=1, or this process polled more often than jobctrl.checkQuitFlag.after.
  // Stays true afterwards. The first true answer is journaled: checkQuitFlag
  // {quit=1, polls}.
  bool checkQuitFlag();
  // The control operation that came with the stop request (state key
  // controlOperation; 0 when none). 13 = commit the whole job.
  int getJMControlOperation();
  // Tells the job manager that the process finished its work. Returns true.
  // Journal: finishedWorkWithoutExit {timeout}.
  bool finishedWorkWithoutExit(int timeoutMs);
  // The job token given to Init2/Init; empty when none.
  std::string GetJobToken() const;
  // The job id given to Init2/Init; 0 before.
  uint64_t getJobId() const { return m_jobId; }

 private:
  uint64_t m_jobId = 0;
  std::string m_token;
  long long m_polls = 0;
  bool m_quit = false;
};

// The job client: pending causes, events, the restart string and streams.
// Arguments queued with operator<< go with the next pending cause or event
// (journal keys arg1, arg2, ...) and are then cleared.
class QXJobClient {
 public:
  QXJobClient();
  virtual ~QXJobClient();
  QXJobClient(const QXJobClient&) = delete;
  QXJobClient& operator=(const QXJobClient&) = delete;

  QXJobClient& operator<<(const char* text);  // null queues "(null)"
  QXJobClient& operator<<(const std::string& text);
  QXJobClient& operator<<(int value);
  QXJobClient& operator<<(unsigned value);
  QXJobClient& operator<<(long value);
  QXJobClient& operator<<(unsigned long value);
  QXJobClient& operator<<(long long value);
  QXJobClient& operator<<(unsigned long long value);
  QXJobClient& operator<<(double value);

  // Records a reason why the job failed or paused, with the queued arguments
  // and then the items of `argList` (may be null). Returns 1, 0 when refused.
  // Journal: setPendingCause {code, messageType, arg1...}.
  int setPendingCause(uint32_t code, const std::vector<std::string>* argList = nullptr,
                      bool flag = false, int messageType = 300, int a5 = 0, int a6 = 0,
                      int a7 = 0, bool a8 = false, int a9 = 0, int a10 = 0, int a11 = 0,
                      int a12 = 0);
  // As setPendingCause, and raises the reason as an event of the given
  // severity (6 or 9). Journal: setPendingCauseAndEvent {code, severity,
  // messageType, arg1...}.
  int setPendingCauseAndEvent(uint32_t code, int severity,
                              const std::vector<std::string>* argList = nullptr,
                              bool flag = false, int messageType = 300, int a6 = 0, int a7 = 0,
                              int a8 = 0, bool a9 = false, int a10 = 0, int a11 = 0,
                              int a12 = 0, int a13 = 0);
  // Fetches the job's restart text (state key restartString; empty for a
  // fresh job) into *out. Returns true, false when refused (out untouched).
  // Journal: getRestartString {restartString}.
  bool getRestartString(std::string* out, int lookupType = 0);
  // Stores an XML blob with the job. Returns 1, 0 when refused.
  // Journal: setXmlBlob {blob, type}.
  int setXmlBlob(const std::string& xml, int type = 0);

  // Asks for `count` more streams. Returns true when the request was sent.
  // Journal: allocateAdditionalStreams {count, streamType, additional}.
  bool allocateAdditionalStreams(int count, int streamType = 1, bool additional = true,
                                 int a4 = 0, int a5 = 0);
  // Fetches the answer to the pending request: the streams granted, whether
  // it timed out, and an error text (written NUL-terminated into errorText of
  // errorSize bytes). Returns true when an answer or a time-out was fetched
  // (a time-out leaves the request pending), false when no request is
  // pending or when refused. Journal:
  // getStreamAllocationResponse {granted, timedOut, error}.
  bool getStreamAllocationResponse(int& granted, bool& timedOut, char* errorText, int errorSize,
                                   int timeoutMs);
  // Gives a stream back (resource id; 0 = all of the process). Returns true.
  // Journal: freeStreams {resourceId, flag}.
  bool freeStreams(int resourceId, bool flag = false);
  // Gives `count` reserved streams back. Returns true.
  // Journal: freeNStreams {count}.
  bool freeNStreams(int count);

  // Job id given to QXBkpJobClient::init; 0 before.
  uint64_t getJobId() const { return m_jobId; }

 protected:
  // Appends the queued arguments as arg1... and clears them.
  void takeQueuedArgs(std::vector<std::pair<std::string, std::string>>& args,
                      const std::vector<std::string>* argList);
  uint64_t m_jobId = 0;

 private:
  std::vector<std::string> m_queued;
  int m_pendingStreams = -1;  // count of the request awaiting its answer; -1 none
};

// The backup-job client: check-in, progress counters, status updates, phase
// parameters and completion.
class QXBkpJobClient : public QXJobClient {
 public:
  QXBkpJobClient();
  ~QXBkpJobClient() override;

  // Checks in with the job manager. Returns true on success, false when
  // refused (knob job.init). The job id is kept either way, so later calls
  // reach the job's journal. Journal: init {host, jobId, flags, platformType,
  // token}.
  bool init(const std::string& managementHost, uint64_t jobId, int flags, int platformType,
            bool flag, const std::string& jobToken);

  // Reports the restart text and stores it in the state file, where a
  // restarted job reads it. Returns 1, 0 when refused.
  // Journal: setRestartString {restartString}.
  int setRestartString(const std::string& text);
  // Journal: setRCID {rcid}. Returns 1.
  int setRCID(int rcid);

  // Counters and flags of the next status update. "set" values replace,
  // "add" values accumulate until an update carries them.
  void setFilesToXfer(uint64_t files);
  void setUnCompBytesToAdd(uint64_t bytes);
  void setUncompBytesToXfer(uint64_t bytes);
  void setFilesSoFar(uint64_t files);
  void addFilesXferred(uint64_t files);
  void addBackupFileFailures(uint64_t files);
  void addBackupFolderFailures(uint64_t folders);
  void setIndexingFailureFlag(bool failed, bool notify);

  // Sends the status update with the counters and flags set since the last
  // one. Returns 1 on success; 0 when refused, and the counters then stay
  // pending. Journal: updateInfo {filesToXfer, unCompBytesToAdd,
  // uncompBytesToXfer, filesSoFar, filesXferred, fileFailures, folderFailures,
  // indexingFailed, indexingNotify} (only the keys that were set).
  int updateInfo(bool flag = false, void* reserved = nullptr);
  // Appends a text to the job's phase parameters. Returns 1, 0 when refused.
  // Journal: concatPhaseParams {text, action}.
  int concatPhaseParams(const std::string& text, int action);
  // Journal: setRunArchiveIndexPhase. Returns 1.
  int setRunArchiveIndexPhase();
  // Journal: changeBkpLevelToFull. Returns 1.
  int changeBkpLevelToFull();
  // Reports the end of a phase or stream: status 1 success, 2 failure,
  // 3 partial success. First flushes to stable storage the record files this
  // process wrote and the archive catalog and index records with their
  // folders (qx/durable.h); when a flush fails, or any flush of this process
  // failed before, the error is logged and a success or partial success is
  // reported as a failure (status 2).
  // `reportedStatus`, when not null, receives the status the report carried:
  // `status`, or 2 when it was turned into a failure. Returns 1 when
  // accepted, 0 when refused or when its journal line could not be written
  // (the job's folder or journal is not what it was, the disk is full); the
  // log then says which, with the error.
  // Journal: complete {status, statusFor, flag, pendingCause}.
  int complete(int status, int statusFor, int flag, uint32_t pendingCause = 0, int* reportedStatus = nullptr);

 private:
  struct Pending;
  Pending* m_pending;
};

// Progress and end reports of a job.
class EvReturnData {
 public:
  explicit EvReturnData(uint64_t jobId = 0) : m_jobId(jobId) {}
  virtual ~EvReturnData() {}
  EvReturnData(const EvReturnData&) = delete;
  EvReturnData& operator=(const EvReturnData&) = delete;
  // Reports the end of the job's reporting. Returns 0, or -1 when it could
  // not be journaled. Journal: end {status}.
  virtual int end(int status);

 protected:
  uint64_t m_jobId;
};

class EvJobReturnData : public EvReturnData {
 public:
  explicit EvJobReturnData(uint64_t jobId = 0) : EvReturnData(jobId) {}
  // Reports the job's progress in percent. Returns 0, or -1 when it could
  // not be journaled.
  // Journal: setProgress {percent}.
  int setProgress(int percent);
};

// Laptop job status. Every call before a successful init does nothing and
// fails; afterwards the calls are journaled under the job given to init.
class Laptop2JobStatus {
 public:
  Laptop2JobStatus() {}
  Laptop2JobStatus(const Laptop2JobStatus&) = delete;
  Laptop2JobStatus& operator=(const Laptop2JobStatus&) = delete;

  // True on success; false when refused (knob laptop2.init), with the reason
  // in getLastErrorMsg(). Journal: laptop2.init {appId, jobId, pid, process,
  // subclient}.
  bool init(uint64_t appId, uint64_t jobId, int pid, const std::string& processName,
            const std::string& subclientName);
  // Journal: laptop2.startJobPhaseV2 {phase, flags}. True when initialised.
  bool startJobPhaseV2(int phase, int flags);
  // Journal: laptop2.endJobPhase {phase, success, processed, failed}.
  // Returns 1 when initialised, else 0.
  int endJobPhase(int phase, bool success, uint64_t processed, uint64_t failed);
  // Journal: laptop2.reportIncProgress {status, files, bytes, bySize}.
  // Returns 1 when initialised, else 0.
  int reportIncProgress(uint64_t status, uint64_t files, uint64_t bytes, bool bySize);
  // The same without a status. Journal: laptop2.reportIncProgress {files,
  // bytes, bySize}.
  int reportIncProgress(uint64_t files, uint64_t bytes, bool bySize);
  // Journal: laptop2.setTotalFileCount {count}. True when initialised.
  bool setTotalFileCount(uint64_t count);
  // Journal: laptop2.setCurrFile {name}. True when initialised.
  bool setCurrFile(const std::string& name);
  // Journal: laptop2.setJobPerformance {kbPerSecond}. True when initialised.
  bool setJobPerformance(uint64_t kbPerSecond);
  // The text of the last failure ("" when none).
  const char* getLastErrorMsg() const { return m_lastError.c_str(); }

 private:
  bool ready(const char* call);
  bool m_ready = false;
  uint64_t m_jobId = 0;
  std::string m_lastError;
};

// The job-results store of one job, in qx::jobResultsDirectory. Backup
// results files (kind 1) are named "backup.<pid>.<n>", so the job's end finds
// every process's file by the prefix "backup"; other kinds "raw<kind>.<pid>.<n>".
class StoreResults {
 public:
  StoreResults(int hivemarkId, uint64_t jobId, bool flag = false, EvEvent* event = nullptr);
  virtual ~StoreResults();
  StoreResults(const StoreResults&) = delete;
  StoreResults& operator=(const StoreResults&) = delete;

  // The job-results directory (created when missing). Owned by the store.
  const char* getDirectory();
  // Gives in `path` a new raw results file of the given kind (1 = backup
  // results), created empty, that only the caller writes: each call gives
  // another file, so processes (and reopenings) never overwrite one another's
  // records. The file and the directory are flushed to stable storage with
  // the process's other record files (qx::syncWritten). Returns 0; -1 when
  // the directory or file cannot be made, when refused (knob
  // results.openRaw), or behind a closed write gate (qx/write_gate.h);
  // path is then untouched.
  int openRaw(int kind, std::string& path);

 private:
  int m_hivemarkId;
  uint64_t m_jobId;
  std::string m_directory;
};

// A job-result file (failures list and the like) that several processes of
// the job append to.
class ResultFile {
 public:
  // createDirectories: openForWrite creates missing parent directories.
  ResultFile(const std::string& path, bool createDirectories);
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  // A write handle on the file; the caller closes it with fclose. With
  // truncate false the lines go after what the file holds; true empties the
  // file first. Whole lines reach the file with one write on an O_APPEND
  // descriptor as soon as their line feed is written, so lines of several
  // processes never interleave. The file and its folder are flushed to
  // stable storage with the process's other record files (qx::syncWritten).
  // Null on failure (errno set) or when refused (knob results.openForWrite).
  // Lines pass the write gate (qx/write_gate.h); a handle opened behind a
  // closed gate touches no file and drops every line.
  FILE* openForWrite(bool truncate);
  // Publishes the file: flushes it and the folder holding its name to
  // stable storage. True when the file exists and both were flushed. False
  // when it is missing (`flushError` 0: nothing to publish), or when it or
  // its folder could not be flushed (`flushError` the -errno, `failedPath`
  // the one that failed): the job cannot rely on it, and a later flush of
  // it answers the same error (qx/durable.h).
  bool finalize(int* flushError = nullptr, std::string* failedPath = nullptr);

 private:
  std::string m_path;
  bool m_createDirectories;
};

// The task object of a backup job: properties the job manager keeps for the
// job's task. A property lives in the job's state file under the key
// "taskProperty.<id as 0x%08X>" with a boolean text ("1", "true", "yes", "y",
// "on" or "0", "false", "no", "n", "off", any case).
class EvBkpTask {
 public:
  // The flags and the context are the platform's parameters; unused here.
  EvBkpTask(int64_t jobId, int flags, void* context);
  EvBkpTask(const EvBkpTask&) = delete;
  EvBkpTask& operator=(const EvBkpTask&) = delete;

  // 0 and the property's value; 1 (value unchanged) when the task has no
  // such property or its text is no boolean.
  int getBoolProperty(uint32_t propertyId, bool& value) const;

 private:
  int64_t m_jobId;
};

// Per-job options kept by the job manager: a number and a text per option id
// and sub-id, stored in the job's state file under the key
// "option.<optionId>.<subId>" as "<number> <text>".
class App_MiscOptions {
 public:
  // With `set` non-zero: stores `value` and `text` as the option and returns
  // 0 (journal: miscOption {option, sub, value, text}), or -errno when the
  // state file cannot be written. With `set` 0: reads the option into
  // `value` and `text` and returns 0, or 1 (outputs untouched) when the job
  // has no such option. -1 when refused (knob, journaled with refused=1).
  // The context is not used (callers pass null).
  static int getMiscOption(int64_t jobId, int optionId, int subId, int set, std::string& text,
                           uint64_t& value, void* context = nullptr);
  // Stores the option: getMiscOption with `set` 1.
  static int setMiscOption(int64_t jobId, int optionId, int subId, const std::string& text,
                           uint64_t value, void* context = nullptr);
};
