// The end-user access information sender.

#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CFileReader.h"
#include "CFileReaderContext.h"
#include "MerrowFile.h"
#include "archive_reader.h"
#include "archive_setup.h"
#include "index_reader.h"
#include "kit.h"
#include "qx/platform.h"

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
    ASSERT_EQ(0, lstat(file._mapped_name.c_str(), &file._statResults));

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

// Once the reader opened an item, its access list is read from that very
// item: a folder on its path, or the item itself, put elsewhere and another
// one of another mode put under its name changes nothing; a folder the reader
// did not open that was replaced under its name is a failure (ESTALE), never
// the other folder's list.
TEST(AccessInfo, AccessListIsReadFromTheItemOpenedNeverThroughItsPathAgain) {
  const struct {
    const char* name;
    bool folder;        // the item "dir/item" is a folder, else a file
    const char* moved;  // what is put elsewhere, under the tree
    int err;            // 0: the opened item's list is sent
  } cases[] = {
      {"a file, its folder replaced", false, "dir", 0},
      {"a file, replaced itself", false, "dir/item", 0},
      {"a folder, its folder replaced", true, "dir", 0},
      {"a folder, replaced itself", true, "dir/item", ESTALE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    qxtest::TempDir tree;
    const std::string item = tree.file("dir/item");
    ASSERT_EQ(0, mkdir(tree.file("dir").c_str(), 0755));
    if (c.folder) {
      ASSERT_EQ(0, mkdir(item.c_str(), 0750));
    } else {
      qxtest::writeText(item, "opened");
    }
    ASSERT_EQ(0, chmod(item.c_str(), 0640 | (c.folder ? 0110 : 0)));
    QXArchive archive(nullptr, true, nullptr);
    const uint32_t id = qxtest::openArchiveFile(archive, 5);
    ASSERT_NE(0u, id);
    MerrowFile file(&archive, nullptr, nullptr, nullptr);
    file._mapped_name = item;
    ASSERT_EQ(0, file.mFileReader->lstat(item.c_str(), &file._statResults));
    file.fileHeader.h_mode = file._statResults.st_mode;
    file.GetFileReaderContext()->InitHSM();
    if (!c.folder) {
      ASSERT_EQ(0, file.mFileReader->initialize(item.c_str(), &file._statResults, false, false));
    }

    // Another item of another mode under the same name.
    ASSERT_EQ(0, rename(tree.file(c.moved).c_str(), tree.file("moved").c_str()));
    ASSERT_EQ(0, qx::makeDirs(tree.file("dir")));
    if (c.folder) {
      ASSERT_EQ(0, mkdir(item.c_str(), 0707));
    } else {
      qxtest::writeText(item, "other");
    }
    ASSERT_EQ(0, chmod(item.c_str(), 0707));

    int err = -7;
    EXPECT_EQ(c.err == 0, file.SendEndUserAccessInfo(err));
    EXPECT_EQ(c.err, err);
    std::vector<qxtest::ArchiveRecord> buffers = qxtest::buffersOf(qxtest::readArchiveFile(id));
    ASSERT_EQ(c.err == 0 ? 1u : 0u, buffers.size());
    if (c.err == 0) {
      std::vector<qxtest::MetaEntry> entries;
      ASSERT_TRUE(qxtest::decodeMetadata(buffers[0].payload, entries));
      ASSERT_EQ(1u, entries.size());
      EXPECT_EQ(c.folder ? "user::rwx,group::r-x,other::---" : "user::rw-,group::r--,other::---", entries[0].value);
    }
  }
}
