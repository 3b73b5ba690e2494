#pragma once
// Shared set-up of the index metadata tests: a per-file object on a fresh
// archive file under a throwaway root, and an opened item set up the way
// item opening leaves it (lstat data, names, item type, GUIDs).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "archive_reader.h"
#include "archive_setup.h"
#include "index_reader.h"
#include "kit.h"
#include "qx/log.h"

namespace indextest {

// Writes a file (replacing it).
inline void writeFile(const std::string& path, const std::string& contents) {
  FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, out) << path;
  std::fwrite(contents.data(), 1, contents.size(), out);
  std::fclose(out);
}

// Whether a record of the log under the current root holds `text`.
inline bool logMentions(const std::string& text) {
  std::vector<qx::LogRecord> records;
  qx::readLog(records);
  for (const qx::LogRecord& record : records)
    if (record.message.find(text) != std::string::npos) return true;
  return false;
}

// Application type of a file-system backup set whose items carry GUIDs.
const unsigned long kFileSystemAppType = 29;

class IndexFixture {
 public:
  // `knobs` and `registry` are written into the root before the archive
  // file is opened.
  explicit IndexFixture(const std::string& knobs = "", const std::string& registry = "")
      : archive(nullptr, true, nullptr), file(&archive, nullptr, nullptr, nullptr) {
    root.setKnobs(knobs);
    root.write("registry.ini", registry);
    archiveId = qxtest::openArchiveFile(archive, 5);
    EXPECT_NE(0u, archiveId);
    file.SetAppType(kFileSystemAppType);
    MerrowFile::resetFLAStateForTests();
  }
  ~IndexFixture() { MerrowFile::resetFLAStateForTests(); }

  // Makes `path` the opened item: its lstat data, its names and its type.
  void openItem(const std::string& path) {
    ASSERT_EQ(0, lstat(path.c_str(), &file._statResults)) << path;
    nameItem(path);
    const mode_t type = file._statResults.st_mode & S_IFMT;
    file.fTypeRegular = type == S_IFREG ? 0x8000 : 0;
    file.fTypeDirectory = type == S_IFDIR ? 0x4000 : 0;
    file.fTypeSymlink = type == S_IFLNK ? 0xA000 : 0;
    file.fileHeader.h_mode = file._statResults.st_mode;
  }
  // Names the item without touching its stat data.
  void nameItem(const std::string& path) {
    file._mapped_name = file._print_name = file.mActualPath = path;
    std::memset(file.fileHeader.h_filename, 0, sizeof(file.fileHeader.h_filename));
    std::strncpy(file.fileHeader.h_filename, path.c_str(), sizeof(file.fileHeader.h_filename) - 1);
    file.fileHeader.h_namelen = static_cast<uint32_t>(std::strlen(file.fileHeader.h_filename) + 1);
  }
  // The version-2 index on, and the item's GUIDs.
  void giveGUIDs(const std::string& object, const std::string& parent, const std::string& version,
                 const std::string& component) {
    file.SetIndexV2Enabled(true);
    MerrowFilePrivate& item = *file.mPrivate;
    item.mObjectGUID = object;
    item.mParentGUID = parent;
    item.mVersionGUID = version;
    item.mComponentGUID = component;
  }

  // The buffers written to the archive file so far.
  std::vector<qxtest::ArchiveRecord> buffers() const {
    return qxtest::buffersOf(qxtest::readArchiveFile(archiveId));
  }
  // The entries of every 0x9F buffer, buffer by buffer.
  std::vector<std::vector<qxtest::MetaEntry>> metadataBuffers() const {
    std::vector<std::vector<qxtest::MetaEntry>> out;
    for (const qxtest::ArchiveRecord& buffer : buffers()) {
      if (buffer.type != PL_FS_INDEX_METADATA) continue;
      out.emplace_back();
      std::string error;
      EXPECT_TRUE(qxtest::decodeMetadata(buffer.payload, out.back(), &error)) << error;
    }
    return out;
  }

  // The message of the archive's only metadata buffer, which must hold one
  // message entry; false (the test failed) otherwise.
  bool onlyMessage(qxtest::KitMessage& message) const {
    const std::vector<std::vector<qxtest::MetaEntry>> sent = metadataBuffers();
    EXPECT_EQ(1u, sent.size());
    if (sent.size() != 1) return false;
    EXPECT_EQ(1u, sent[0].size());
    if (sent[0].size() != 1 || !sent[0][0].isMessage) return false;
    std::string error;
    const bool parsed = qxtest::parseMessageXml(sent[0][0].value, message, &error);
    EXPECT_TRUE(parsed) << error;
    return parsed;
  }

  qxtest::TempRoot root;
  QXArchive archive;
  uint32_t archiveId = 0;
  MerrowFile file;
};

// The (id, value) pairs of a meta list or of decoded entries, for
// comparing whole lists at once.
typedef std::vector<std::pair<uint32_t, std::string>> Pairs;

inline Pairs pairsOf(const std::list<MerrowFile::MetaData>& list) {
  Pairs out;
  for (const MerrowFile::MetaData& entry : list) out.emplace_back(entry.id(), entry.value);
  return out;
}

inline Pairs pairsOf(const std::vector<qxtest::MetaEntry>& entries) {
  Pairs out;
  for (const qxtest::MetaEntry& entry : entries) out.emplace_back(entry.id, entry.value);
  return out;
}

}  // namespace indextest
