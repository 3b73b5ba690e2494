#pragma once
// Argument and result of MerrowBase::Initialize.

#include <cstdint>

class EvJobReturnData;
class QXArchive;
class QXJobCtrlClient;

struct initArgs_t {
  // Progress and end reporting object of the job; may be null.
  EvJobReturnData* returnData = nullptr;
  // 1 file data, 2 and 4 (log data) for other kinds of job.
  uint64_t dataType = 0;
  // Application type given to the pipeline.
  uint64_t applicationType = 0;
  // 1 management server, 2 media server, 4 client.
  uint32_t platformKind = 0;
  // Copied into the archive create arguments.
  uint64_t createOption = 0;
  // 0 = no archive group.
  uint64_t archiveGroupId = 0;
  // Written by Initialize and copied into the archive create arguments.
  uint64_t archiveFlags = 0;
};

struct initRet_t {
  // Creation time of the archive file created, 0 when none was.
  int64_t createTime = 0;
  // The process's archive client; null in a parent.
  QXArchive* archive = nullptr;
  QXJobCtrlClient* jobControl = nullptr;
};
