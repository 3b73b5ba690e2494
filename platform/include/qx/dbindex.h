#pragma once
// Index helpers of the database agents: the database path translator
// (`DBPathTranslator`), which makes the items of a snapshot job browsable in
// the index of the job that catalogues them, and the log-backup context
// (`DBLogBackupContext`), which names database log items for the index, and
// the log backup's metadata object (`DBLogBackupMetadata`).
//
// The translator learns the snapshot job's archive files from the archive
// catalog (qx/archive.h) and the database's files (its entities) from
// "<root>/dbsnap/<snapshotJobId>", one record per line in the form of the
// snapshot-set file (qx/snapshot.h):
//   entity  host id log proxy
// `host` is the file's path on the database host, `id` the entity's 64-bit
// id (several files may share one), `log` 1 for a log entity (absent: 0),
// and `proxy`, when present, the file's place in the mounted snapshot; when
// absent, the place is worked out from the snapshot set: the file's path
// below the source path of the volume that holds it (the longest such
// source path), taken below that volume's mount path. Records keep their
// order. Another kind, a field without '=' or a number that does not read
// make the file unreadable.
//
// It records what it tells the index in the journal of the process's job
// (EvDebug::setJobId):
//   "translateSrcPathIntoMountPath"  snapshotJob=, by=<element list or
//                           function the caller passed>, entities=<count>
//   "updateBrowsableIndex"  snapshotJob=, archiveFiles=<ids, comma separated>,
//                           backupLevel=, jobToken=, indexServer=, serverName=
//   "updateSybaseCatalog"   snapshotJob=, archiveFile=, name=
//   "appendBrowsablePathToDirChange"  snapshotJob=, paths=<count>
//
// Knobs (knobs.ini): "DBPathTranslator.updateBrowsableIndex = refuse" makes
// updateBrowsableIndex fail (-1) without recording anything; the counted
// knobs "DBPathTranslator.getArchiveFileIdsFromIndexForAJob",
// "DBPathTranslator.translateSrcPathIntoMountPath",
// "DBPathTranslator.getSybManifestFiles",
// "DBPathTranslator.UpdateSybaseCatalog" and
// "DBPathTranslator.appendBrowsablePathToDirChange" make those calls fail
// the same way.
//
// The log backup's metadata object records the log items it is asked about
// in the journal of the job it is given:
//   "dbLogBackupItem"       name=, metadata=
// The counted knob "DBLogBackupMetadata.updateLogItem = refuse" makes
// updateLogItem answer 0 without recording anything.
//
// The database utility tells the job manager the sizes of a job's
// databases in the journal of the job the message names (field 2; the
// process's job when it names none):
//   "updateDbInfo"          message=<the message's text form>
// The counted knob "OzuDBUtil.updateDbInfo = refuse" makes it fail without
// recording anything.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qx/error.h"

class CNMessageBase;
class QXJobCtrlClient;
class EvEvent;
class SMVolSnapInfo;

// A backup level as the index is told it: 1 full, 2 incremental, 4
// differential.
typedef int QXBkpLevel;

// One file of a database snapshot: its place in the mounted snapshot, the
// source path of the volume that holds it ("" when its place was given),
// its path on the database host, and its entity's id.
struct DBFileSnapshotEntity {
  std::string proxyPath;
  std::string volumePath;
  std::string hostPath;
  uint64_t entityId = 0;
};

// How a database agent names the files of its snapshot: the element list a
// translation is asked for by. Each list is made for one translation.
class DBElementList {
 public:
  DBElementList() {}
  virtual ~DBElementList() {}
  DBElementList(const DBElementList&) = delete;
  DBElementList& operator=(const DBElementList&) = delete;
  // The list's kind, as the journal records it.
  virtual const char* kindName() const = 0;
  // Told each host path translated, in order; the base keeps nothing.
  virtual void addTranslatedPath(const std::string& hostPath) { (void)hostPath; }
};

class SybaseDBElement {
 public:
  explicit SybaseDBElement(const std::string& text) : m_text(text) {}
  const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

// Keeps one element per translated host path.
class SybaseDBElementList : public DBElementList {
 public:
  SybaseDBElementList() : m_elements(new std::vector<SybaseDBElement>()) {}
  ~SybaseDBElementList() override {
    delete m_elements;
    m_elements = nullptr;
  }
  const char* kindName() const override { return "SybaseDBElementList"; }
  void addTranslatedPath(const std::string& hostPath) override { m_elements->emplace_back(hostPath); }
  const std::vector<SybaseDBElement>& elements() const { return *m_elements; }

 private:
  std::vector<SybaseDBElement>* m_elements;
};

class MySqlDBElementList : public DBElementList {
 public:
  const char* kindName() const override { return "MySqlDBElementList"; }
};

// One file of a database's snapshot, as an agent hands it to its element
// list.
class DBElement {
 public:
  virtual ~DBElement() {}
  // The file's path on the database host.
  virtual std::string getElementPath() const = 0;
  // True when the file is one of the database's logs.
  virtual bool isLogElement() const = 0;
};

// A file of a PostgreSQL data or tablespace directory.
class PostGreSqlDBElement : public DBElement {
 public:
  PostGreSqlDBElement() {}
  explicit PostGreSqlDBElement(const std::string& path) : filePath(path) {}
  std::string getElementPath() const override { return filePath; }
  bool isLogElement() const override { return false; }

  std::string filePath;
};

class PostGreSqlDBElementList : public DBElementList {
 public:
  const char* kindName() const override { return "PostGreSqlDBElementList"; }
  // The path the index knows the element's file by: "/+DBDIR+" followed by
  // the file's path, so the files of a data directory lie below that
  // directory's browse entry ("/+DBDIR+<directory>"). "" for an element
  // without a path.
  std::string getIndexPath(const DBElement& element) const;
};

// A path-translation function of a database agent: (path on the database
// host, source path of the volume holding it, mount path of that volume's
// snapshot) -> the path in the snapshot, "" when the path is not on the
// volume.
typedef std::string (*DBPathTranslateFn)(const std::string& hostPath, const std::string& volumeSource,
                                         const std::string& volumeMount);

// The Oracle agent's path translation.
class OraElement {
 public:
  static std::string translatePath(const std::string& hostPath, const std::string& volumeSource,
                                   const std::string& volumeMount);
};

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
  // catalog cannot be read or the knob refuses.
  int getArchiveFileIdsFromIndexForAJob();

  // Builds the entity list from the snapshot job's entity records (see
  // above) against the loaded snapshot set `set`, the paths worked out by
  // the built-in rule (for an element list, which is told each host path) or
  // by `translate`. Success with the list replaced; an errno error (list
  // unchanged) when no entities are recorded, the records cannot be read, a
  // file lies on no volume of the set, `translate` is null or answers "",
  // or the knob refuses.
  CWuError translateSrcPathIntoMountPath(const SMVolSnapInfo& set, DBElementList& elements);
  CWuError translateSrcPathIntoMountPath(const SMVolSnapInfo& set, DBPathTranslateFn translate);
  // The entities of the last successful translation, in record order.
  const std::list<DBFileSnapshotEntity>& getEntityList() const { return m_entities; }
  // True when a file of entity `id` is a log file.
  bool checkIfLogEntity(uint64_t id) const { return m_logEntities.count(id) != 0; }

  // Tells the index to make the listed archive files browsable for the job
  // of `jobToken` at `backupLevel`. The job-control client may be null.
  // Returns 0, or -1 when refused or when the journal cannot be written.
  int updateBrowsableIndex(QXJobCtrlClient* jobControl, QXBkpLevel& backupLevel, const std::string& jobToken);
  // Writes the host path of every entity, one per line, to `file` (each
  // path once, in entity order). Returns 0, or -1 for a null file, a write
  // error, a journal that cannot be written, or the knob.
  int appendBrowsablePathToDirChange(FILE* file);
  // Appends the manifest files of the snapshot job to `paths`: the job's
  // entity records ("<root>/dbsnap/<snapshotJobId>") are its manifest.
  // Returns 0, or -1 (`paths` unchanged) when no entities are recorded for
  // the job or the knob refuses.
  int getSybManifestFiles(std::list<std::string>& paths);
  // Records that an archive file holds the database file `name`. Returns 0,
  // or -1 when the journal cannot be written or the knob refuses.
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
  std::list<DBFileSnapshotEntity> m_entities;
  std::set<uint64_t> m_logEntities;

  // Shared steps of the two translations; `translate` null means the
  // built-in rule.
  CWuError translateWith(const SMVolSnapInfo& set, const char* by, DBPathTranslateFn translate,
                         DBElementList* elements);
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

  // Tells the log backup that its log item `indexingName` is being backed up
  // by job `jobId`. 1 when it was recorded: the item's archive-file offset
  // is then to be kept for it; 0 when it could not be (nothing recorded).
  int updateLogItem(int64_t jobId, const std::string& indexingName) const;

 private:
  explicit DBLogBackupMetadata(const std::string& text) : m_text(text) {}
  std::string m_text;
};

// Database information the job manager keeps for a database agent.
class OzuDBUtil {
 public:
  // Hands the job manager an Ozu::DBInfoUpdate (qx/message.h). 0 when it
  // was recorded; non-zero with the reason in `error` when the message is
  // of another type, the knob refuses or the journal cannot be written.
  // The context is not used (callers pass null).
  static int updateDbInfo(const CNMessageBase& message, std::string& error, void* context = nullptr);
};
