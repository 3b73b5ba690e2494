#pragma once
// A host's per-item callback object, handed to the job driver with
// setFSItemCallbackObj. The engine tells it the storage server of its
// pipeline and every archive file it creates.

#include <cstdint>
#include <string>

#include "qx/archive_file_id.h"

class IBackupItemCallbackInterface {
 public:
  virtual ~IBackupItemCallbackInterface() {}
  // True when the host's index does not use collect-file offsets
  // (Indexing v2).
  virtual bool skipOffset() = 0;
  // The storage server name of the pipeline just set up.
  virtual void setStorageServerName(const std::string& name) = 0;
  // The id of an archive file just created.
  virtual void setArchiveFileId(const ArchiveFileId_t& id) = 0;
  // Where an item's data begins in the open archive file: `item` as the
  // index knows it, `offset` the archive file's size before the item was
  // sent. False when the host could not record it (the backup then fails).
  virtual bool updateArchFileOffset(const std::string& item, uint64_t offset) = 0;
};
