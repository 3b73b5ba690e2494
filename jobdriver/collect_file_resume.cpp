// How a worker starts its current collect file: afresh, or at the restart
// offset of its assignment. A restart never skips an item: an offset inside
// a line resumes at the start of that line, an offset on a hard-link entry
// resumes at the first entry of its inode group, an offset past the end of
// the file (damage) starts it again from its beginning, and an offset that
// cannot be reached or read fails the collect file instead of ending it (an
// offset at the very end of the data leaves nothing to skip and ends it).

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "HCollectFile.h"
#include "MerrowBase.h"
#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/jobmgr.h"
#include "qx/log.h"
#include "qx/read_stream.h"

namespace {

// Start of the line holding byte `offset` of `in`: the byte after the last
// line feed before `offset`, or 0. -1 when the bytes before `offset` cannot
// be read (an offset past the end of the file among them).
int64_t lineStartOf(std::istream& in, int64_t offset) {
  char buffer[4096];
  int64_t end = offset;
  while (end > 0) {
    const int64_t chunk = end < static_cast<int64_t>(sizeof buffer) ? end : static_cast<int64_t>(sizeof buffer);
    in.clear();
    in.seekg(end - chunk, std::ios::beg);
    in.read(buffer, chunk);
    if (in.gcount() != chunk) return -1;
    for (int64_t k = chunk - 1; k >= 0; --k)
      if (buffer[k] == '\n') return end - chunk + k + 1;
    end -= chunk;
  }
  return 0;
}

// Size in bytes of the job's open collect file; -1 when it cannot be told.
// The stream's position is left to the caller to set.
int64_t collectFileSize(MerrowBase& job) {
  if (job.unixCompanion != nullptr && job.unixCompanion->useCollectFileReader) {
    struct stat st;
    if (!job.unixCompanion->collectFileReader ||
        stat_utf(job.unixCompanion->collectFileReader->GetPath().c_str(), &st) != 0)
      return -1;
    return static_cast<int64_t>(st.st_size);
  }
  job.collectStream.clear();
  job.collectStream.seekg(0, std::ios::end);
  const std::streamoff size = job.collectStream.tellg();
  job.collectStream.clear();
  return size < 0 ? -1 : static_cast<int64_t>(size);
}

// Closes and reopens the job's failures file for appending. False, after
// raising minor event 0x6000012, when it cannot be opened.
bool reopenFailuresFile(MerrowBase& job) {
  if (job.failuresFile != nullptr) {
    fclose(job.failuresFile);
    job.failuresFile = nullptr;
  }
  ResultFile failures(job.subclientInfo.failures, true);
  job.failuresFile = failures.openForWrite(false);
  if (job.failuresFile != nullptr) return true;
  const int error = errno;
  job.jobEvent << job.subclientInfo.failures << error << strerror(error);
  job.jobEvent.MinorEvent(0x6000012, 0, 0);
  return false;
}

}  // namespace

int MerrowBase::prepareForNewBackup(bool reopen) {
  if (reopen && !reopenFailuresFile(*this))
    QX_LOG(-1, bkArgs.jobId, "failed to open subclient failures file");
  return 0;
}

int MerrowBase::prepareForRestart(bool reopen) {
  const int64_t jobId = bkArgs.jobId;
  // Every failure below leaves the collect file unusable at its offset: the
  // stream fails rather than passing the collect file as done.
  auto fail = [&](uint32_t code, int64_t offset, const char* message) {
    jobEvent << static_cast<long long>(offset);
    jobEvent.MajorEvent(code, 0, 0);
    QX_LOG(-1, jobId, "%s", message);
    backupState = 0;
    return 1;
  };

  if (getAppType() == 128) {
    documentumSAName.clear();
    std::string first;
    if (GetLine(first) == 1 && first[0] == '?') {
      documentumSAName = first.substr(1);
      SeekInCollectFile(0);
      QX_LOG(1, jobId, "GOT SA name as [%s]", documentumSAName.c_str());
    } else {
      SendDocumentumMessage("FAIL");
      QX_LOG(-1, jobId, "Could not get SA name as first line in collect file, Failing the backup..");
      backupState = 0;
      return -1;
    }
  }

  int64_t offset = bkArgs.restartOffset;
  // Only damage puts an offset past the end; failing on it would fail every
  // later restart the same way. The whole collect file is done again: items
  // may be backed up twice, none is skipped.
  const int64_t size = collectFileSize(*this);
  if (size >= 0 && offset > size) {
    QX_LOG(-1, jobId,
           "Restart offset %lld is past the end of collect file [%s] (%lld bytes). Forcing to restart this collect "
           "file from begining.",
           static_cast<long long>(offset), currCollectFile.c_str(), static_cast<long long>(size));
    offset = bkArgs.restartOffset = 0;
  }
  if (SeekInCollectFile(offset).IsError())
    return fail(0x600000F, offset, "failed to seek to restart offset in collect file");
  if (merrowfile == nullptr) {
    jobEvent.MajorEvent(0x6000015, 0, 0);
    QX_LOG(-1, jobId, "Backup object is NULL; must call MerrowBase::setBackupObject().");
    backupState = 0;
    return 1;
  }

  // An offset inside a line resumes with the whole line.
  int64_t lineStart = -1;
  const bool readerMode = unixCompanion != nullptr && unixCompanion->useCollectFileReader;
  if (readerMode) {
    qx::ReadStream bytes(unixCompanion->collectFileReader->GetPath(), std::ios::in | std::ios::binary);
    lineStart = lineStartOf(bytes, offset);
  } else {
    lineStart = lineStartOf(collectStream, offset);
  }
  if (lineStart < 0) return fail(0x600000F, offset, "failed to seek to restart offset in collect file");
  if (lineStart != offset) {
    QX_LOG(1, jobId, "Restart offset %lld is inside a line; resuming at the start of that line, %lld",
           static_cast<long long>(offset), static_cast<long long>(lineStart));
    offset = bkArgs.restartOffset = lineStart;
  }
  if (SeekInCollectFile(offset).IsError())
    return fail(0x600000F, offset, "failed to seek to restart offset in collect file");

  std::string line;
  const int read = GetLine(line);
  if (read < 0) return fail(0x6000010, offset, "failed to getline at restart offset in collect file");
  if (read == 0) {
    // The offset of a collect file whose last item was done before it was
    // reported done: the item loop finds its end and reports it done.
    QX_LOG(1, jobId, "Restart offset %lld is the end of collect file [%s]; no item is left in it",
           static_cast<long long>(offset), currCollectFile.c_str());
  } else if (unixCompanion != nullptr && unixCompanion->IsIndexV2Enabled() && line[0] == '#' && offset > 8 &&
             prepareForHLRestart(line) != 0) {
    backupState = 0;
    return 1;
  }
  // Back to the (possibly moved) offset, so the item loop reads that line again.
  if (SeekInCollectFile(bkArgs.restartOffset).IsError())
    return fail(0x600000F, bkArgs.restartOffset, "failed to seek to restart offset in collect file");

  if (reopen && !reopenFailuresFile(*this)) QX_LOG(-1, jobId, " failed to open subclient failures file");
  return 0;
}

int MerrowBase::prepareForHLRestart(const std::string& line) {
  const int64_t jobId = bkArgs.jobId;
  std::vector<std::string> wanted;
  parseHCollectLine(line, wanted);
  if (wanted.size() < 6) {
    QX_LOG(-1, jobId, "%s", line.c_str());
    return 1;
  }
  const int64_t oldOffset = bkArgs.restartOffset;
  SeekInCollectFile(0);

  // The first entry of the inode group is where the group starts again: every
  // member is then backed up in this attempt, none is skipped.
  bool header = true;
  for (;;) {
    const int64_t lineStart = GetCurrentCollectPosition();
    std::string entry;
    if (lineStart < 0 || GetLine(entry) != 1) break;
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> fields;
    parseHCollectLine(entry, fields);
    if (fields.size() < 6) {
      QX_LOG(-1, jobId, "%s", entry.c_str());
      continue;
    }
    if (fields[1] == wanted[1] && fields[2] == wanted[2] && fields[3] == wanted[3] && fields[4] == wanted[4]) {
      QX_LOG(1, jobId, "Offset in collect file %ld reset to %ld", static_cast<long>(oldOffset),
             static_cast<long>(lineStart));
      bkArgs.restartOffset = lineStart;
      return 0;
    }
  }
  jobEvent << static_cast<long long>(oldOffset);
  jobEvent.MajorEvent(0x6000010, 0, 0);
  QX_LOG(-1, jobId, "[%lld] failed to getline at restart offset in collect file", static_cast<long long>(jobId));
  return 1;
}
