// The task object of a backup job: its properties, read from the job's state
// file.

#include <cstdio>

#include "core/ini_file.h"
#include "qx/jobmgr.h"

EvBkpTask::EvBkpTask(int64_t jobId, int, void*) : m_jobId(jobId) {}

int EvBkpTask::getBoolProperty(uint32_t propertyId, bool& value) const {
  char key[40];
  snprintf(key, sizeof key, "taskProperty.0x%08X", propertyId);
  std::string text;
  if (!qx::readJobState(static_cast<uint64_t>(m_jobId), key, text)) return 1;
  bool parsed = false;
  if (!qx::parseIniBool(text, parsed)) return 1;
  value = parsed;
  return 0;
}
