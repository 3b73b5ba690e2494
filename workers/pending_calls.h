#pragma once
// Calls of the backup loop, the catalog pass and the job end into
// operations whose home is elsewhere in the engine (item metadata, item
// opening through an indexing connection, job error-decision rules). Each answer
// follows the contract of the operation it stands for; while that operation
// is not part of the build, the call says so in the log and answers as a
// failure (or as "nothing there" where that is the true answer), so no job
// reports work it did not do. Internal to workers/.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/shared_ptr.hpp>

#include "qx/error.h"

class IndexingConnection;
class MerrowFile;
class QXJobCtrlClient;
struct subclientFiles;

namespace pending {

// The item's index metadata (in-band without a connection). 0 sent, 2 the
// phase fails, any other value: skip the item.
int sendItemMetaData(MerrowFile& file, FILE* failures, int backupType, bool nfsIncrSnapDiff,
                     IndexingConnection* connection);
// The item's file-level-analytics properties. True when sent.
bool sendItemFLAProps(MerrowFile& file);
// Item opening of the catalog pass, with its indexing connection (failed
// items go to the index through it): 0, 1 or 2 as above.
int openCatalogItem(MerrowFile& file, subclientFiles* files, std::ifstream& collect, FILE* failures,
                    IndexingConnection* connection, bool skipLockTest);
// The PostgreSQL agent's job error-decision rules over the failures file
// (delimiter ':'): 10 quit, 2 fail, 1 complete with errors, 0 skip, -1 no
// rules could be had. `pattern` and `file` name the deciding rule and line.
int postgresJobDecision(QXJobCtrlClient* jobControl, const std::string& failuresFile, std::string& pattern,
                        std::string& file);

}  // namespace pending
