#pragma once
// The one gate every record of a job passes on its way to a file.
//
// A process that may stop speaking for its job while it runs (a worker
// whose parent is gone: the job may have been run again, and completed,
// since) sets a gate. Once the gate answers false, no record of the process
// reaches a file: the platform's writers drop what they are given and answer
// as if it were written, without a word, and make, cut or grow no file.
// They are the record appends (qx::appendParts and what is built on it: the
// journal, the index, the hard-link table), the framed files of the archive
// (qx::FrameAppender), whole-file replacements (qx::replaceFile: job state,
// the archive catalog, restart state), the job's result files (ResultFile,
// StoreResults) and the streams fopen_utf opens for writing. The same holds
// for every other change the platform makes to a file or a name for the
// process (qx/files.h): the opens that would make, cut or write a file
// (open_utf, openat_utf, openOwnFile, CWuFile) give a descriptor of no
// file, which reads nothing and drops every write; the removals (unlink_utf,
// unlinkat_utf, rmdir_utf, FXFile::RemoveFile and RemoveFolder,
// CWuFile::Delete), renames and moves (rename_utf, CWuUTFOSAPI::rename,
// FXFile::QXMoveFileEx), copies (FXFile::QXCopyFile, CWuFile::Copy), folders
// made (mkdir_utf, FXFile::CreateFoldersIteratively, CWuDirectory::Create),
// pipes made (mkfifo_utf), owners and modes set (chown_utf, lchown_utf,
// chmod_utf) and sizes set (truncate_utf) change nothing and answer
// success. The times an item is given back once it was read (utime_utf)
// are no record of the job and are always set. Only what
// hands out a new name or number (a raw results file, an archive or stream
// id) fails instead. The process goes on until it finds out by itself that
// it no longer speaks for the job, and says so there. The log is no record
// of the job: it is always written.
//
// The engine changes files only through these calls: a raw call that
// changes a file does not compile in it (include/banned_calls.h).
//
// The one record that passes a closed gate is the mark a process leaves on
// its own archive file when it ends it invalid (QXArchive, under a
// WritePass); the records it held back for that file are dropped.

#include <string>

namespace qx {

// Whether this process may still write its job's records. Asked just
// before each write, so it must be cheap; once it answered false it must
// keep answering so.
typedef bool (*WriteGate)();

// Sets the gate of this process; null (the default) lifts it.
void setWriteGate(WriteGate gate);

enum class WriteVerdict {
  kWrite,  // no gate, or the gate lets the process write
  kPass,   // the gate is closed, but a WritePass of this thread names the file
  kDrop,   // the gate is closed: the record is dropped
};

// What becomes of a record for the file at `path` now (asks the gate once).
// "" names no file: only the gate answers.
WriteVerdict writeVerdict(const std::string& path = std::string());
// writeVerdict(path) != kDrop.
bool writeAllowed(const std::string& path = std::string());

// While it lives, a record this thread writes to the file at `path` passes
// a closed gate; records held back for the file with it do not.
class WritePass {
 public:
  explicit WritePass(const std::string& path);
  ~WritePass();
  WritePass(const WritePass&) = delete;
  WritePass& operator=(const WritePass&) = delete;

 private:
  std::string m_path;
  const std::string* m_outer;
};

}  // namespace qx
