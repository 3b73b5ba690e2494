#pragma once
// The database snapshot mapper: maps the files of a database between the
// database host and their places in the job's mounted snapshots.
//
// On top of the snapshot file-system mapper (which loads and mounts the
// job's snapshot set), a database path translator turns the set into the
// database's entities: each with a host path, a proxy path (its place in
// the mounted snapshot) and an id. populateOnDemandFileList then fills an
// exact host-to-proxy map, which the four path translations use instead of
// the snapshot file-system mapping: no prefix matching, and "/" always maps
// to "/". Until the map is filled, every other path is "not found".
//
// One instance per process (ContentManagerHelper), used by one thread.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "mappers/SnapFSContentMapper.h"
#include "qx/dbindex.h"

class DBPathTranslator;

// One on-demand snapshot entity.
struct NuvikSnapshotEntity {
  std::string proxyPath;
  std::string hostPath;
  uint64_t entityId = 0;
  bool isLogEntity = false;
};

class DBSnapContentMapper : public SnapFSContentMapper {
 public:
  DBSnapContentMapper();
  ~DBSnapContentMapper() override;

  using SnapFSContentMapper::initialize;
  // Loads the snapshot set of the job named by `jobIdText` and translates it
  // into the database's entities, by the translation of `appType` (5, 22,
  // 61, 62, 80, 103, 104, 125, 126, 135). For types 61 and 135 without an
  // engine type (0), a command-line subclient takes its instance's snapshot
  // engine. `vqName` is the job's spool ward name text. True when the
  // translator holds the entities; false (with the reason in the log) when
  // the application cannot be read, the snapshot set cannot be loaded, the
  // translator's archive files cannot be had, the translation fails or the
  // type has none. A later call makes a new translator.
  bool initialize(char* jobIdText, int clientId, int engineType, bool mount, const unsigned& hivemarkId,
                  const char* vqName, const unsigned long& appId, const unsigned long& appType,
                  const std::string& jobToken);
  // The three-argument snapshot file-system set-up (the stored engine type).
  int initialize(char* jobIdText, int hivemarkId, int clientId);
  // Types 22 and 80: a database snapshot utility over the set, then the
  // snapshot file-system mapping (returns the enabled state); other types:
  // the five-argument snapshot file-system set-up.
  int initialize(const char* jobIdText, int hivemarkId, int clientId, int engineType, bool mount, int appId,
                 unsigned long appType, int backupLevel);

  // Fills `files` with the entities' host paths and `entities` with the
  // entities by id (both cleared first; duplicates kept), and rebuilds the
  // host-to-proxy map (a later entity with the same host path wins). False,
  // with nothing changed, without a translator or entities.
  bool populateOnDemandFileList(std::list<std::string>& files,
                                std::map<uint64_t, std::vector<NuvikSnapshotEntity>>& entities);

  // Host path -> proxy path, exact: 0 found, 2 not found (also for an empty
  // or null path; `out` unchanged). The buffer form writes at most `size`
  // bytes, the text cut to size - 1 and always terminated.
  int MakeProxyPathFromHostPath(const char* host, char* out, int size) override;
  int MakeProxyPathFromHostPath(const std::string& host, std::string& proxy) override;
  // Proxy path -> host path (the first entry in host-path order whose proxy
  // path it is): 0 found, -2 not found (also for an empty or null path;
  // `out` unchanged). The buffer form as above.
  int MakeHostPathFromProxyPath(const char* proxy, char* out, int size) override;
  int MakeHostPathFromProxyPath(const std::string& proxy, std::string& host) override;

  // The translator of the last full initialize; null before it. Owned by
  // the mapper.
  DBPathTranslator* getDBPathTransObject() { return mDBPathTranslator; }
  unsigned long& getAppType() { return mAppType; }
  // The translator's answers (a translator is required); -1 without one.
  int updateBrowsableIndex(QXJobCtrlClient* jobControl, QXBkpLevel& level);
  int appendBrowsablePathToDirChange(FILE* file);

 protected:
  std::map<std::string, std::string> mHostToProxyMap;
  DBPathTranslator* mDBPathTranslator;
  unsigned long mAppId;
  unsigned long mAppType;
  std::string mJobToken;

 private:
  // Steps of the full initialize.
  bool findEngineFromApplication(unsigned hivemarkId, unsigned long appId, int& engineType);
  bool translateByAppType();
  // The lookups behind the path translations; false when not found.
  bool proxyOfHost(const std::string& host, std::string& proxy);
  bool hostOfProxy(const std::string& proxy, std::string& host);
};
