// Collect-line reading of the per-file backup object: the readers hand the
// object's own state (raw-device mark, SILO batch and markers, the current
// stat record) to the shared routines of CollectLine.h, and its name
// buffer, long-path test and snapshot path conversion to those of
// ItemPath.h.

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "CollectLine.h"
#include "ItemPath.h"
#include "MerrowFile.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "qx/read_stream.h"

// The four GetLine overloads differ in where the text comes from. Each ends in ReadCollectLine
// with the same mRawDevice member, so one raw-device mark serves the object whichever source is
// read.
int MerrowFile::GetLine(qx::ReadStream& collect, std::string& line) {
  return ReadCollectLine(collect, line, mRawDevice);
}

int MerrowFile::GetLine(FILE* file, char* buffer, int size) { return ReadCollectLine(file, buffer, size, mRawDevice); }

int MerrowFile::GetLine(FILE* file, char* buffer) { return GetLine(file, buffer, -1); }

int MerrowFile::GetLine(boost::shared_ptr<CCollectFileReader> reader, std::string& line) {
  return ReadCollectLine(reader.get(), line, mRawDevice);
}

// A job that is not a SILO job gets 1 at once with `line` untouched, and 1 is also the result on
// which the offset is stored. Test mSiloJob before the call, as ItemOpener::readLine does.
int MerrowFile::SiloGetLine(qx::ReadStream& collect, std::string& line) {
  if (!mSiloJob) return 1;
  int64_t offset = static_cast<int64_t>(fileHeader.h_offset);
  const int result = ReadSiloCollectLine(collect, line, mSiloPaths, mCurrSiloPath, mNextSiloPath, mStarFlags, offset);
  // The offset is stored back only on 1, so after another result the header keeps the offset it
  // had before the call.
  if (result == 1) fileHeader.h_offset = static_cast<uint64_t>(offset);
  return result;
}

int MerrowFile::RemoveStartCharactersFromCollectLine(qx::ReadStream& collect, std::string&, bool* pipe) {
  return ReadSiloMarkers(collect, mStarFlags, pipe);
}

int MerrowFile::ParseSILOPath(char* text, SiloPathStruct& record) { return ParseSiloLine(text, record); }

int MerrowFile::ProcessCollectEntry(std::string& entry) {
  mode_t mode = _statResults.st_mode;
  const int kind = ClassifyCollectEntry(entry, mode);
  _statResults.st_mode = mode;
  return kind;
}

char* MerrowFile::escapeFileName(const char* name) {
  return CopyIntoNameBuffer(name, mNameBuffer, mNameBufferSize);
}

// The directory bit comes from the current stat record, so _statResults must already describe the
// item named in _mapped_name.
bool MerrowFile::IsLongPath() { return IsLongItemPath(_mapped_name, S_ISDIR(_statResults.st_mode)); }

void MerrowFile::ConvertToHosPath(std::string& path) { ConvertToHostPath(path, mContentMapper, getUseNativeSnap()); }

int MerrowFile::PopulateSILOParentHeader() {
  QX_LOG(0, mJobId, "Populating header for path %s", mCurrSiloPath.volumePath.c_str());
  const time_t now = time(nullptr);
  _statResults.st_mtime = now;
  _statResults.st_ctime = now;
  // Octal 040700 is a directory with read, write and search for its owner alone. The record is
  // made up here, not read with stat.
  _statResults.st_mode = 040700;
  _statResults.st_nlink = 1;
  return PopulateHeader(nullptr, nullptr);
}

int MerrowFile::HandleSILOParentPath() {
  // The header, send and end-of-file steps go in as callbacks. ItemOpener::regularEntry takes a
  // result of 1 as success and fails the phase on any other.
  return SendSiloVolumePathHeader(
      mCurrSiloPath.volumePath, _statResults, [this]() { return PopulateHeader(nullptr, nullptr); },
      [this]() { return SendHeader(nullptr); }, [this]() { return SendEndOfFileMessage(1); });
}
