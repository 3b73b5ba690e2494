// The delete-after-backup list of object-store migration jobs: each worker
// writes one line per item it backed up; after the job the parent removes
// the listed items. The line form is shared by both sides
// (DeleteListLine.h).

#include "DeleteListLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "CFileReader.h"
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

// The last field of the line of a recent item (BackedUpItem::recent).
const char kRecentWord[] = "recent";

// Characters a reader drops from the end of a line.
bool isTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letters of the kinds of item a line's state names.
const struct {
  mode_t kind;
  char letter;
} kKinds[] = {{S_IFREG, 'f'}, {S_IFLNK, 'l'}, {S_IFIFO, 'p'}, {S_IFSOCK, 's'}, {S_IFCHR, 'c'}, {S_IFBLK, 'b'}};

char kindLetter(mode_t kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.letter;
  return '?';
}

bool kindOfLetter(const std::string& text, mode_t& kind) {
  for (const auto& k : kKinds) {
    if (text.size() == 1 && text[0] == k.letter) {
      kind = k.kind;
      return true;
    }
  }
  return false;
}

// A decimal number made of digits only (and a leading '-' when `sign`),
// that fits its type.
template <typename T>
bool wholeNumber(const std::string& text, bool sign, T& value) {
  const size_t first = (sign && !text.empty() && text[0] == '-') ? 1 : 0;
  if (text.size() == first || text.size() > 20 || text.find_first_not_of("0123456789", first) != std::string::npos)
    return false;
  errno = 0;
  if (sign)
    value = static_cast<T>(std::strtoll(text.c_str(), nullptr, 10));
  else
    value = static_cast<T>(std::strtoull(text.c_str(), nullptr, 10));
  return errno == 0;
}

// "<seconds>.<nanoseconds>" with nine digits of nanoseconds.
bool timeOf(const std::string& text, struct timespec& time) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos || text.size() - dot - 1 != 9) return false;
  int64_t seconds = 0, nanoseconds = 0;
  if (!wholeNumber(text.substr(0, dot), true, seconds) || !wholeNumber(text.substr(dot + 1), false, nanoseconds))
    return false;
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = static_cast<long>(nanoseconds);
  return true;
}

std::string timeText(const struct timespec& time) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(time.tv_sec), static_cast<long>(time.tv_nsec));
  return text;
}

// The blank-separated fields of what follows a line's path.
std::vector<std::string> fieldsOf(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t blank = text.find(' ', start);
    fields.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return fields;
}

// The item's state: the first five fields.
bool stateOf(const std::vector<std::string>& fields, BackedUpItem& state) {
  return fields.size() >= 5 && kindOfLetter(fields[0], state.kind) && wholeNumber(fields[1], false, state.inode) &&
         wholeNumber(fields[2], true, state.size) && state.size >= 0 && timeOf(fields[3], state.mtime) &&
         timeOf(fields[4], state.ctime);
}

// The words of those whose walk reached the folder: a user and a member of
// a group, each followed by the number, and any user.
const char kUserWord[] = "user";
const char kGroupWord[] = "group";
const char kAnyoneWord[] = "anyone";

// A user's or group's number as the writer writes it.
bool idOf(const std::string& text, uint32_t& id) {
  return wholeNumber(text, false, id) && std::to_string(id) == text && id != static_cast<uint32_t>(-1);
}

// The folder that held the item: the fields from `first` on, its device and
// inode, then whose walk reached it.
bool holderOf(const std::vector<std::string>& fields, size_t first, ItemFolder& holder) {
  holder.walkers.clear();
  if (fields.size() < first + 2) return false;
  if (!wholeNumber(fields[first], false, holder.device) || !wholeNumber(fields[first + 1], false, holder.inode))
    return false;
  for (size_t i = first + 2; i < fields.size(); ++i) {
    useraccess::Principal who = useraccess::Principal::anyone();
    if (fields[i] == kUserWord || fields[i] == kGroupWord) {
      who.kind = fields[i] == kUserWord ? useraccess::Principal::kUser : useraccess::Principal::kGroupMember;
      if (++i == fields.size() || !idOf(fields[i], who.id)) return false;
    } else if (fields[i] != kAnyoneWord) {
      return false;
    }
    useraccess::addPrincipal(holder.walkers, who);
  }
  return true;
}

std::string holderText(const ItemFolder& holder) {
  std::string text = std::to_string(holder.device) + ' ' + std::to_string(holder.inode);
  for (const useraccess::Principal& who : holder.walkers) {
    if (who.kind == useraccess::Principal::kAnyone)
      text += std::string(" ") + kAnyoneWord;
    else if (!who.none())
      text += std::string(" ") + (who.kind == useraccess::Principal::kUser ? kUserWord : kGroupWord) + ' ' +
              std::to_string(who.id);
  }
  return text;
}

}  // namespace

BackedUpItem BackedUpItem::of(const struct stat& st) {
  BackedUpItem item;
  item.kind = st.st_mode & S_IFMT;
  item.inode = static_cast<uint64_t>(st.st_ino);
  item.size = static_cast<int64_t>(st.st_size);
  item.mtime = st.st_mtim;
  item.ctime = st.st_ctim;
  return item;
}

bool BackedUpItem::matches(const struct stat& now) const {
  return !recent && (now.st_mode & S_IFMT) == kind && static_cast<uint64_t>(now.st_ino) == inode &&
         static_cast<int64_t>(now.st_size) == size && now.st_mtim.tv_sec == mtime.tv_sec &&
         now.st_mtim.tv_nsec == mtime.tv_nsec && now.st_ctim.tv_sec == ctime.tv_sec &&
         now.st_ctim.tv_nsec == ctime.tv_nsec;
}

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

std::string encodeDeleteListLine(const std::string& path, const BackedUpItem& state, const ItemFolder* holder) {
  std::string line = encodeDeleteListLine(path, false);
  const char kind = kindLetter(state.kind);
  if (kind == '?') return line;
  line += '\t';
  line += kind;
  line += ' ' + std::to_string(state.inode) + ' ' + std::to_string(state.size) + ' ' + timeText(state.mtime) + ' ' +
          timeText(state.ctime);
  if (holder != nullptr) line += ' ' + holderText(*holder);
  if (state.recent) line += std::string(" ") + kRecentWord;
  return line;
}

std::string encodeDeleteListLine(const std::string& path, const ItemFolder& holder) {
  return encodeDeleteListLine(path, true) + '\t' + holderText(holder);
}

bool decodeDeleteListLine(const std::string& line, DeleteListEntry& entry) {
  entry = DeleteListEntry();
  size_t end = line.size();
  while (end > 0 && isTrailingBlank(line[end - 1])) --end;
  if (end == 0) return false;
  // A raw tab ends the path: what the backup saw of the item follows.
  const size_t tab = line.find('\t');
  std::vector<std::string> fields;
  if (tab < end) {
    fields = fieldsOf(line.substr(tab + 1, end - tab - 1));
    end = tab;
    if (end == 0) return false;
  }
  std::string decoded;
  decoded.reserve(end);
  for (size_t i = 0; i < end; ++i) {
    if (line[i] == '%' && i + 2 < end) {
      const int high = hexValue(line[i + 1]);
      const int low = hexValue(line[i + 2]);
      if (high >= 0 && low >= 0) {
        const char byte = static_cast<char>(high * 16 + low);
        if (byte == '\0') {
          entry = DeleteListEntry();
          return false;
        }
        decoded += byte;
        i += 2;
        continue;
      }
    }
    decoded += line[i];
  }
  // Only a '/' written as such marks a folder; an escaped one is part of
  // the name. The root folder's line is "//". A folder has no state, only
  // the folder that held it; an item other than a folder has its state,
  // and may have its folder after it. Anything else is read as nothing.
  if (line[end - 1] == '/' && decoded.size() > 1) {
    entry.folder = true;
    decoded.pop_back();
    entry.hasHolder = holderOf(fields, 0, entry.holder);
  } else {
    const bool recent = fields.size() > 5 && fields.back() == kRecentWord;
    if (recent) fields.pop_back();
    entry.hasState = stateOf(fields, entry.state) && (fields.size() == 5 || holderOf(fields, 5, entry.holder));
    entry.hasHolder = entry.hasState && fields.size() > 5;
    entry.state.recent = entry.hasState && recent;
  }
  entry.path = decoded;
  return true;
}

ItemFolder ItemFolder::of(const struct stat& st) {
  ItemFolder folder;
  folder.device = static_cast<uint64_t>(st.st_dev);
  folder.inode = static_cast<uint64_t>(st.st_ino);
  return folder;
}

bool ItemFolder::matches(const struct stat& now) const {
  return S_ISDIR(now.st_mode) && static_cast<uint64_t>(now.st_dev) == device &&
         static_cast<uint64_t>(now.st_ino) == inode;
}

bool listedPathParts(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  const bool dots = std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p == "." || p == ".."; });
  return !path.empty() && path[0] == '/' && !parts.empty() && !dots;
}

int openItemFolder(const std::string& path, std::string& leaf) {
  std::vector<std::string> parts;
  if (!listedPathParts(path, parts)) {
    errno = EINVAL;
    return -1;
  }
  std::string folder;
  for (size_t i = 0; i + 1 < parts.size(); ++i) folder += "/" + parts[i];
  if (folder.empty()) folder = "/";
  const int fd = open_utf(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) leaf = parts.back();
  return fd;
}

bool decodeDeleteListLine(const std::string& line, std::string& path, bool& folder) {
  DeleteListEntry entry;
  const bool read = decodeDeleteListLine(line, entry);
  path = entry.path;
  folder = entry.folder;
  return read;
}

CWuError MerrowFile::OpenFilesToDeleteAfterBackupFile(const std::string& directory) {
  const int64_t jobId = (mPrivate != nullptr && mPrivate->mBkpArgs != nullptr) ? mPrivate->mBkpArgs->jobId : 0;
  std::string path = directory;
  FXPath::Append(path, FXString::Format("DeleteTheseFiles_%d_%d.qxf", static_cast<int>(static_cast<uint32_t>(jobId)),
                                        static_cast<int>(getpid())));
  FILE* file = fopen_utf(path.c_str(), "w+");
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

namespace {

// What the item listed at `path` was when it was backed up: its stat when
// it was opened, with the times the reader's last look at it found (from
// the descriptor that read it, the change time as the put-back of its
// access time left it: a write after that look shows in the modification
// time, one after the put-back in both), provided that look found the same
// item of the same size. An item that changed while it was read is listed
// as it was opened: the archive may hold some of its bytes from before the
// change and some from after, and the item, no longer what was opened,
// stays at the deletion. So does a recent one (BackedUpItem::recent), whose
// times cannot tell it from a rewrite right after its read.
BackedUpItem backedUpState(const MerrowFile& file, const std::string& path) {
  BackedUpItem state = BackedUpItem::of(file._statResults);
  if (state.kind != S_IFREG || !file.mFileReader) return state;
  const CFileReader& reader = *file.mFileReader;
  if (reader.changedWhileRead()) {
    QX_LOG(1, file.mJobId, "[%s] changed while it was read: listed as it was opened", path.c_str());
    return state;
  }
  if (reader.recentlyChanged()) {
    QX_LOG(1, file.mJobId, "[%s] changed within its time stamps' resolution before its read: listed to stay",
           path.c_str());
    state.recent = true;
    return state;
  }
  struct stat seen;
  if (reader.lastLook(seen) && seen.st_dev == file._statResults.st_dev && seen.st_ino == file._statResults.st_ino &&
      static_cast<int64_t>(seen.st_size) == state.size) {
    state.mtime = seen.st_mtim;
    state.ctime = seen.st_ctim;
  }
  return state;
}

// The folder that holds `path` now, when it holds the very item the backup
// opened (`opened`, the item's stat then): the folder the deletion must find
// again.
bool folderHolding(const std::string& path, const struct stat& opened, ItemFolder& holder) {
  std::string leaf;
  const int folder = openItemFolder(path, leaf);
  if (folder < 0) return false;
  struct stat folderNow, itemNow;
  const bool held = ::fstat(folder, &folderNow) == 0 &&
                    fstatat_utf(folder, leaf.c_str(), &itemNow, AT_SYMLINK_NOFOLLOW) == 0 &&
                    itemNow.st_dev == opened.st_dev && itemNow.st_ino == opened.st_ino;
  ::close(folder);
  if (held) holder = ItemFolder::of(folderNow);
  return held;
}

// The folder that holds `path` as above, with whose walk the backup reached
// it: a folder reached through a link another user could have put in place
// carries those it was judged for, and one whose walk cannot be told now is
// not given (the item is then reached for deletion only without following a
// link).
bool walkedFolderHolding(MerrowFile& file, const std::string& path, ItemFolder& holder) {
  useraccess::Principals walkers;
  if (file.mFileReader && file.mFileReader->walkersOf(path.c_str(), walkers) != 0) {
    QX_LOG(1, file.mJobId, "[%s]: the folders that lead to it cannot be told again (%s); listed without its folder",
           path.c_str(), strerror(errno));
    return false;
  }
  if (!folderHolding(path, file._statResults, holder)) return false;
  holder.walkers = std::move(walkers);
  return true;
}

}  // namespace

int MerrowFile::AddToFilesToDeleteAfterBackup(const std::string& path, bool folder) {
  if (mPrivate == nullptr || mPrivate->mDeleteListFile == nullptr) return -1;
  ItemFolder holder;
  std::string line;
  if (folder) {
    const bool held = S_ISDIR(_statResults.st_mode) && walkedFolderHolding(*this, path, holder);
    line = held ? encodeDeleteListLine(path, holder) : encodeDeleteListLine(path, true);
  } else {
    const BackedUpItem state = backedUpState(*this, path);
    const bool held = state.kind != 0 && walkedFolderHolding(*this, path, holder);
    line = encodeDeleteListLine(path, state, held ? &holder : nullptr);
  }
  line += "\n";
  // Flushed at once: the parent reads the lists after this process ended,
  // and an item whose line was lost would stay on the disk.
  if (std::fputs(line.c_str(), mPrivate->mDeleteListFile) < 0 || std::fflush(mPrivate->mDeleteListFile) != 0)
    return -1;
  return 0;
}
