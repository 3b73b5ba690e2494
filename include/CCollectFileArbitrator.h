#pragma once
// Hands collect files to workers by disk group in the parent. Disk-group
// arbitration is not built yet: an arbitrator never reports itself
// initialised, so the parent keeps classic dispatch.

#include <cstdint>

class EvEvent;
class MerrowBase;

class CCollectFileArbitrator {
 public:
  CCollectFileArbitrator(EvEvent& event, MerrowBase* jobDriver, bool flag);
  CCollectFileArbitrator(const CCollectFileArbitrator&) = delete;
  CCollectFileArbitrator& operator=(const CCollectFileArbitrator&) = delete;

  // 1 when the arbitrator can hand out collect files, else 0 (always 0 here).
  int32_t IsInitialized() const { return initialized; }

 private:
  MerrowBase* jobDriver;
  int32_t initialized = 0;
};
