// Object-server item metadata: the document's version and GUID as one index
// metadata buffer, the optional text in pieces as large as granted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MerrowFile.h"
#include "archive_reader.h"
#include "archive_setup.h"
#include "index_reader.h"
#include "kit.h"
#include "objsrv_mapper.h"
#include "qx/archive.h"

using qxtest::ArchiveRecord;
using qxtest::TempRoot;

namespace {

// These ids are matched against the decoded entries, where the version is expected in front of the
// GUID when both are present.
const uint32_t kVersionType = 0x2659DA42;
const uint32_t kGuidType = 0x2F7279B5;
// An encoded entry is this header followed by its value, so the buffer sizes below are computed as
// headers plus value lengths.
const size_t kEntryHead = sizeof(qx::QxMetaEntryHeader_t);

// ok is the sender's answer, buffers is what was read back from the archive file, and failureText
// is copied while the file object still exists.
struct Sent {
  bool ok = false;
  std::vector<ArchiveRecord> buffers;
  std::string failureText;
};

// Sends one document's metadata through an archive file under `knobs`.
Sent send(const TempRoot& root, const std::string& version, const std::string& guid, const std::string& text,
          const std::string& knobs = "") {
  QXArchive archive(nullptr, true, nullptr);
  const uint32_t archiveId = qxtest::openArchiveFile(archive, 41);
  EXPECT_NE(0u, archiveId);
  qxtest::TestObjServerNameMapper mapper;
  mapper.set(version, guid, text);
  MerrowFile file(&archive, nullptr);
  file.setFNameMapper(&mapper);
  // The knobs go in once the archive is open and the mapper attached, so a refusal hits the
  // metadata sender and not the opening. They are cleared again before the read-back.
  root.setKnobs(knobs);
  Sent sent;
  sent.ok = file.sendObjSrvMetaData();
  sent.failureText = file.mFailureText;
  root.setKnobs("");
  sent.buffers = qxtest::buffersOf(qxtest::readArchiveFile(archiveId));
  qxtest::expectNoViolations(root);
  return sent;
}

}  // namespace

// Each case runs on its own root, and next walks through the buffers in order: first the metadata
// buffer if entries are expected, then the text pieces.
TEST(ObjSrvMetadata, VersionAndGuidGoInOneBufferAndTheTextInGrantedPieces) {
  struct Case {
    const char* what;
    std::string version, guid, text, knobs;
    // Expected: the encoded entries of the 0x9F buffer (none: no buffer),
    // then the sizes of the 0x122 pieces.
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // (id, more)
    // The text travels with its terminating zero: "optional" gives 8 + 1 = 9 bytes, and the ten
    // digits under a grant of 4 give 11 bytes as 4, 4 and 3.
    std::vector<size_t> pieces;
  } cases[] = {
      {"guid only", "", "doc-guid", "", "", {{kGuidType, 0}}, {}},
      {"version only", "v7", "", "", "", {{kVersionType, 0}}, {}},
      {"both and a text", "v7", "doc-guid", "optional", "", {{kVersionType, 1}, {kGuidType, 0}}, {9}},
      {"text only", "", "", "0123456789", "archive.grant = 4", {}, {4, 4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    Sent sent = send(root, c.version, c.guid, c.text, c.knobs);
    EXPECT_TRUE(sent.ok);
    size_t next = 0;
    if (!c.entries.empty()) {
      ASSERT_LE(1u, sent.buffers.size());
      const ArchiveRecord& meta = sent.buffers[next++];
      EXPECT_EQ(0x9Fu, meta.type);
      // Both values are counted, also an empty one; its room is zeros.
      const size_t written = kEntryHead * c.entries.size() + c.version.size() + c.guid.size();
      // With the GUID alone, written is one header plus 8 bytes while the payload is two headers
      // plus 8, so one header's worth of zeros is left at the end.
      ASSERT_EQ(2 * kEntryHead + c.version.size() + c.guid.size(), meta.payload.size());
      std::vector<qxtest::MetaEntry> entries;
      std::string error;
      // The decoder gets the written part alone, since the zeros behind it are not an entry.
      ASSERT_TRUE(qxtest::decodeMetadata(meta.payload.substr(0, written), entries, &error)) << error;
      ASSERT_EQ(c.entries.size(), entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(c.entries[i].first, entries[i].id);
        EXPECT_EQ(c.entries[i].second, entries[i].more);
        EXPECT_EQ(entries[i].id == kVersionType ? c.version : c.guid, entries[i].value);
      }
      EXPECT_EQ(std::string(meta.payload.size() - written, '\0'), meta.payload.substr(written));
    }
    std::string joined;
    // When no entries are expected next is still 0, so this count also proves that no metadata
    // buffer was sent.
    ASSERT_EQ(next + c.pieces.size(), sent.buffers.size());
    for (size_t piece : c.pieces) {
      const ArchiveRecord& r = sent.buffers[next++];
      EXPECT_EQ(0x122u, r.type);
      EXPECT_EQ(piece, r.payload.size());
      joined += r.payload;
    }
    if (!c.pieces.empty()) {
      EXPECT_EQ(c.text + std::string(1, '\0'), joined);
    }
  }
}

// The text is 100 characters, 101 bytes with its zero. Under a grant of 40 the metadata is write 1
// and the first text piece write 2, so refusing write 3 leaves two buffers. Unlike the text, the
// metadata is not split: a grant of 8 fails it. With version and GUID empty, a grant of 0 meets
// the text first and must end in failure.
TEST(ObjSrvMetadata, FailuresAnswerFalseAndKeepWhatWasSent) {
  struct Case {
    const char* what;
    std::string version, guid, knobs;
    size_t buffersLeft;      // buffers that reached the archive
    // A refused write is what sets the reason; the allocation, encoding and grant failures leave
    // the text empty.
    bool failureReasonSet;   // "pipeline error during send buffer %d"
  } cases[] = {
      {"metadata write refused", "v1", "g1", "archive.write = refuse", 0, true},
      {"second text piece refused", "v1", "g1", "archive.grant = 40\narchive.write.nth = 3", 2, true},
      {"no buffer for the text", "v1", "g1", "archive.alloc.nth = 2", 1, false},
      {"metadata not encoded", "v1", "g1", "IndexMetaDataHelper::fillBuffer = refuse", 0, false},
      {"metadata buffer granted short", "v1", "g1", "archive.grant = 8", 0, false},
      {"nothing granted for the text", "", "", "archive.grant = 0", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    Sent sent = send(root, c.version, c.guid, std::string(100, 't'), c.knobs);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(c.buffersLeft, sent.buffers.size());
    if (c.failureReasonSet)
      EXPECT_EQ("pipeline error during send buffer " + std::to_string(qx::kArchiveRefused), sent.failureText);
    else
      EXPECT_EQ("", sent.failureText);
  }
}

TEST(ObjSrvMetadata, WithoutAnObjectServerMapperNothingIsSent) {
  TempRoot root;
  QXArchive archive(nullptr, true, nullptr);
  const uint32_t archiveId = qxtest::openArchiveFile(archive, 41);
  MerrowFile file(&archive, nullptr);
  // No mapper was set on this file object, so there is no source for the version, GUID or text.
  EXPECT_FALSE(file.sendObjSrvMetaData());
  EXPECT_TRUE(qxtest::buffersOf(qxtest::readArchiveFile(archiveId)).empty());
}
