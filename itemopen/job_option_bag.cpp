// The job option bag that the worker's main fills for the per-file backup
// object ("ObjectStoreMigration", "GeoLocation", "AutoMountRequired",
// "SendEndUserAccessInfo").

#include "MerrowFile.h"
#include "MerrowFilePrivate.h"
#include "qx/bag.h"
#include "qx/log.h"

void MerrowFile::SetConfiguration(boost::shared_ptr<CBag> bag) {
  if (mPrivate == nullptr) return;
  if (bag) {
    // An absent key (or one of another type) leaves the option as it was.
    bag->Read("ObjectStoreMigration", mPrivate->mObjectStoreMigration);
    bag->Read("GeoLocation", mPrivate->mGeoLocation);
    bag->Read("AutoMountRequired", mPrivate->mAutoMountRequired);
    bag->Read("SendEndUserAccessInfo", mPrivate->mSendEndUserAccessInfo);
  }
  QX_LOG(0, mJobId,
         "Options - ObjectStoreMigration=[%s], GeoLocation=[%s], AutoMountRequired=[%s], "
         "SendEndUserAccessInfo=[%s]",
         mPrivate->mObjectStoreMigration ? "Yes" : "No", mPrivate->mGeoLocation.empty() ? "No" : "Yes",
         mPrivate->mAutoMountRequired ? "Yes" : "No", mPrivate->mSendEndUserAccessInfo ? "Yes" : "No");
}
