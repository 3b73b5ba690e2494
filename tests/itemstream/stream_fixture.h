#pragma once
// What the item-streaming tests share: a platform root with an open archive
// file, a per-file object sending into it, an item prepared the way item
// opening leaves it, and the buffers read back from the archive file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CFileReader.h"
#include "CFileReaderContext.h"
#include "KXFileHeader.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "kit.h"
#include "qx/archive.h"

namespace streamtest {

constexpr uint64_t kJobId = 77;

// One pipeline buffer of the archive file.
struct Buffer {
  uint32_t type;
  std::string payload;
};

// Writes a file of `size` bytes (a repeating pattern, never a zero byte).
void writePattern(const std::string& path, size_t size, char seed = 'a');
// Makes a sparse file: `size` bytes apparent, with `data` written at each
// offset of `extents`.
void writeSparse(const std::string& path, uint64_t size, const std::vector<std::pair<uint64_t, std::string>>& extents);
std::string readFile(const std::string& path);
// The big-endian 32-bit value of a hole record.
uint32_t holeLength(const Buffer& hole);
// The header of a PL_FS_HDR buffer, back in host order.
KXFileHeader headerOf(const Buffer& buffer);
// The item's bytes: data buffers with every hole record expanded to zeros
// (for small items only).
std::string expand(const std::vector<Buffer>& buffers);
// The buffer types, in order.
std::vector<uint32_t> typesOf(const std::vector<Buffer>& buffers);

class StreamTest : public ::testing::Test {
 protected:
  StreamTest();
  ~StreamTest() override;

  // Rebuilds the per-file object (after registry or knob changes).
  void remakeFile();
  // The item at `path` as item opening leaves it: lstat data, names, the
  // cleared header with name and offset, the open reader. Returns the
  // reader's answer (0 ready).
  int openItem(const std::string& path, bool appleDouble = false);
  // Header population, header, data and end record of the opened item, the
  // way the backup loop drives them; the end record tells whether the data
  // went. Returns the data sender's answer (or the first failing step's).
  int sendItem(FILE* failures = nullptr);
  // Every buffer of the archive file so far.
  std::vector<Buffer> buffers() const;
  // Fails the test when any misuse of the buffer protocol was recorded.
  void expectNoViolations() const;

  qxtest::TempRoot root;
  qxtest::TempDir dir;
  std::unique_ptr<QXArchive> archive;
  uint32_t archiveId = 0;
  std::unique_ptr<MerrowFile> file;
};

}  // namespace streamtest
