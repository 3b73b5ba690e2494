// The database-snapshot, wildcard and consistency-point mappers are not part
// of this build yet. Each one can be made and handed out, but
// its set-up fails with an error in the log and it stays disabled, so a job
// that needs it fails its set-up (or runs without proxy mapping) rather
// than reading paths that were never mapped.

#include "mappers/DBSnapContentMapper.h"
#include "mappers/FLRConsistencyPtMapper.h"
#include "mappers/WildCardContentMapper.h"

namespace {
const char kNotAvailable[] = "%s is not available in this build";
}  // namespace

DBSnapContentMapper::DBSnapContentMapper() {}
DBSnapContentMapper::~DBSnapContentMapper() {}

int DBSnapContentMapper::initialize(char*, int, int, bool, const unsigned&, const char*,
                                    const unsigned long&, const unsigned long&,
                                    const std::string&) {
  mLog.Error("DBSnapContentMapper::initialize", kNotAvailable, "The database snapshot mapper");
  mEnabled = false;
  return 0;
}

bool DBSnapContentMapper::populateOnDemandFileList(
    std::list<std::string>&, std::map<uint64_t, std::vector<NuvikSnapshotEntity>>&) {
  mLog.Error("DBSnapContentMapper::populateOnDemandFileList", kNotAvailable,
             "The on-demand file list");
  return false;
}

DBPathTranslator* DBSnapContentMapper::getDBPathTransObject() { return nullptr; }

WildCardContentMapper::WildCardContentMapper() {}
WildCardContentMapper::~WildCardContentMapper() {}

int WildCardContentMapper::initialize(const char*) {
  mLog.Error("WildCardContentMapper::initialize", kNotAvailable, "The wildcard proxy mapper");
  mEnabled = false;
  return 0;
}

FLRConsistencyPtMapper::FLRConsistencyPtMapper() {}
FLRConsistencyPtMapper::~FLRConsistencyPtMapper() {}

int FLRConsistencyPtMapper::initialize(const char*) {
  mLog.Error("FLRConsistencyPtMapper::initialize", kNotAvailable, "The consistency-point mapper");
  mEnabled = false;
  return 0;
}
