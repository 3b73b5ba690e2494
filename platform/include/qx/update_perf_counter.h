#pragma once
// Receiver of performance-counter reports from the archive pipeline layer.
// An object registered with QXArchive::SetUpdateCounterModule (or
// CPipelayer::SetUpdateCounterModule) is called back once when the layer's
// pipeline closes. The argument identifies the counter report's destination
// for QXJobPerfManager: it points at the pipeline's job id (a uint64_t) and
// is valid only during the call.

class CUpdatePerfCounter {
 public:
  virtual void OnUpdatePerfCounter(void* perfManager) = 0;

 protected:
  // Not deleted through this interface.
  ~CUpdatePerfCounter() = default;
};
