// File sets of a GPFS cluster: the list written into the subclient's job-
// results directory is loaded into the file-set map, and the name of an
// item that its reader reports as a file set is sent to the index as a
// metadata record of its own.

#include <string>

#include "CFileReader.h"
#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "qx/files.h"
#include "qx/log.h"
#include "qx/message.h"

namespace {

const char kFileSetList[] = "FileSetTmp.qxf";

// The file-set list: field 1 holds the file sets; each names its file set
// in field 1 and its path in field 2 (tag 5).
const int kListField = 1, kListTag = 1;
const int kNameField = 1, kNameTag = 1;
const int kPathField = 2, kPathTag = 5;
// The file-set record: field 45 of the item's metadata message, a message
// whose field 1 is the name.
const int kRecordField = 45, kRecordTag = 45;
const int kRecordNameField = 1, kRecordNameTag = 1;

}  // namespace

void MerrowFilePrivate::LoadGpfsFileSetInfo(const std::string& directory) {
  const int64_t jobId = mBackupFile != nullptr ? mBackupFile->mJobId : 0;
  std::string path = directory;
  FXPath::Append(path, kFileSetList);
  // A cluster without file sets has no list; that is no failure.
  CWuFile file;
  if (file.Open(path, "r").IsError()) return;
  file.Close();
  App::GpfsFileSetConfigList list;
  std::string error;
  if (list.readXmlFromFile(path, &error) != 0) {
    QX_LOG(0, jobId, "Failed to read FileSetTmp file");
    QX_LOG(1, jobId, "[%s]: %s", path.c_str(), error.c_str());
    return;
  }
  const CNMessageList* fileSets = static_cast<const CNMessageBase&>(list).getlistobject(kListField, kListTag);
  if (fileSets == nullptr) return;
  for (size_t i = 0; i < fileSets->size(); ++i) {
    const CNMessageBase& fileSet = (*fileSets)[i];
    const std::string name = fileSet.getstring(kNameField, kNameTag);
    const std::string setPath = fileSet.getstring(kPathField, kPathTag);
    QX_LOG(3, jobId, "FileSet path %s, FileSet name %s", setPath.c_str(), name.c_str());
    App::GpfsFileSetConfig config;
    static_cast<CNMessageBase&>(config) = fileSet;
    mGpfsFileSets[setPath] = config;
  }
}

void MerrowFile::SendFileSetInfo() {
  const std::string name = mFileReader ? mFileReader->GetFileSetName() : std::string();
  QX_LOG(3, mJobId, "Sending FileSet information for %s, FileSet name %s", fileHeader.h_filename, name.c_str());
  IdxMetadata::IdxMetaData message;
  IdxMetadata::FileSetData* record = message.getObjectAccessor<IdxMetadata::FileSetData>(kRecordField, kRecordTag, true);
  if (record == nullptr) {
    QX_LOG(-1, mJobId, "Failed to make the FileSet record for %s", fileHeader.h_filename);
    return;
  }
  record->setstring(kRecordNameField, kRecordNameTag, name);
  if (sendIndexingMetadata(message) == 0) QX_LOG(3, mJobId, "Sent FileSet information");
}
