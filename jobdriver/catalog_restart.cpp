// Progress of a catalog pass (snapshot-catalog and VTL jobs): the parent
// reports the workers' offsets to the job manager as the restart string, and
// a worker decides how often it reports its offset.

#include <cstdio>
#include <ctime>
#include <string>

#include "MerrowBase.h"
#include "qx/log.h"
#include "qx/registry.h"

namespace {

// Seconds between two catalog updates sent to the job manager; -1 until read
// from the registry (once per process).
int64_t m_catalogUpdateInterval = -1;
// When the last catalog update was sent (0: none yet).
int64_t m_lastCatalogUpdateTime = 0;

constexpr int64_t kDefaultCatalogUpdateInterval = 300;

int64_t catalogUpdateInterval(int64_t jobId) {
  if (m_catalogUpdateInterval != -1) return m_catalogUpdateInterval;
  unsigned long value = 0;
  QXPlatformInfo registry;
  if (registry.getNumber("FileSystemAgent", "nMinTimeToSendCatalogRestartUpdate", &value)) {
    m_catalogUpdateInterval = static_cast<int64_t>(value);
    QX_LOG(1, jobId, "Valid Catalog Restart update interval registry override [%ld] found.",
           static_cast<long>(m_catalogUpdateInterval));
  } else {
    m_catalogUpdateInterval = kDefaultCatalogUpdateInterval;
    QX_LOG(1, jobId, "No minimum Catalog Restart update interval registry override found, using default [%ld].",
           static_cast<long>(m_catalogUpdateInterval));
  }
  return m_catalogUpdateInterval;
}

}  // namespace

void MerrowBase::resetCatalogRestartStateForTests(int64_t lastSent) {
  m_catalogUpdateInterval = -1;
  m_lastCatalogUpdateTime = lastSent;
}

void MerrowBase::UpdateCatalogRestartInfo() {
  const int64_t jobId = bkArgs.jobId;
  const int64_t interval = catalogUpdateInterval(jobId);
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const int64_t since = now - m_lastCatalogUpdateTime;
  if (since < interval) {
    QX_LOG(3, jobId, "Catalog Restart update was sent only %ld seconds ago, this update ignored since not minimum wait of %ld",
           static_cast<long>(since), static_cast<long>(interval));
    return;
  }
  m_lastCatalogUpdateTime = now;

  std::string text;
  char part[64];
  for (const RestartInfo_t& entry : restartList) {
    if (entry.offset != -1 && entry.offset <= 0) continue;
    snprintf(part, sizeof part, "-o %d|%d ", entry.collectNum, entry.offset);
    text += part;
  }
  if (text.empty()) {
    QX_LOG(3, jobId, "There is no catalog backup progress to send to JM");
    return;
  }
  QX_LOG(1, jobId, "Sending Catalog Restart string to JM :%s:", text.c_str());
  if (jobObject == nullptr) return;
  const int stored = jobObject->setRestartString(text);
  jobObject->setRCID(0);
  if (jobObject->updateInfo(false, nullptr) != 1 || stored != 1)
    QX_LOG(-1, jobId, "Error in sending the restart string to JM.");
}

uint64_t MerrowBase::CalculateCatalogJMUpdateValue(uint64_t explicitInterval, uint64_t totalItems) {
  if (explicitInterval != static_cast<uint64_t>(-1)) return explicitInterval;
  if (totalItems < 10000) return 500;
  if (totalItems < 100000) return 5000;
  if (totalItems < 1000000) return 50000;
  return 500000;
}
