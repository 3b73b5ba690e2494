// Index browse for the previous snapshot names of NFS backup paths: the
// browse request, the walk over the responses and the item collector.

#include <cstdint>
#include <string>
#include <vector>

#include "mappers/SnapFSContentMapper.h"
#include "qx/index.h"
#include "qx/log.h"
#include "qx/message.h"

namespace {

// Asks the index for the snapshot names that earlier backups recorded for a set of paths.
// QueryIndexV2 builds one request, initializes the client with it and then browses path by path.
// takeResponses checks each answer's status and passes the good ones to IdxBrowseCallback, whose
// mItems gathers the items of all paths. Messages arriving through processResp end up in the same
// collector. Only after the last browse are the items matched to the paths and turned into
// reference-time entries.
const char kQueryTag[] = "QueryIndexV2";
const char kCallbackTag[] = "IdxBrowseCallback";

// Milliseconds the browse client waits for an answer.
constexpr int kBrowseTimeout = 2000;

// Response types that end a browse as failed.
const char* failedResponseName(int type) {
  // A warning fails the browse just like an error. Any type not listed gives null, which
  // takeResponses reads as a good response.
  switch (type) {
    case 2: return "Incomplete";
    case 3: return "Error";
    case 4: return "Warning";
    default: return nullptr;
  }
}

// The request: every item below every path ("/**/*") of the application's
// latest backup, with the NAS metadata of each item.
databrowse::BrowseRequest buildBrowseRequest(int appId, int hivemarkId) {
  databrowse::BrowseRequest request;
  request.getObjectAccessor<databrowse::BrowseMode>(8, 8, true)->setint32(1, 1, 2);
  request.setint32(1, 1, 1);

  databrowse::BrowsePath path;
  // The pattern is the same for all backup paths. The path itself goes into the IdxBrowseClientReq
  // that QueryIndexV2 makes for each browse, so one request serves them all.
  path.setstring(1, 1, "/**/*");
  request.getlistobject<databrowse::BrowsePath>(4, 4, true)->append(path);

  databrowse::TimeRange* range = request.getObjectAccessor<databrowse::TimeRange>(6, 6, true);
  range->setint32(1, 1, 0);
  range->setint32(2, 2, 0);

  QxEntities::GenericEntity* entity = request.getObjectAccessor<QxEntities::GenericEntity>(3, 3, true);
  entity->setint32(5, 11, appId);
  entity->setint32(1, 1, hivemarkId);
  entity->setint32(8, 20, -1);
  entity->setint32(17, 47, -1);
  entity->setint32(11, 29, -32000);

  databrowse::BrowseQuery query;
  query.setint32(1, 1, 0);
  databrowse::ExtentRange* extent =
      query.getObjectAccessor<databrowse::QueryFilter>(5, 8, true)->getObjectAccessor<databrowse::ExtentRange>(2, 2, true);
  extent->setint32(1, 1, 0);
  extent->setint32(2, 2, 0);
  // The unsigned 64-bit literal keeps this at 4294967295; a 32-bit signed value with the same bits
  // would arrive as -1.
  extent->setint64(3, 3, static_cast<int64_t>(0xFFFFFFFFULL));
  request.getlistobject<databrowse::BrowseQuery>(12, 12, true)->append(query);

  databrowse::BrowseOptions* options = request.getObjectAccessor<databrowse::BrowseOptions>(7, 7, true);
  options->setint32(2, 2, 1);
  options->setint32(44, 44, 1);
  options->setint32(10, 10, 0);
  options->setint32(11, 11, 1);

  databrowse::AdvancedOptions* advanced = request.getObjectAccessor<databrowse::AdvancedOptions>(11, 11, true);
  advanced->setint32(4, 7, 1);
  advanced->setint32(5, 8, 1);
  return request;
}

// Checks the responses of one browse; the failed ones end the query, the
// others go to the collector. False at the first failed response.
bool takeResponses(CNMessageBase& responses, IdxBrowseCallback& callback) {
  // An absent list counts as success: the loop does not run and the path merely contributes no
  // items.
  CNMessageList* list = responses.getlistobject(1, 1, databrowse::BrowseResponse::kFamily,
                                                databrowse::BrowseResponse::kType, false);
  for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
    CNMessageBase& response = (*list)[i];
    if (const char* name = failedResponseName(response.getint32(1, 1))) {
      std::string message;
      const CNMessageList* errors = response.getlistobject(4, 7);
      // Only the first error's text is logged; without an error list the message stays empty and
      // the response still fails the query.
      if (errors != nullptr && !errors->empty()) message = (*errors)[0].getstring(2, 2);
      QX_LOG(-1, EvDebug::getJobId(), "Index response reported %s : %s", name, message.c_str());
      return false;
    }
    callback.ProcessNonCallbackResponse(&response);
  }
  return true;
}

}  // namespace

// Entries are appended to `out` only after every path was browsed, so a false return leaves it
// untouched. A path for which the index has no item gets no entry and the result is still true;
// callers have to treat a missing entry as "no previous snapshot known".
bool QueryIndexV2(int appId, int hivemarkId, const std::vector<std::string>& paths,
                  NAS::Backup_ReferenceTimesList& out) {
  EvDebug log;
  databrowse::BrowseRequest request = buildBrowseRequest(appId, hivemarkId);
  log.DebugLvl(kQueryTag, 3, "Browse request: %s", request.serialize().c_str());

  // Declared before the client, so it is destroyed after it: the client is given this object's
  // address and must not outlive it.
  IdxBrowseCallback callback;
  IdxBrowseClient client;
  if (client.Initialize(databrowse::BrowseRequest(request), &callback, kBrowseTimeout, nullptr, nullptr) < 0) {
    log.Error(kQueryTag, "Initialization of index browse request failed");
    return false;
  }
  for (const std::string& path : paths) {
    log.DebugLvl(kQueryTag, 3, "Browse path [%s]", path.c_str());
    IdxBrowseClientReq browse(path);
    databrowse::BrowseResponseList responses;
    if (client.Browse(&browse, responses) < 0) {
      log.Error(kQueryTag, "Index browse request failed");
      return false;
    }
    if (!takeResponses(responses, callback)) return false;
  }

  const std::list<FInfoRespItem>& items = callback.GetBkpPathPathInfo();
  for (const std::string& path : paths) {
    for (const FInfoRespItem& item : items) {
      // The comparison is exact text, so an item "/vol/a/" does not answer for the path "/vol/a".
      if (item.path != path) continue;
      std::string full, incr, volume;
      for (const FInfoRespItem::MetaData& m : item.metadata) {
        if (m.id == kNFSMetaFullSnapName) full = m.value;
        else if (m.id == kNFSMetaIncrSnapName) incr = m.value;
        else if (m.id == kNFSMetaVolumePath) volume = m.value;
      }
      log.DebugLvl(kQueryTag, 3, "RefTime: Previous backup times for path:[%s]. Full[%s] Incr[%s].", path.c_str(),
                   full.c_str(), incr.c_str());
      NAS::Backup_Reference_Times entry;
      // These number pairs are the ones collectPathInfo reads back through its kRef constants, so
      // a change here must be made there too.
      entry.setstring(1, 1, path);
      entry.setstring(3, 9, full);
      entry.setstring(4, 13, incr);
      entry.setstring(2, 5, volume);
      out.getlistobject<NAS::Backup_Reference_Times>(2, 2, true)->append(entry);
      // The first matching item wins, so several items with the same path still give one entry for
      // it.
      break;
    }
  }
  return true;
}

// Returns 1 for bad messages too; a wrong type or a null message is only logged and adds nothing
// to the collector.
int IdxBrowseCallback::processResp(CNMessageBase* message) {
  EvDebug log;
  if (message != nullptr && message->getFamily() == databrowse::BrowseResponse::kFamily &&
      message->getType() == databrowse::BrowseResponse::kType) {
    ProcessNonCallbackResponse(message);
  } else if (message != nullptr) {
    log.Error(kCallbackTag, "Unexpected message type: %d/%d", message->getFamily(), message->getType());
  } else {
    log.Error(kCallbackTag, "Index metadata browse response is invalid");
  }
  return 1;
}

// The snapshot names sit three levels below an item: advanced data, index metadata, NAS metadata.
// An item lacking one of these is skipped and the rest are still read, so the caller sees no
// failure, only fewer items.
int IdxBrowseCallback::ProcessNonCallbackResponse(CNMessageBase* response) {
  EvDebug log;
  const CNMessageBase* data = response != nullptr ? response->getObjectAccessor(6, 9) : nullptr;
  if (data == nullptr) return 1;
  const CNMessageList* list = data->getlistobject(3, 6);
  log.DebugLvl(kCallbackTag, 3, "Received [%d] items", list != nullptr ? static_cast<int>(list->size()) : 0);
  for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
    const CNMessageBase& item = (*list)[i];
    const CNMessageBase* advanced = item.getObjectAccessor(9, 21);
    if (advanced == nullptr) {
      log.DebugLvl(kCallbackTag, 4, "Advanced data not set");
      continue;
    }
    const CNMessageBase* indexMetadata = advanced->getObjectAccessor(11, 14);
    if (indexMetadata == nullptr) {
      log.DebugLvl(kCallbackTag, 4, "Index browse metadata not set");
      continue;
    }
    const CNMessageBase* nas = indexMetadata->getObjectAccessor(21, 21);
    if (nas == nullptr) {
      log.DebugLvl(kCallbackTag, 4, "NAS browse metadata not set");
      continue;
    }
    FInfoRespItem found;
    // All three ids are stored for every item, with whatever text the fields hold; QueryIndexV2
    // picks the values by id, not by position.
    found.metadata.push_back({kNFSMetaFullSnapName, nas->getstring(1, 1)});
    found.metadata.push_back({kNFSMetaIncrSnapName, nas->getstring(2, 5)});
    found.metadata.push_back({kNFSMetaVolumePath, nas->getstring(3, 9)});
    // The message carries these as signed 32-bit numbers; the cast restores values above
    // 2147483647, for example -1 becomes 4294967295.
    found.afile = static_cast<uint32_t>(advanced->getint32(12));
    found.agroup = static_cast<uint32_t>(advanced->getint32(14));
    found.offset = static_cast<uint64_t>(advanced->getint64(13));
    found.mtime = static_cast<uint32_t>(item.getint32(2));
    found.path = item.getstring(7, 13);
    const CNMessageBase* version = advanced->getObjectAccessor(7, 10);
    found.extra1 = version != nullptr ? static_cast<uint64_t>(version->getint64(0)) : 0;
    found.extra2 = static_cast<uint64_t>(advanced->getint64(15));
    found.extra3 = static_cast<uint64_t>(item.getint64(3));
    log.DebugLvl(kCallbackTag, 4, "Adding path [%s] into metadata structure", found.path.c_str());
    mItems.push_back(found);
  }
  return 1;
}
