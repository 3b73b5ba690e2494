// Early-stub collect lines: whether a migrated file can be recorded as a
// stub right away, must be backed up as data, or is left out of this pass,
// and the stub data of a file that is stubbed.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "MerrowFile.h"
#include "ItemPath.h"
#include "ResultLists.h"
#include "item_reader.h"
#include "qx/error.h"
#include "qx/fsread.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace {

// Fields of an early-stub line, counted from 0.
enum EarlyStubField {
  kScan1 = 0,
  kScan2 = 1,
  kScan3 = 2,
  kBackedUpSize = 3,
  kFileName = 4,
  kMetadataGUID = 6,
  kInode = 7,
  kScanTime = 8,
  kStatus = 9,
  // Doubles as the exact number of tokens a line must have; once that is checked, each index
  // above, up to kStatus = 9, can be used without a bounds test. Index 5 has no name because
  // nothing here reads it.
  kFieldCount = 10,
};

// Holds one %s for the whole line. Callers format it first and hand the result to the log as an
// argument, so a '%' in the line is printed as it stands.
const char kMalformed[] = "Collect line [%s] does not seem to be correct for early stub backup";

// Results-file line of a stub that is not made in this pass.
void stubbingSkipped(MerrowFile& file, const std::string& name, const std::string& reason) {
  // The name goes through EscapeListName, while the reason is written as given, between single
  // quotes.
  WriteResultsLine(file.mStoreResults, EscapeListName(name) + " Stubbing: stubbing skipped, reason='" + reason + "'");
}

// The reparse text the stub data carries.
std::string reparseText(const MerrowFile& file, const std::vector<std::string>& fields, std::string guid) {
  // Trailing carriage returns and tabs must go before the text is built, because the GUID is
  // preceded by its own length: "AB\r" becomes "AB" with length 2. A GUID made only of such
  // characters becomes empty, since npos maps to erasing from 0.
  const std::string::size_type end = guid.find_last_not_of("\r\t");
  guid.erase(end == std::string::npos ? 0 : end + 1);
  // The size placed here is the backed-up one from the line, not the size on disk. The number
  // after '|' is the current time, so two calls for the same line can give different text.
  return "1:" + std::to_string(file.GetHivemarkNumber()) + ":" + fields[kScan1] + ":" + fields[kScan2] + ":" +
         fields[kScan3] + ":2:" + std::to_string(guid.size()) + ":" + guid + ":" +
         std::to_string(file.GetAppTypeId()) + ":" + file.GetAppTypeGUID() + ":" + fields[kBackedUpSize] + "|" +
         std::to_string(static_cast<unsigned long>(time(nullptr)));
}

}  // namespace

// Returns 0 when stubData holds the finished stub, 1 when the file must be backed up as data, 2
// when it is left out of this pass, and -1 when the line is unusable or a never-backed-up file is
// gone. stubData is changed only for 0; fileName is set once the token count is right, so it is
// also valid for 1 and 2.
int MerrowFile::CheckEarlyStubCollectLine(const std::string& entry, std::string& fileName,
                                          std::vector<char>& stubData) {
  std::vector<std::string> fields;
  const size_t count = CWuString::Tokenize(entry, fields, '"', '"', '\\', ',', false);
  if (count != kFieldCount) {
    QX_LOG(-1, mJobId, "Collect line [%s] does not seem to be correct for early stub backup. Num Tokens [%zu]",
           entry.c_str(), count);
    return -1;
  }
  fileName = fields[kFileName];
  if (fileName.empty()) {
    QX_LOG(-1, mJobId, "%s : file name not found.", FXString::Format(kMalformed, entry.c_str()).c_str());
    return -1;
  }
  const std::string& status = fields[kStatus];
  struct stat st;
  if (status == "DO_NOT_STUB_FILE") {
    QX_LOG(3, mJobId,
           "File=[%s] appears in Early Stub Collect File, but the status says SKIP_STUBBING, due to DRBackup "
           "constraint on stubbing",
           fileName.c_str());
    return 2;
  }
  // Decided before the GUID, inode and scan time are required, so a line with this status may
  // leave them empty.
  if (status == "NEVER_BACKED_UP") {
    if (itemreader::lstat(*this, fileName.c_str(), &st) == 0) {
      QX_LOG(3, mJobId,
             "File=[%s] appears in Early Stub Collect File with status says NEVER_BACKED_UP, we'll backup this as DATA",
             fileName.c_str());
      return 1;
    }
    QX_LOG(3, mJobId,
           "File=[%s] appears in Early Stub Collect File with status says NEVER_BACKED_UP, but not present, skipping..",
           fileName.c_str());
    return -1;
  }

  const struct {
    EarlyStubField field;
    const char* missing;
  } required[] = {{kMetadataGUID, "meta data GUID"}, {kInode, "Inode"}, {kScanTime, "scan time"}};
  for (const auto& r : required) {
    if (fields[r.field].empty()) {
      QX_LOG(-1, mJobId, "%s : %s not found.", FXString::Format(kMalformed, entry.c_str()).c_str(), r.missing);
      return -1;
    }
  }

  const std::string reparse = reparseText(*this, fields, fields[kMetadataGUID]);
  const long scanTime = atol(fields[kScanTime].c_str());
  const long long backedUpSize = atoll(fields[kBackedUpSize].c_str());
  // An inode field of "-1" switches off the identity check below; time and size are still
  // compared.
  const bool checkInode = fields[kInode] != "-1";
  const uint64_t scanInode = checkInode ? my_atoull(fields[kInode].c_str()) : 0;

  if (itemreader::lstat(*this, fileName.c_str(), &st) != 0) {
    QX_LOG(-1, mJobId, "Stat failed on [%s] : %s.", fileName.c_str(), strerror(errno));
    stubbingSkipped(*this, fileName, "File not present on disk");
    return 2;
  }
  // Equal times pass: with a scan time of 1000, an mtime of 1000 goes on and 1001 returns 1. A
  // scan time without leading digits reads as 0, which sends a file with any later mtime to data
  // backup.
  if (scanTime < static_cast<long>(st.st_mtime)) {
    QX_LOG(-1, mJobId, "Current mtime [%ld] of file [%s] differs from backup mtime [%ld], will backup as DATA",
           static_cast<long>(st.st_mtime), fileName.c_str(), scanTime);
    return 1;
  }
  if (backedUpSize < static_cast<long long>(st.st_size)) {
    QX_LOG(-1, mJobId,
           "Current file size [%lld] of file [%s] differs from file size [%lld] in backup, will backup as DATA",
           static_cast<long long>(st.st_size), fileName.c_str(), backedUpSize);
    return 1;
  }
  // Comes after the time and size tests, so a replaced file that is also newer or larger is backed
  // up as data instead of being left out.
  if (checkInode && scanInode != static_cast<uint64_t>(st.st_ino)) {
    QX_LOG(-1, mJobId, "Current inode [%llu] of file [%s] differs from backup inode [%lld].",
           static_cast<unsigned long long>(st.st_ino), fileName.c_str(), static_cast<long long>(scanInode));
    stubbingSkipped(*this, fileName, "File changed (different inode) between scan and backup");
    return 2;
  }

  QX_LOG(3, mJobId, "Constructed reparse data [%s] for file [%s].", reparse.c_str(), fileName.c_str());
  // Starts zero-filled at full size and is handed over at that size, whatever non-negative result
  // the builder gives.
  std::vector<char> stub(QX_STUB_DATA_SIZE);
  try {
    // A builder that answers failure has built nothing: the file is not
    // stubbed with made-up stub data.
    const int built = kxhsm_meta2stub(reparse.c_str(), static_cast<long long>(st.st_size), stub.data(),
                                      static_cast<int>(stub.size()));
    if (built < 0) {
      const std::string reason = FXString::Format("Stub data could not be built (result %d)", built);
      QX_LOG(-1, mJobId, "%s for [%s]", reason.c_str(), fileName.c_str());
      stubbingSkipped(*this, fileName, reason);
      return 2;
    }
  } catch (const QxException& e) {
    QX_LOG(-1, mJobId, "%s", e.formatError());
    stubbingSkipped(*this, fileName, e.formatError());
    return 2;
  }
  // Swapped in only after the build succeeded, so the caller never sees a partly built stub.
  stubData.swap(stub);
  return 0;
}
