// The delete-after-backup list of object-store migration jobs: each worker
// writes one line per item it backed up; after the job the parent removes
// the listed items. The line form is shared by both sides
// (DeleteListLine.h).

#include "DeleteListLine.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "plfsBackupArgs.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/strings.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

void appendEscape(std::string& out, unsigned char byte) {
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a reader drops from the end of a line.
bool isTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string encodeDeleteListLine(const std::string& path, bool folder) {
  // Everything from here on is at the end of the path: blanks there would
  // be dropped by the reader, so they are escaped too.
  size_t trailing = path.size();
  while (trailing > 0 && isTrailingBlank(path[trailing - 1])) --trailing;
  std::string line;
  line.reserve(path.size() + 8);
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool lastSlashOfFile = !folder && c == '/' && i + 1 == path.size() && i > 0;
    if (c == '%' || c == '\n' || c == '\r' || c == '\t' || (i >= trailing && c == ' ') || lastSlashOfFile)
      appendEscape(line, static_cast<unsigned char>(c));
    else
      line += c;
  }
  if (folder) line += '/';
  return line;
}

bool decodeDeleteListLine(const std::string& line, std::string& path, bool& folder) {
  path.clear();
  folder = false;
  size_t end = line.size();
  while (end > 0 && isTrailingBlank(line[end - 1])) --end;
  if (end == 0) return false;
  std::string decoded;
  decoded.reserve(end);
  for (size_t i = 0; i < end; ++i) {
    if (line[i] == '%' && i + 2 < end) {
      const int high = hexValue(line[i + 1]);
      const int low = hexValue(line[i + 2]);
      if (high >= 0 && low >= 0) {
        const char byte = static_cast<char>(high * 16 + low);
        if (byte == '\0') return false;
        decoded += byte;
        i += 2;
        continue;
      }
    }
    decoded += line[i];
  }
  // Only a '/' written as such marks a folder; an escaped one is part of
  // the name. The root folder's line is "//".
  if (line[end - 1] == '/' && decoded.size() > 1) {
    folder = true;
    decoded.pop_back();
  }
  path = decoded;
  return true;
}

CWuError MerrowFile::OpenFilesToDeleteAfterBackupFile(const std::string& directory) {
  const int64_t jobId = (mPrivate != nullptr && mPrivate->mBkpArgs != nullptr) ? mPrivate->mBkpArgs->jobId : 0;
  std::string path = directory;
  FXPath::Append(path, FXString::Format("DeleteTheseFiles_%d_%d.qxf", static_cast<int>(static_cast<uint32_t>(jobId)),
                                        static_cast<int>(getpid())));
  FILE* file = std::fopen(path.c_str(), "w+");
  if (file == nullptr) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno, "open(%s) failed", path.c_str());
  if (mPrivate == nullptr) {
    std::fclose(file);
    return FXErrorUtil::ErrorInt(QX_CODE_LOCATION, 1, "merrowFilePrivate member is not set");
  }
  if (mPrivate->mDeleteListFile != nullptr) std::fclose(mPrivate->mDeleteListFile);
  mPrivate->mDeleteListFile = file;
  QX_LOG(0, mJobId, "File collection file to delete opened at %s", path.c_str());
  return CWuError::Success();
}

void MerrowFile::CloseFilesToDeleteAfterBackupFile() {
  if (mPrivate == nullptr || mPrivate->mDeleteListFile == nullptr) return;
  std::fclose(mPrivate->mDeleteListFile);
  mPrivate->mDeleteListFile = nullptr;
}

int MerrowFile::AddToFilesToDeleteAfterBackup(const std::string& path, bool folder) {
  if (mPrivate == nullptr || mPrivate->mDeleteListFile == nullptr) return -1;
  const std::string line = encodeDeleteListLine(path, folder) + "\n";
  // Flushed at once: the parent reads the lists after this process ended,
  // and an item whose line was lost would stay on the disk.
  if (std::fputs(line.c_str(), mPrivate->mDeleteListFile) < 0 || std::fflush(mPrivate->mDeleteListFile) != 0)
    return -1;
  return 0;
}
