/*
 * Readies an archive client for buffers: the pipeline is set up before the file is created, and 0
 * reports that either step failed.
 */
#include "archive_setup.h"

namespace qxtest {

uint32_t openArchiveFile(QXArchive& archive, uint64_t jobId) {
  SetupPipelineArgs_t setup;
  setup.setupVersion = 1;
  setup.jobId = jobId;
  setup.numStreams = 1;
  if (archive.setupPipeline(&setup, "", nullptr) != 0) return 0;
  CreateArgs_t create;
  create.name = "test";
  CreateRet_t created;
  if (archive.create(&create, &created) != 0) return 0;
  return created.archiveFileId.aFileNumber;
}

}  // namespace qxtest
