#pragma once
// Pieces of the create-index step that live in files of their own.
// Internal to workers/.

#include <list>
#include <string>

class MerrowBase;

namespace workers {

// The index server the job's index goes to: "-d", or "-idxvq" when the
// application type sends through it.
std::string indexServer(MerrowBase& job);
// The second of the two host names the index-server text names.
std::string indexServerName(const std::string& server);

// The snapshot and database inputs of the create-index step, in order:
// tape-index pruning, the snapshot job's metadata files of a snap-to-tape
// copy of application type 104, the manifest files of one of type 5, and
// the previous index image mode of an NFS snapshot backup copy. Files to
// hand over with the directory change are appended to `sendList`. 0, or -1
// when one of them fails.
int addSnapshotAndDatabaseInputs(MerrowBase& job, std::list<std::string>& sendList);

}  // namespace workers
