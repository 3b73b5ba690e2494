/*
 * Makes test files, drives a MerrowFile through one item and reads back what reached the archive
 * file. The StreamTest constructor opens the archive and attaches a file object to it; openItem
 * loads that object with a path's state, and sendItem then sends the item. openItem has to come
 * first, and again after remakeFile, which discards what it set. buffers() reads the archive file
 * anew on each call, and the free functions turn its result into types, headers or item bytes.
 */
#include "stream_fixture.h"

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "archive_reader.h"
#include "archive_setup.h"
#include "qx/frame.h"
#include "qx/read_stream.h"

namespace streamtest {

// With seed 'a' the bytes run from 'a' to 'w' and start over every 23 bytes. Blocks of 1024
// therefore begin with different letters, 'a' and then 'm', which makes a misplaced block visible.
void writePattern(const std::string& path, size_t size, char seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  std::ofstream(path, std::ios::binary) << data;
}

void writeSparse(const std::string& path, uint64_t size,
                 const std::vector<std::pair<uint64_t, std::string>>& extents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& extent : extents)
    ASSERT_EQ(static_cast<ssize_t>(extent.second.size()),
              ::pwrite(fd, extent.second.data(), extent.second.size(), static_cast<off_t>(extent.first)));
  // Sets the final size after the extents are written: space behind the last extent becomes a
  // hole, and without extents the whole file is one.
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));
  ::close(fd);
}

std::string readFile(const std::string& path) {
  qx::ReadStream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A payload that is not exactly 4 bytes counts as 0, so expand adds nothing for it and the
// comparison of the bytes fails.
uint32_t holeLength(const Buffer& hole) {
  uint32_t value = 0;
  if (hole.payload.size() == 4) std::memcpy(&value, hole.payload.data(), 4);
  return be32toh(value);
}

KXFileHeader headerOf(const Buffer& buffer) {
  KXFileHeader wire;
  std::memcpy(&wire, buffer.payload.data(), std::min(buffer.payload.size(), sizeof(wire)));
  KXFileHeader host;
  ConvertKXFileHeaderByteOrder(&wire, &host);
  return host;
}

// Headers, end records and other types add nothing. Data of 1024 bytes and a hole of 4096 give
// 5120 bytes.
std::string expand(const std::vector<Buffer>& buffers) {
  std::string bytes;
  for (const Buffer& b : buffers) {
    if (b.type == PL_DATA) bytes += b.payload;
    if (b.type == PL_FS_HOLE) bytes.append(holeLength(b), '\0');
  }
  return bytes;
}

std::vector<uint32_t> typesOf(const std::vector<Buffer>& buffers) {
  std::vector<uint32_t> types;
  for (const Buffer& b : buffers) types.push_back(b.type);
  return types;
}

StreamTest::StreamTest() {
  archive.reset(new QXArchive(nullptr, true, nullptr));
  archiveId = qxtest::openArchiveFile(*archive, kJobId);
  // EXPECT, because an ASSERT returns from the function and cannot be used in a constructor.
  EXPECT_NE(0u, archiveId);
  remakeFile();
}

StreamTest::~StreamTest() {
  file.reset();
  archive.reset();
}

void StreamTest::remakeFile() {
  // Destroys the old object first; the second reset alone would build the new one while the old is
  // still attached to the archive.
  file.reset();
  file.reset(new MerrowFile(archive.get(), nullptr, nullptr, nullptr));
  file->SetjobID(static_cast<int64_t>(kJobId));
  file->m_ReadBufSizeFromSubclient = 1024;
}

int StreamTest::openItem(const std::string& path, bool appleDouble) {
  MerrowFile& f = *file;
  EXPECT_EQ(0, ::lstat(path.c_str(), &f._statResults)) << path;
  f._mapped_name = path;
  f._print_name = path;
  f.mActualPath = path;
  f.fileHeader = KXFileHeader();
  std::strncpy(f.fileHeader.h_filename, path.c_str(), sizeof(f.fileHeader.h_filename) - 1);
  f.fileHeader.h_offset = 1;
  // lstat does not follow links, so a symbolic link arrives here as itself and gets no reader.
  if (S_ISLNK(f._statResults.st_mode)) return 0;
  return f.mFileReader->initialize(path.c_str(), &f._statResults, appleDouble, false);
}

int StreamTest::sendItem(FILE* failures) {
  MerrowFile& f = *file;
  int rc = f.PopulateHeader(nullptr, failures);
  if (rc != 0) return rc;
  if ((rc = f.SendHeader(failures)) != 0) return rc;
  rc = f.ReadAndSendFileData(failures);
  // An answer of 2 leaves the item without an end record. After other answers the end record goes
  // out, with 1 for success and 0 for failure, and its own error takes precedence over the data's
  // answer.
  if (rc == 2) return rc;
  const int end = f.SendEndOfFileMessage(rc == 0 ? 1 : 0);
  return end != 0 ? end : rc;
}

std::vector<Buffer> StreamTest::buffers() const {
  std::vector<Buffer> out;
  for (const auto& record : qxtest::readArchiveFile(archiveId))
    if (record.isBuffer()) out.push_back(Buffer{record.type, record.payload});
  return out;
}

void StreamTest::expectNoViolations() const { qxtest::expectNoViolations(root); }

}  // namespace streamtest
