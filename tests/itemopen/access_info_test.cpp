// The end-user access information sender.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "MerrowFile.h"
#include "archive_reader.h"
#include "archive_setup.h"
#include "index_reader.h"
#include "kit.h"

using qxtest::TempRoot;

TEST(AccessInfo, AccessListIsSentAsOneMetadataBufferOrFailsWithoutSending) {
  struct Case {
    const char* name;
    const char* knobs;
    bool result;
    int err;
    const char* failureText;  // prefix of the item's failure reason; "" for none
  } cases[] = {
      {"sent", "", true, 0, ""},
      {"unreadable list", "QxACL.getACL.nth = 1\n", false, 5, ""},
      {"no buffer", "archive.alloc = refuse\n", false, 22, ""},
      {"buffer too small", "archive.grant = 8\n", false, 22, ""},
      {"fill fails", "IndexMetaDataHelper::fillBuffer.nth = 1\n", false, 22, "unable to fill indexing buffer, rc="},
      {"write fails", "archive.write = refuse\n", false, 22, "pipeline error during send buffer "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.setKnobs(c.knobs);
    root.write("item", "data");
    ASSERT_EQ(0, chmod(root.file("item").c_str(), 0640));
    QXArchive archive(nullptr, true, nullptr);
    const uint32_t id = qxtest::openArchiveFile(archive, 5);
    ASSERT_NE(0u, id);
    MerrowFile file(&archive, nullptr, nullptr, nullptr);
    file._mapped_name = root.file("item");
    file.fileHeader.h_mode = S_IFREG | 0640;

    int err = -7;
    EXPECT_EQ(c.result, file.SendEndUserAccessInfo(err));
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(0u, file.mFailureText.find(c.failureText)) << file.mFailureText;
    EXPECT_EQ(*c.failureText ? static_cast<uint32_t>(-1) : 0u, file.mFailureCode);

    std::vector<qxtest::ArchiveRecord> buffers = qxtest::buffersOf(qxtest::readArchiveFile(id));
    ASSERT_EQ(c.result ? 1u : 0u, buffers.size());
    if (c.result) {
      EXPECT_EQ(0x9Fu, buffers[0].type);
      std::vector<qxtest::MetaEntry> entries;
      ASSERT_TRUE(qxtest::decodeMetadata(buffers[0].payload, entries));
      ASSERT_EQ(1u, entries.size());
      EXPECT_EQ(0x227192A5u, entries[0].id);
      EXPECT_EQ("user::rw-,group::r--,other::---", entries[0].value);
    }
    qxtest::expectNoViolations(root);
  }
}
