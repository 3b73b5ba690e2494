// An early-stub job run by a real worker through the host program: what the
// archive holds for a file stubbed right away, and the stub-candidate file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "KXFileHeader.h"
#include "archive_reader.h"
#include "backup_job.h"
#include "qx/subclient.h"
#include "stub_data.h"

namespace {

// Uses the program's own lookup, with the same 33 that names config/app_33.ini, so the collect
// file is written and the candidate file read in the directory it reports.
std::string subclientDir() {
  subclientFiles files;
  GetSubclientDirAndFiles(2, 33, &files, 1, nullptr);
  return files.subclientDir;
}

// A root whose subclient archives and deletes (an early-stub job's).
void archiveAndDelete(const qxtest::BackupRoot& root) {
  // The 12 is the length of "[Subclient]\n", so the new setting lands directly under the section
  // header and the rest of the text stays. The header has to be present: if find returned npos,
  // replace would throw std::out_of_range.
  std::string config = qxtest::readText(root.file("config/app_33.ini"));
  config.replace(config.find("[Subclient]\n"), 12, "[Subclient]\nDMRuleFlag = 4\n");
  root.write("config/app_33.ini", config);
}

// An early-stub line for a file as it is on disk now.
std::string stubLine(const std::string& path, const std::string& status = "STUB") {
  // Size, inode and modification time are taken from the disk here, so the file must have its
  // final contents before this is called. A later write would make the line disagree with the
  // file.
  struct stat st;
  stat(path.c_str(), &st);
  return "s1,s2,s3," + std::to_string(st.st_size) + "," + path + ",x,META-GUID," + std::to_string(st.st_ino) + "," +
         std::to_string(st.st_mtime) + "," + status;
}

}  // namespace

TEST(EarlyStubJob, StubbedFileGoesToTheCandidateFileOrOutAsAStub) {
  // Each pass gets its own root and source directory, so neither index mode sees files left by the
  // other.
  for (bool indexV2 : {true, false}) {
    SCOPED_TRACE(indexV2 ? "version-2 index" : "without the version-2 index");
    qxtest::BackupRoot root;
    archiveAndDelete(root);
    qxtest::TempDir source;
    const std::string stubbed = source.file("stubbed"), data = source.file("data");
    // 10000 bytes is more than the 4096 of stub data, so the content length checked below tells a
    // stub from the file's own data.
    qxtest::writeText(stubbed, std::string(10000, 's'));
    qxtest::writeText(data, "plain data");
    const std::string line = stubLine(stubbed);
    qxtest::writeText(subclientDir() + "/CollectTot1.qxf", line + "\n" + stubLine(data, "NEVER_BACKED_UP") + "\n");

    qxtest::JobSpec spec;
    spec.jobId = indexV2 ? 3101 : 3102;
    spec.extra = {"-stub", "-earlyStubBackup"};
    if (indexV2) spec.extra.push_back("-idx2");
    const qxtest::WorkerRun run = qxtest::runWorkerProgram(spec, {1});
    EXPECT_EQ(0, run.program.status) << run.program.output;
    EXPECT_EQ("completed", run.outcome);

    const std::vector<qx::ArchiveItem> items = qxtest::readJobItems(spec.jobId);
    std::vector<std::string> names;
    for (const qx::ArchiveItem& item : items) names.push_back(item.name);
    // The job id is part of the file name. The stubbed file's line is expected here unchanged in
    // both modes, while the line of the data file must not appear.
    const std::string candidates =
        qxtest::readText(subclientDir() + "/dbStubListTurbo_" + std::to_string(spec.jobId) + ".qxf");
    EXPECT_EQ(line + "\n", candidates);
    if (indexV2) {
      // Listed for the stubbing phase, not sent in this pass.
      EXPECT_EQ(std::vector<std::string>{data}, names);
      continue;
    }
    // Items come in the order of the collect file, which lets items[0] be read as the stub and
    // items[1] as the data file.
    ASSERT_EQ((std::vector<std::string>{stubbed, data}), names);
    const qx::ArchiveItem& stub = items[0];
    KXFileHeader header;
    ASSERT_EQ(sizeof header, stub.header.size());
    // The archived header is in the archive's byte order, so its fields are compared only after
    // conversion.
    ConvertKXFileHeaderByteOrder(reinterpret_cast<const KXFileHeader*>(stub.header.data()), &header);
    EXPECT_NE(0u, header.h_portable_flags & 0x4);
    EXPECT_NE(0u, header.h_platform_flags & 0x200000000000000ULL);
    const std::string contents = stub.contents();
    EXPECT_EQ(4096u, contents.size());
    const qxtest::StubRecord record = qxtest::decodeStubData(contents);
    EXPECT_TRUE(record.valid);
    EXPECT_EQ(10000u, record.size);
    EXPECT_EQ(0u, record.reparse.find("1:")) << record.reparse;
    // The 9 is the length of META-GUID, written ahead of the GUID.
    EXPECT_NE(std::string::npos, record.reparse.find(":2:9:META-GUID:")) << record.reparse;
    EXPECT_EQ(std::string("plain data"), items[1].contents());
  }
}
