// Disk-group arbitration of collect files (not built yet: classic dispatch
// stays on).

#include "CCollectFileArbitrator.h"

#include "qx/event.h"

CCollectFileArbitrator::CCollectFileArbitrator(EvEvent& event, MerrowBase* driver, bool)
    : jobDriver(driver) {
  event.DebugLvl("CCollectFileArbitrator", 2,
                 "Disk-group arbitration is not available; collect files are handed out by classic dispatch");
}
