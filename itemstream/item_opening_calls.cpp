// Calls from the item senders into item opening's failed-item records and
// GUIDs. Item opening keeps these operations; until they are part of this
// library each call says so in the log and answers an error, which the
// senders log without failing the item (the item then carries no GUIDs and
// no failed-item record in the index).

#include <cerrno>

#include "MerrowFile.h"
#include "itemstream/stream_support.h"
#include "qx/log.h"

namespace {

CWuError notBuilt(MerrowFile& file, const char* what) {
  QX_LOG(-1, file.mJobId, "%s is not built yet", what);
  return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOSYS, "%s is not built yet", what);
}

}  // namespace

CWuError SendFailedItemInfo(MerrowFile& file, bool) { return notBuilt(file, "Failed-item information"); }

CWuError GenerateItemGUIDs(MerrowFile& file, const std::string&, bool, bool) {
  return notBuilt(file, "Item GUID generation");
}

CWuError GetItemObjectGUID(MerrowFile& file, std::string& guid) {
  guid.clear();
  return notBuilt(file, "Object GUID lookup");
}

CWuError GetItemVersionGUID(MerrowFile& file, std::string& guid) {
  guid.clear();
  return notBuilt(file, "Version GUID lookup");
}
