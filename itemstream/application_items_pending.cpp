// Item metadata of application item kinds (Salesforce items, HBase item
// classification) that is not built yet. Each says so in the log; the
// Salesforce helpers answer an error, which the meta list logs and passes
// over, and an HBase item stays unclassified, so it gets no HBase entries.

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "qx/log.h"

namespace {

const char* const kNotBuilt = "%s is not built yet";
const int kErrorNotSupported = 1627;

CWuError notBuilt(int64_t jobId, const char* what) {
  QX_LOG(-1, jobId, kNotBuilt, what);
  return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, kErrorNotSupported, kNotBuilt, what);
}

}  // namespace

CWuError MerrowFilePrivate::PopulateSalesforceFileMetadata(std::list<MerrowFile::MetaData>&, const std::string&) {
  return notBuilt(mBackupFile != nullptr ? mBackupFile->mJobId : 0, "Salesforce file metadata");
}

CWuError MerrowFilePrivate::PopulateSalesforceObjectMetadata(MerrowFile*, std::list<MerrowFile::MetaData>&,
                                                             const std::string&) {
  return notBuilt(mBackupFile != nullptr ? mBackupFile->mJobId : 0, "Salesforce object metadata");
}

CWuError MerrowFilePrivate::SendSalesforceCustomizationMD(MerrowFile*, std::string) {
  return notBuilt(mBackupFile != nullptr ? mBackupFile->mJobId : 0, "Salesforce customization metadata");
}

void MerrowFile::GetHBaseItemType(const std::string&, IdxMetadata::HBaseFileType& type, bool& hidden) {
  QX_LOG(-1, mJobId, kNotBuilt, "HBase item classification");
  type = IdxMetadata::HBASE_FILE_TYPE_NONE;
  hidden = true;
}
