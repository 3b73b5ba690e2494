// The collect-file splitter: per-mount-point collect files, their pieces of
// about equal size, and the map of what was made from each.

#include "jobdriver/CCollectFileSplitter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qx/files.h"

namespace {

// Carried by every error built with ErrorWin32 in this splitter; failures to open or read a
// collect file carry errno instead.
constexpr int kSplitFailed = 774;
constexpr const char* kMapName = "diskColMap.txt";

// Closes the file on every early return. The result of fclose is lost here, so files written to go
// through finish() on the success path.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads the next line without its line feed. False at the end of the file or
// on a read error (ferror). A last line without a line feed is taken too:
// passed over, its item would be in no per-mount collect file, never backed
// up, while the split answers success.
bool readLine(FILE* in, std::string& line) {
  // getline allocates this buffer and may do so even when it fails, so both paths free it. On
  // failure the caller's line keeps its previous text, which splitBasedOnMountPoints relies on
  // after its loop.
  char* buffer = nullptr;
  size_t capacity = 0;
  const ssize_t length = ::getline(&buffer, &capacity, in);
  if (length < 0) {
    free(buffer);
    return false;
  }
  line.assign(buffer, static_cast<size_t>(length));
  free(buffer);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

// Closes a file written to; false when a write or the close failed.
bool finish(File& file) {
  // Ownership is released first, so the deleter cannot close the same file again.
  FILE* f = file.release();
  if (f == nullptr) return true;
  // The error flag has to be read before fclose, which ends the stream. fclose also flushes
  // buffered text, so a full disk may show up only in its result.
  const bool written = ferror(f) == 0;
  return fclose(f) == 0 && written;
}

bool exists(const std::string& path) { return !FXPath::DoesPathExist(path).IsError(); }

// "<path> <size>": the text up to the last blank and the whole number
// after it. False when the line has no such form.
bool parseSizedLine(const std::string& line, std::string& path, long long& size) {
  // Searching from the end keeps blanks that belong to the path: "/data/my file 120" gives
  // "/data/my file" and 120.
  const size_t blank = line.rfind(' ');
  if (blank == std::string::npos || blank + 1 == line.size()) return false;
  const char* number = line.c_str() + blank + 1;
  char* end = nullptr;
  // strtoll reports an out-of-range number only through errno, so errno is zeroed beforehand. The
  // end check refuses trailing text such as "12a".
  errno = 0;
  size = strtoll(number, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  path = line.substr(0, blank);
  return true;
}

CWuError failed(const FXCodeLocation& location, const char* format, const std::string& a, const std::string& b) {
  return FXErrorUtil::ErrorWin32(location, kSplitFailed, format, a.c_str(), b.c_str());
}

}  // namespace

// The mount table is read once here, so a file system mounted later is not seen by the split.
CCollectFileSplitter::CCollectFileSplitter(EvEvent& jobEvent) : event(jobEvent), fileCount(0) {
  QxMntTab::getAll(mountList);
}

// With directory "/job", prefix "col" and extension "tmp", number 3 becomes "/job/col_3.tmp"; an
// empty extension adds no dot.
std::string CCollectFileSplitter::fileName(int32_t n, const std::string& ext) const {
  std::string name = collectDir;
  if (name.empty() || name.back() != '/') name += '/';
  name += prefix + "_" + std::to_string(n);
  if (!ext.empty()) name += "." + ext;
  return name;
}

// First of two passes: it sorts the input's items into one file per mount point and fills
// mntDetails, collectMap and fileCount. splitEachMountCollectFile works from these, so it must run
// afterwards. A single bad item fails the whole split.
CWuError CCollectFileSplitter::splitBasedOnMountPoints(char* collectFile, char* dir, char* prefixText,
                                                       char* extensionText) {
  static const char tag[] = "CCollectFileSplitter::splitBasedOnMountPoints";
  const std::string input = collectFile != nullptr ? collectFile : "";
  const std::string ext = extensionText != nullptr ? extensionText : "";
  collectDir = dir != nullptr ? dir : "";
  prefix = prefixText != nullptr ? prefixText : "";
  if (!ext.empty()) extension = ext;
  fileCount = 0;

  if (!exists(input))
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOENT, "Collect File %s does not exist.", input.c_str());
  event.DebugLvl(tag, 4, "Collect file path %s is valid, proceeding with read.", input.c_str());
  File in(fopen_utf(input.c_str(), "r"));
  if (!in) {
    // errno is saved at once, since later calls may change it before the error is built.
    const int error = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, error, "Failed to open collect file %s", input.c_str());
  }

  // The per-mount files stay open for the whole pass, by file name.
  std::map<std::string, File> outputs;
  bool anyLine = false;
  std::string line;
  while (readLine(in.get(), line)) {
    // A blank line is an error, not an end: the loop stops with line empty, and the check after
    // the loop turns that into a failure.
    if (line.empty()) break;
    anyLine = true;
    event.DebugLvl(tag, 12, "Read %s from collect file %s", line.c_str(), input.c_str());
    if (!exists(line))
      return failed(QX_CODE_LOCATION, "Line %s read from file %s is not valid path.", line, input);
    const QxMntTab::Entry* mount = QxMntTab::find(mountList, line);
    if (mount == nullptr)
      return failed(QX_CODE_LOCATION, "Cannot determine the mountPath for the Line %s read from file %s .", line, input);
    event.DebugLvl(tag, 12, "File %s belongs to device %s Mount Point %s ", input.c_str(), mount->device.c_str(),
                   mount->mountPoint.c_str());
    struct stat st;
    if (::stat(line.c_str(), &st) != 0) {
      const int error = errno;
      return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kSplitFailed, "Line %s stat from file %s failed errno=%d",
                                     line.c_str(), input.c_str(), error);
    }
    // Device nodes count as 0 bytes towards the balance. A directory counts only its own st_size,
    // not its contents.
    const long long size = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) ? 0 : static_cast<long long>(st.st_size);

    MntDetail_t* detail = nullptr;
    for (MntDetail_t& d : mntDetails)
      if (d.mountPoint == mount->mountPoint) detail = &d;
    const char* mode = "a";
    if (detail != nullptr) {
      detail->totalSize += size;
    } else {
      ++fileCount;
      mntDetails.push_back(MntDetail_t{mount->mountPoint, mount->device, size, fileName(fileCount, ext), fileCount});
      detail = &mntDetails.back();
      // Until it is split, a mount point's file maps to its own number alone;
      // splitEachMountCollectFile replaces this list.
      collectMap[detail->collectFile] = {fileCount};
      mode = "w";
    }
    // The lookup creates an empty holder for a new file name, so each file is opened once per pass
    // and later lines reuse the handle.
    File& out = outputs[detail->collectFile];
    if (!out) out.reset(fopen_utf(detail->collectFile.c_str(), mode));
    // The size is written beside the path so that the second pass can balance pieces without
    // another stat.
    if (!out || fprintf(out.get(), "%s %lld\n", line.c_str(), size) < 0)
      return failed(QX_CODE_LOCATION, "Line %s Could not be appended to the File %s.", line, detail->collectFile);
  }
  if (ferror(in.get())) {
    const int error = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, error, "Failed to read collect file %s", input.c_str());
  }
  // At a normal end of file, line still holds the last item read, so it is empty only after a
  // blank line. An input with no lines is caught by anyLine.
  if (!anyLine || line.empty())
    return failed(QX_CODE_LOCATION, "Nothing could be read from collect file %s", input, "");
  // Closed explicitly because buffered lines may fail to reach the disk only now, and the deleter
  // would hide that.
  for (auto& output : outputs)
    if (!finish(output.second))
      return failed(QX_CODE_LOCATION, "Line %s Could not be appended to the File %s.", line, output.first);
  return CWuError::Success();
}

CWuError CCollectFileSplitter::splitEachMountCollectFile(int pieces) {
  // splitOne divides by this count, so zero must be refused here.
  if (pieces < 1)
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kSplitFailed, "Cannot split collect files into %d pieces",
                                   pieces);
  for (const MntDetail_t& detail : mntDetails) {
    std::list<int32_t> numbers;
    CWuError error = splitOne(detail, pieces, numbers);
    if (error.IsError()) return error;
    collectMap[detail.collectFile] = numbers;
  }
  // Written only after every mount point has been split; an earlier failure returns without
  // touching the map.
  return writeMap();
}

CWuError CCollectFileSplitter::splitOne(const MntDetail_t& detail, int pieces, std::list<int32_t>& numbers) {
  static const char tag[] = "CCollectFileSplitter::splitEachMountCollectFile";
  // Integer division: 100 bytes in 3 pieces gives a target of 33. With fewer bytes than pieces the
  // target is 0, and a new piece starts as soon as the current one holds any bytes.
  const long long target = detail.totalSize / pieces;
  const std::string kept = detail.collectFile + ".b4split";
  unlink_utf(kept.c_str());
  // The first piece reuses the per-mount file's name, and opening that with "w" would empty the
  // input, so the input is moved aside first. The ".b4split" copy stays afterwards.
  if (rename_utf(detail.collectFile.c_str(), kept.c_str()) != 0) {
    const int error = errno;
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kSplitFailed, "Failed to rename the file %s to file %s errno=%d",
                                   detail.collectFile.c_str(), kept.c_str(), error);
  }
  File in(fopen_utf(kept.c_str(), "r"));
  if (!in) {
    const int error = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, error, "Failed to open collect file %s", kept.c_str());
  }
  std::string current = detail.collectFile;
  File out(fopen_utf(current.c_str(), "w"));
  if (!out) return failed(QX_CODE_LOCATION, "Line %s Could not be appended to the File %s.", "", current);
  event.DebugLvl(tag, 12, "Created collect file %s", current.c_str());
  // The first piece keeps the mount point's number; further pieces take new numbers from
  // fileCount, which runs on across mount points so that names do not collide.
  numbers = {detail.collectNum};

  long long accumulated = 0;
  int piece = 1;
  bool lastPiece = pieces == 1;
  std::string line, path;
  while (readLine(in.get(), line)) {
    if (line.empty()) return failed(QX_CODE_LOCATION, "Nothing could be read from collect file %s", kept, "");
    event.DebugLvl(tag, 12, "Read %s from collect file %s", line.c_str(), kept.c_str());
    long long size = 0;
    if (!parseSizedLine(line, path, size))
      return failed(QX_CODE_LOCATION, "Line %s read from file %s has no size.", line, kept);
    // Paths are checked again, so an item removed since the first pass fails the split.
    if (!exists(path)) return failed(QX_CODE_LOCATION, "File %s read from file %s is not a valid path.", path, kept);
    // A piece is closed before the item that would bring it to the target. With sizes 30, 30, 40
    // and two pieces the target is 50: the second item would make 60, so it opens piece 2, which
    // also takes the third. The pieces hold 30 and 70. The nonzero test keeps an oversized first
    // item from leaving an empty piece behind.
    if (!lastPiece && accumulated != 0 && accumulated + size >= target) {
      if (!finish(out)) return failed(QX_CODE_LOCATION, "Line %s Could not be appended to the File %s.", path, current);
      ++piece;
      // The last piece takes everything left, so the requested count is never exceeded. Fewer
      // pieces may result when there are few items.
      lastPiece = piece == pieces;
      accumulated = 0;
      ++fileCount;
      current = fileName(fileCount, extension);
      out.reset(fopen_utf(current.c_str(), "w"));
      if (!out) return failed(QX_CODE_LOCATION, "Line %s Could not be appended to the File %s.", path, current);
      event.DebugLvl(tag, 4, "Created collect file %s", current.c_str());
      numbers.push_back(fileCount);
    }
    // Only the path goes into a piece; the size was needed just for balancing.
    if (fprintf(out.get(), "%s\n", path.c_str()) < 0)
      return failed(QX_CODE_LOCATION, "Line %s Could not be appended to the File %s.", path, current);
    accumulated += size;
  }
  if (ferror(in.get())) {
    const int error = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, error, "Failed to read collect file %s", kept.c_str());
  }
  if (!finish(out)) return failed(QX_CODE_LOCATION, "Line %s Could not be appended to the File %s.", path, current);
  return CWuError::Success();
}

// Writes one line per mount point's collect file, followed by the numbers of its pieces:
// "/job/col_1.tmp 1,3,4".
CWuError CCollectFileSplitter::writeMap() {
  std::string mapPath = collectDir;
  if (mapPath.empty() || mapPath.back() != '/') mapPath += '/';
  mapPath += kMapName;
  File map(fopen_utf(mapPath.c_str(), "w"));
  if (!map) {
    const int error = errno;
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kSplitFailed, "Could not create collect file map %s errno=%d.",
                                   mapPath.c_str(), error);
  }
  event.DebugLvl("CCollectFileSplitter::splitEachMountCollectFile", 4, "Created collect file map %s", mapPath.c_str());
  for (const auto& entry : collectMap) {
    // Without a number, the step that replaces the last comma would overwrite the separating blank
    // instead.
    if (entry.second.empty())
      return failed(QX_CODE_LOCATION, "Cannot determine the collect file Map for the Mount Path %s", entry.first, "");
    std::string text = entry.first + " ";
    for (int32_t n : entry.second) text += std::to_string(n) + ",";
    // Turns the trailing comma into the line feed.
    text.back() = '\n';
    if (fputs(text.c_str(), map.get()) < 0)
      return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kSplitFailed, "Could not create collect file map %s errno=%d.",
                                     mapPath.c_str(), errno);
  }
  if (!finish(map))
    return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kSplitFailed, "Could not create collect file map %s errno=%d.",
                                   mapPath.c_str(), errno);
  return CWuError::Success();
}
