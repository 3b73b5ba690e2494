// File-level properties of an item and single properties of the host.

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "index_fixture.h"

using indextest::IndexFixture;

namespace {

// Adds a mount-table entry to the object's mount table.
void addMount(MerrowFile& file, const std::string& dir, const char* type) {
  // The parentheses value-initialize the entry. The copies below stop one byte short of each
  // array, so they count on the last byte being zero already to end the text.
  mntfs_ent* entry = new mntfs_ent();
  std::strncpy(entry->mnt_dir, dir.c_str(), sizeof(entry->mnt_dir) - 1);
  std::strncpy(entry->mnt_type, type, sizeof(entry->mnt_type) - 1);
  // Keys count up from 1: the first entry of an empty table gets 1, the next 2. This holds only
  // while nothing is removed from the table, since a key derived from the size could then hit an
  // entry that is still there.
  file.mMountDetails[static_cast<int>(file.mMountDetails.size()) + 1] = entry;
}

// The file-system record of filled properties.
const CNMessageBase* fsRecord(const IdxMetadata::IdxMetaData& message) {
  // The record sits two levels down, under 10 and then under 1, the same path sentFsRecord() takes
  // with sub(10) and sub(1). The result is null when the outer record is absent.
  const CNMessageBase* srm = message.getObjectAccessor(10, 10);
  return srm != nullptr ? srm->getObjectAccessor(1, 1) : nullptr;
}

// The file-system record of the one 0x9F buffer the fixture's archive holds.
qxtest::KitMessage sentFsRecord(const IndexFixture& fixture) {
  std::vector<std::vector<qxtest::MetaEntry>> buffers = fixture.metadataBuffers();
  // This only records a mismatch and goes on, so the condition below has to repeat the count
  // before anything is indexed. The ASSERT macros cannot be used here, because they return without
  // a value and this function returns a message. On failure the caller gets a message to go on
  // checking instead.
  EXPECT_EQ(1u, buffers.size());
  qxtest::KitMessage message;
  if (buffers.size() != 1 || buffers[0].size() != 1 || !buffers[0][0].isMessage) {
    ADD_FAILURE() << "not one message entry";
    return message;
  }
  EXPECT_TRUE(qxtest::parseMessageXml(buffers[0][0].value, message));
  const qxtest::KitMessage* srm = message.sub(10);
  const qxtest::KitMessage* fs = srm != nullptr ? srm->sub(1) : nullptr;
  if (fs == nullptr) {
    ADD_FAILURE() << "no file-system record";
    return message;
  }
  // Returned by value, because the message this record was looked up in ends with the function.
  return *fs;
}

}  // namespace

// Only the base name counts, so the dot in "/a.d/README" gives nothing and "/a/dir/", whose base
// name is empty, gives nothing either. A leading dot counts like any other, which makes ".profile"
// yield "profile". A long extension is cut to its first 20 characters: the 25 letters "a" to "y"
// come out as "a" to "t".
TEST(FlaProperties, ExtensionIsTheTextAfterTheLastDotOfTheBaseName) {
  const struct {
    const char* name;
    const char* extension;
  } cases[] = {
      {"/a/archive.tar.gz", "gz"},
      {"/a/.profile", "profile"},
      {"/a/README", ""},
      {"/a.d/README", ""},
      {"/a/dir/", ""},
      {"plain.txt", "txt"},
      {"/a/f.abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture fixture;
    fixture.nameItem(c.name);
    IdxMetadata::IdxMetaData message;
    ASSERT_TRUE(fixture.file.FillFLAMessage(message, false, false));
    ASSERT_NE(nullptr, fsRecord(message));
    // The starting text differs from every expected value, so an empty extension that was really
    // set can be told from a field that was never written.
    std::string extension = "absent";
    EXPECT_TRUE(fsRecord(message)->getstring(4, 10, extension));
    EXPECT_EQ(c.extension, extension);
  }
}

// A mount point holds a name only at a path boundary: "/database" starts with the text "/data" but
// belongs to "/". The directory is reported with a closing slash whether or not the table entry
// has one, so "/data" yields "/data/". A relative name is held by no mount, not even "/".
TEST(FlaProperties, MountDirectoryIsTheLongestMountPointHoldingTheName) {
  const struct {
    const char* name;
    const char* mountDir;  // "" when none holds it
  } cases[] = {
      {"/data/db/x", "/data/db/"}, {"/database", "/"}, {"/data", "/data/"}, {"/data/", "/data/"}, {"relative", ""},
  };
  IndexFixture fixture;
  addMount(fixture.file, "/", "ext4");
  addMount(fixture.file, "/data", "ext4");
  addMount(fixture.file, "/data/db/", "xfs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.nameItem(c.name);
    // A new message for each name, while the fixture and its mount table stay, so that a directory
    // filled for an earlier name cannot show up for "relative".
    IdxMetadata::IdxMetaData message;
    ASSERT_TRUE(fixture.file.FillFLAMessage(message, false, false));
    std::string mountDir;
    EXPECT_EQ(*c.mountDir != '\0', fsRecord(message)->getstring(12, 21, mountDir));
    EXPECT_EQ(c.mountDir, mountDir);
  }
}

TEST(FlaProperties, PropertiesOfASmallTreeMatchLstat) {
  qxtest::TempDir dir;
  indextest::writeFile(dir.file("file.txt"), std::string(5000, 'x'));
  ASSERT_EQ(0, chmod(dir.file("file.txt").c_str(), 0640));
  ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0750));
  ASSERT_EQ(0, symlink("file.txt", dir.file("link").c_str()));
  for (const char* name : {"file.txt", "sub", "link"}) {
    SCOPED_TRACE(name);
    IndexFixture fixture;
    addMount(fixture.file, "/", "ext4");
    fixture.openItem(dir.file(name));
    ASSERT_TRUE(fixture.file.SendFLAProps());

    // The expected values come from the stat results the object itself holds. No second stat call
    // is made, so a time that changes in between cannot upset the comparison.
    const struct stat& st = fixture.file._statResults;
    const qxtest::KitMessage fs = sentFsRecord(fixture);
    EXPECT_EQ(0, fs.number(1));
    EXPECT_EQ(static_cast<long long>(st.st_uid), fs.number(7));
    EXPECT_EQ(static_cast<long long>(st.st_gid), fs.number(8));
    EXPECT_EQ(static_cast<long long>(st.st_ctime), fs.number(6));
    EXPECT_EQ(static_cast<long long>(st.st_atime), fs.number(5));
    EXPECT_EQ(static_cast<long long>(st.st_mode), fs.number(9));
    EXPECT_EQ(static_cast<long long>(st.st_size), fs.number(10));
    const struct passwd* user = getpwuid(st.st_uid);
    const struct group* group = getgrgid(st.st_gid);
    // The expectation follows the user and group databases of the machine, so the test also passes
    // where the owner's id has no entry.
    EXPECT_EQ(user != nullptr ? user->pw_name : "unknown", fs.text(2));
    EXPECT_EQ(group != nullptr ? group->gr_name : "unknown", fs.text(3));
    EXPECT_EQ(std::string(name) == "file.txt" ? "txt" : "", fs.text(4));
    EXPECT_EQ("/", fs.text(12));
    qxtest::expectNoViolations(fixture.root);
  }
}

TEST(FlaProperties, StubsOccupyOneBlockOfTheirFileSystem) {
  qxtest::TempDir local;
  struct statfs64 fs;
  ASSERT_EQ(0, statfs64(local.path().c_str(), &fs));
  const long long localBlock = static_cast<long long>(fs.f_bsize);
  // The two nfs cases differ only in this text: with it the stub counts 512 bytes, without it the
  // block size of the file system.
  const std::string present = "[FileSystemAgent]\nsSkipNonLocalMountDetails =\n";
  struct Case {
    const char* name;
    const char* registry;
    bool hadoop;
    const char* mountType;  // of the mount at the temporary directory
    std::string item;
    bool stub, holes;
    long long flags, sizeOnDisk;
  } cases[] = {
      {"regular file: its size", "", false, "ext4", local.file("f"), false, false, 0, 300},
      {"holes seen", "", false, "ext4", local.file("f"), false, true, 1, 300},
      {"stub: the block size of its file system", "", false, "ext4", local.file("f"), true, false, 2, localBlock},
      {"stub where statfs fails", "", false, "ext4", "/no/such/mount/f", true, false, 2, 512},
      {"stub on a skipped network mount", present.c_str(), false, "nfs", local.file("f"), true, false, 2, 512},
      {"stub on a network mount without the switch", "", false, "nfs", local.file("f"), true, false, 2, localBlock},
      {"stub of a Hadoop root", "", true, "ext4", "/top", true, false, 2, 0x4000000},
      {"stub of a Hadoop item under another mount", "", true, "ext4", local.file("f"), true, false, 2, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture fixture("", c.registry);
    addMount(fixture.file, "/", "ext4");
    addMount(fixture.file, local.path(), c.mountType);
    addMount(fixture.file, "/no/such/mount", "ext4");
    fixture.file.mPrivate->mHadoopBackup = c.hadoop;
    fixture.nameItem(c.item);
    // 300 differs from both 512 and 0x4000000, so a stub that wrongly took its size from here
    // would show.
    fixture.file._statResults.st_size = 300;
    IdxMetadata::IdxMetaData message;
    ASSERT_TRUE(fixture.file.FillFLAMessage(message, c.stub, c.holes));
    // The flags are 1 for holes and 2 for a stub.
    EXPECT_EQ(c.flags, fsRecord(message)->getint64(1, 1));
    EXPECT_EQ(c.sizeOnDisk, fsRecord(message)->getint64(10, 19));
  }
}

TEST(FlaProperties, OwnerWithoutANameIsSentAsUnknown) {
  IndexFixture fixture;
  // One number serves as both user and group id, so the search goes on until neither database
  // knows it.
  uid_t unused = 54321;
  while (getpwuid(unused) != nullptr || getgrgid(unused) != nullptr) ++unused;
  fixture.nameItem("/f");
  fixture.file._statResults.st_uid = unused;
  fixture.file._statResults.st_gid = unused;
  IdxMetadata::IdxMetaData message;
  ASSERT_TRUE(fixture.file.FillFLAMessage(message, false, false));
  EXPECT_EQ("unknown", fsRecord(message)->getstring(2, 2));
  EXPECT_EQ("unknown", fsRecord(message)->getstring(3, 6));
}

TEST(FlaProperties, FailedSendReturnsFalseAndGivesTheBufferBack) {
  struct Case {
    const char* name;
    const char* knobs;
    const char* failureText;  // "" when the failure reason is not set
  } cases[] = {
      {"storage record not made", "CNMessageBase::getObjectAccessor.nth = 1\n", ""},
      {"file-system record not made", "CNMessageBase::getObjectAccessor.nth = 2\n", ""},
      {"length not known", "IndexMetaDataHelper::getEncodedLength.nth = 1\n", ""},
      {"no buffer", "archive.alloc = refuse\n", ""},
      {"buffer too small", "archive.grant = 8\n", ""},
      {"fill fails", "IndexMetaDataHelper::fillBuffer.nth = 1\n", ""},
      {"write fails", "archive.write = refuse\n", "pipeline error during send buffer "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture fixture(c.knobs);
    fixture.nameItem("/f");
    EXPECT_FALSE(fixture.file.SendFLAProps());
    // A position of 0 means that the failure text begins with the expected one; what follows it is
    // left open.
    EXPECT_EQ(0u, fixture.file.mFailureText.find(c.failureText)) << fixture.file.mFailureText;
    EXPECT_TRUE(fixture.buffers().empty());

    // The same object sends again once the fault is lifted. A buffer still held from the failed
    // attempt would show here or in the violation check, and the archive must end up with just the
    // one new buffer.
    fixture.root.setKnobs("");
    EXPECT_TRUE(fixture.file.SendFLAProps());
    EXPECT_EQ(1u, fixture.buffers().size());
    qxtest::expectNoViolations(fixture.root);
  }
}

TEST(FlaProperties, HostPropertyIsSentWholeOrNotAtAll) {
  // The two lengths straddle the limit: 4095 characters are sent, and one more makes the call fail
  // instead of sending a shortened value.
  const std::string longest(4095, 'v');
  const std::string tooLong(4096, 'v');
  struct Case {
    const char* name;
    long kind;
    const char* value;
    const char* knobs;
    bool sent;
  } cases[] = {
      {"sent under the low 32 bits of the kind", 0x123456789L, "value", "", true},
      {"longest value", 0x42, longest.c_str(), "", true},
      {"value too long for the property buffer", 0x42, tooLong.c_str(), "", false},
      {"no value", 0x42, nullptr, "", false},
      {"kind 0", 0, "value", "", false},
      {"no buffer", 0x42, "value", "archive.alloc = refuse\n", false},
      {"fill fails", 0x42, "value", "IndexMetaDataHelper::fillBuffer.nth = 1\n", false},
      {"write fails", 0x42, "value", "archive.write = refuse\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture fixture(c.knobs);
    EXPECT_EQ(c.sent, fixture.file.SendFLAIndexingMetaDataProp(c.kind, const_cast<char*>(c.value), 0));
    std::vector<std::vector<qxtest::MetaEntry>> buffers = fixture.metadataBuffers();
    ASSERT_EQ(c.sent ? 1u : 0u, buffers.size());
    if (c.sent) {
      ASSERT_EQ(1u, buffers[0].size());
      // The cast keeps the low 32 bits: kind 0x123456789 must arrive as 0x23456789.
      EXPECT_EQ(static_cast<uint32_t>(c.kind), buffers[0][0].id);
      EXPECT_EQ(c.value, buffers[0][0].value);
      EXPECT_EQ(0u, buffers[0][0].more);
    }
    fixture.root.setKnobs("");
    // Whatever became of the case's own property, the object must still be able to send another
    // one.
    EXPECT_TRUE(fixture.file.SendFLAIndexingMetaDataProp(0x42, const_cast<char*>("next"), 0));
    qxtest::expectNoViolations(fixture.root);
  }
}
