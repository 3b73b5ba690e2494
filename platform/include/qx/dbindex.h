#pragma once
// Index helpers of the database agents: the database path translator
// (`DBPathTranslator`), which makes the items of a snapshot job browsable in
// the index of the job that catalogues them, and the log-backup context
// (`DBLogBackupContext`), which names database log items for the index, and
// the log backup's metadata object (`DBLogBackupMetadata`).
//
// The translator learns the snapshot job's archive files from the archive
// catalog (qx/archive.h) and records what it tells the index in the journal
// of the process's job (EvDebug::setJobId):
//   "updateBrowsableIndex"  snapshotJob=, archiveFiles=<ids, comma separated>,
//                           backupLevel=, jobToken=, indexServer=, serverName=
//   "updateSybaseCatalog"   snapshotJob=, archiveFile=, name=
//
// Knob: "DBPathTranslator.updateBrowsableIndex = refuse" makes
// updateBrowsableIndex fail (-1) without recording anything.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class QXJobCtrlClient;
class EvEvent;

class DBPathTranslator {
 public:
  // Keeps the arguments; the lists start empty. Nothing is contacted.
  DBPathTranslator(bool browse, unsigned hivemarkId, unsigned appType, unsigned long long snapshotJobId,
                   const std::string& indexServer, const std::string& serverName, unsigned appId)
      : m_browse(browse),
        m_hivemarkId(hivemarkId),
        m_appType(appType),
        m_snapshotJobId(snapshotJobId),
        m_indexServer(indexServer),
        m_serverName(serverName),
        m_appId(appId) {}
  ~DBPathTranslator() {}
  DBPathTranslator(const DBPathTranslator&) = delete;
  DBPathTranslator& operator=(const DBPathTranslator&) = delete;

  // Fills the archive-file list with the ids of the catalog's archive files
  // of the snapshot job (and of the hivemark, when not 0), in catalog order.
  // Returns 0 (the list may be empty), or -1 (list unchanged) when the
  // catalog cannot be read.
  int getArchiveFileIdsFromIndexForAJob();
  // Tells the index to make the listed archive files browsable for the job
  // of `jobToken` at `backupLevel`. The job-control client may be null.
  // Returns 0, or -1 when refused or when the journal cannot be written.
  int updateBrowsableIndex(QXJobCtrlClient* jobControl, int& backupLevel, const std::string& jobToken);
  // Appends the manifest files of the snapshot job to `paths`. Database
  // snapshots are not taken on this platform, so none are known: -1, `paths`
  // unchanged.
  int getSybManifestFiles(std::list<std::string>& paths);
  // Records that an archive file holds the database file `name`. Returns 0,
  // or -1 when the journal cannot be written.
  int UpdateSybaseCatalog(uint32_t archiveFileId, const std::string& name);

  const std::vector<uint32_t>& archiveFileIds() const { return m_archiveFileIds; }
  unsigned long long snapshotJobId() const { return m_snapshotJobId; }

 private:
  bool m_browse;
  unsigned m_hivemarkId;
  unsigned m_appType;
  unsigned long long m_snapshotJobId;
  std::string m_indexServer;
  std::string m_serverName;
  unsigned m_appId;
  std::vector<uint32_t> m_archiveFileIds;
};

// Tape-index pruning of the database agents' snapshot jobs.
class OzuSnapUtilDb {
 public:
  // Prunes the tape index of an application (cache type 0: the tape index)
  // before a new backup cycle's index is created. This platform keeps no
  // tape index: nothing is pruned, `path` (the file the pruning leaves for
  // the indexing service) is emptied, and the request is journaled for the
  // process's job as "deleteIndex" {hivemarkId, appId, appType, cacheType,
  // indexServer}. Returns 0; -1 (nothing journaled, `path` untouched) when
  // the knob "OzuSnapUtilDb::deleteIndex" refuses. The event object is not
  // used.
  static int deleteIndex(EvEvent* event, unsigned long& hivemarkId, int& appId, int& appType, int& cacheType,
                         std::string& indexServer, std::string& path);
};

// How a database agent names its log items for the index. This base serves
// items without a database meaning: no create time, and the index knows an
// item by its path. An agent hands the job driver a subclass.
class DBLogBackupContext {
 public:
  DBLogBackupContext() {}
  virtual ~DBLogBackupContext() {}
  DBLogBackupContext(const DBLogBackupContext&) = delete;
  DBLogBackupContext& operator=(const DBLogBackupContext&) = delete;

  // The time the log item at `path` was created (seconds); 0 when unknown.
  virtual int64_t getCreateTimeFromPath(const std::string& path, unsigned long appType) {
    (void)path;
    (void)appType;
    return 0;
  }
  // The name the index knows the item by: `path` itself here.
  virtual std::string getIndexingPath(const std::string& path, unsigned long appType) {
    (void)appType;
    return path;
  }
};

// The metadata of a database log backup, carried by the collect file's
// "%DBLOGBKPMETADATAFILE%" line: the text after the tag, kept as the log
// sweep's description of the logs it backs up.
class DBLogBackupMetadata {
 public:
  // Length of the tag that opens a metadata line.
  static const size_t s_metadataLength;

  // Builds `object` from a metadata line. 0 with `object` replaced; -1
  // (`object` untouched) when the line does not begin with the tag.
  static int CreateMetadataObject(const std::string& line, std::unique_ptr<DBLogBackupMetadata>& object);

  // The text after the tag.
  const std::string& getText() const { return m_text; }

 private:
  explicit DBLogBackupMetadata(const std::string& text) : m_text(text) {}
  std::string m_text;
};
