#pragma once
// Configuration objects of the application manager: the application (a
// subclient of a managed installation), its client, instance, subclient,
// backup set and content.
//
// Storage, one INI file per object under "<root>/config/" (same syntax as the
// registry: "[Section]", "name = value", '#' and ';' comments; dots allowed
// in names; a key repeated in [Content] gives one content line per
// occurrence, in file order):
//
//   app_<appId>.ini
//     [Application] HivemarkId (must match the id asked for; default: any),
//                   AppType (number), ClientName (default: the local client),
//                   InstanceId (none by default), IndexingV2 (bool),
//                   EnableArchiveProperties (bool)
//     [Subclient]   Id (default appId), Name, GUID, SetATime,
//                   BackupOnlyArchivingFiles, ReadBufferSizeInKB, UseBlockLevelBackup,
//                   DMRuleFlag, SRMDataCollectionOptions, OnDemand, DataBackupStreams
//                   (default 1), HonorArchiverAgentRetention, SnapEngine,
//                   EnableSnapBackups, DefaultSubclient, CommandLineSubclient,
//                   VolumeSnapshot, ClusterType (present: a distributed
//                   subclient), BkpRefTime
//     [BackupSet]   Name, SingleInstanceSilo, OnDemand, ArchivingEnabled
//     [Content]     Path = <one backup content path per line>; for the
//                   proxy-host application types (25, 40, 87) a line is a
//                   pair "<collect path>|<local path>" ('|' is the content
//                   mappers' delimiter; a line without it is not a pair)
//   client_<clientName>.ini
//     [Client]      Id, HostName (default: the client name), OSId,
//                   PersonalWorkstation
//     [ClientProperties] OpenVMSProxyClientId, PlanId
//   instance_<instanceId>.ini
//     [Instance]    Name, Type, SnapEngine, ClientName, LastSyncTime, and any
//                   other property a subclass reads with getProperty
//   errorrules_<clientId>_<appType>.xml
//                 the job error-decision rules of a client and application
//                 type: the text form (qx/message.h) of an
//                 App::JobErrorDecisionRuleList, as the job manager hands it
//                 out (App_JobErrorControlManager)
//
// The local client exists without a client file: its name and id come from
// platform.ini (see qx/installation.h), its other values from its client
// file when there is one.
//
// An object whose file (or section) is missing is not built: the getters that
// hand objects out return null, and getLastError/getErrorString say why.
// Property getters return 0 and write the out value on success; a property
// that is absent gives its default (false, 0, "" unless said otherwise) with
// 0; a value that does not read as the wanted kind returns
// QXCFG_BAD_VALUE and leaves the out value unchanged; it is named, with its
// file, section and value, in the log and on standard error
// (qx::nameUnusableIniValue). The last argument of
// every getter is an unused error context (callers pass null).
//
// Objects read their file once, when built; setters write through to the
// file (under flock, through a temporary and a rename) and to the object.
// Objects handed out by ApplicationId are owned by it and shared by its
// copies; they live as long as the last copy.

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>

// Result codes of the configuration getters and setters.
enum QxConfigResult {
  QXCFG_OK = 0,
  QXCFG_NOT_FOUND = 1,     // the object's file or section is missing
  QXCFG_BAD_VALUE = 2,     // the value does not read as the wanted kind
  QXCFG_NO_VALUE = 3,      // a required value (a GUID) is absent
  QXCFG_WRITE_FAILED = 4,  // the file could not be rewritten
  QXCFG_BAD_ID = 5,        // an application text that names no ids
};

namespace qx {
struct ConfigSection;  // one section of a configuration file (private)
}

// One section of one configuration file: the common part of every
// configuration object.
class QxConfigObject {
 public:
  virtual ~QxConfigObject();

  // True when the object's file and section were found.
  bool valid() const;
  // QxConfigResult of the construction (0 when valid).
  int getLastError() const { return m_lastError; }
  // Why the object is not valid ("" when it is).
  const char* getErrorString() const { return m_errorText.c_str(); }

  // Raw property text. 0 and out when present; QXCFG_NO_VALUE when absent;
  // QXCFG_NOT_FOUND for an invalid object.
  int getProperty(const char* name, std::string& out, void* context = nullptr) const;
  // Stores a property in the file and the object. 0, or QXCFG_NOT_FOUND /
  // QXCFG_WRITE_FAILED (nothing changed).
  int setProperty(const char* name, const std::string& value, void* context = nullptr);
  // Removes a property from the file and the object (absent is fine).
  int removeProperty(const char* name, void* context = nullptr);

 protected:
  QxConfigObject(const std::string& path, const char* section, const std::string& what);
  QxConfigObject(const QxConfigObject&) = default;
  QxConfigObject& operator=(const QxConfigObject&) = default;

  int getBool(const char* name, bool& out, bool def) const;
  int getU64(const char* name, uint64_t& out, uint64_t def) const;
  int getInt(const char* name, int& out, int def) const;
  int getText(const char* name, std::string& out, const std::string& def) const;

  std::shared_ptr<qx::ConfigSection> m_section;
  int m_lastError = QXCFG_OK;
  std::string m_errorText;
};

// The list of backup content paths, in file order.
class ApplBackupContent {
 public:
  using const_iterator = std::list<std::string>::const_iterator;
  // Appends a content line; the id is not kept.
  void addToContentCache(unsigned long id, const std::string& line);
  // Content matching by case (1) or without regard to case (0).
  ApplBackupContent& setContentCaseSensitive() { m_caseSensitive = 1; return *this; }
  ApplBackupContent& setContentCaseInsensitive() { m_caseSensitive = 0; return *this; }
  int caseSensitive() const { return m_caseSensitive; }
  const_iterator begin() const { return m_lines.begin(); }
  const_iterator end() const { return m_lines.end(); }
  size_t size() const { return m_lines.size(); }

 private:
  std::list<std::string> m_lines;
  int m_caseSensitive = 1;
};

class BackupContent : public ApplBackupContent {};

class ClientProperties;

// A client, by name or by id.
class QXClient : public QxConfigObject {
 public:
  // The flag and number are the platform's lookup options; unused here.
  explicit QXClient(const char* clientName, bool remote = false, int options = 0);
  explicit QXClient(uint64_t clientId);

  int getClientId(uint64_t& id, void* context = nullptr) const;
  int getName(std::string& out, void* context = nullptr) const;
  int getNetworkHostname(std::string& out, void* context = nullptr) const;
  // This platform does not mangle: the network host name.
  int getNetworkHostnameMangled(std::string& out, void* context = nullptr) const;
  // Operating-system id; QXCFG_NO_VALUE when the client names none.
  int getOSId(unsigned int& out, void* context = nullptr) const;
  int isPersonalWorkstationEnabled(bool& out, void* context = nullptr) const;
  // The client's properties; null when the client is not valid. Owned by
  // the client.
  ClientProperties* getClientProperties(void* context = nullptr);

 private:
  void load(const std::string& name);
  std::string m_name;
  uint64_t m_localId = 0;  // id from platform.ini for the local client
  bool m_local = false;
  std::shared_ptr<ClientProperties> m_properties;
};

class ClientProperties : public QxConfigObject {
 public:
  explicit ClientProperties(uint64_t clientId);
  // Id of the OpenVMS proxy client (0 when none).
  int getOpenVMSProxyClientId(uint64_t& out, void* context = nullptr) const;
  // Plan id (0 when none).
  int getPlanID(int64_t& out, void* context = nullptr) const;

 private:
  friend class QXClient;
  ClientProperties(const std::string& path, const std::string& what);
};

// An application instance.
class Instance : public QxConfigObject {
 public:
  explicit Instance(uint64_t instanceId);
  ~Instance() override;

  int getInstanceId(uint64_t& out, void* context = nullptr) const;
  int getSnapEngine(unsigned long& out, void* context = nullptr) const;
  // Stores the last synchronisation time (1 marks logs missing at the source).
  int setLastSyncTime(time_t value, void* context = nullptr);

 protected:
  uint64_t m_instanceId;
};

// The instance of a cloud-apps application.
class CloudAppsInstance : public Instance {
 public:
  explicit CloudAppsInstance(uint64_t instanceId) : Instance(instanceId) {}
  int getInstanceType(int& out, void* context = nullptr) const;
};

// The subclient of an application.
class Subclient : public QxConfigObject {
 public:
  explicit Subclient(unsigned long appId);
  ~Subclient() override;

  int getSubclientId(uint64_t& out, void* context = nullptr) const;
  int getName(std::string& out, void* context = nullptr) const;
  // The GUID text; -1 (out unchanged) when none is configured or the
  // subclient is not valid.
  int getGUIDStr(std::string& out, void* context = nullptr) const;
  int getSetATime(bool& out, void* context = nullptr) const;
  int getBackupOnlyArchivingFiles(bool& out, void* context = nullptr) const;
  int getReadBufferSizeInKiloBytes(uint64_t& out, void* context = nullptr) const;
  int getUseBlockLevelBackup(bool& out, void* context = nullptr) const;
  int getDMRuleFlag(unsigned long& out, void* context = nullptr) const;
  int getSRMDataCollectionOptions(unsigned long& out, void* context = nullptr) const;
  int isOnDemandSubclient(bool& out, void* context = nullptr) const;
  int getDataBackupStreams(int& out, void* context = nullptr) const;
  int isHonorArchiverAgentRetention(bool& out, void* context = nullptr) const;
  int getSnapEngine(unsigned long& out, void* context = nullptr) const;
  int getEnableSnapBackups(bool& out, void* context = nullptr) const;
  int isDefaultSubclient(bool& out, void* context = nullptr) const;
  int isCommandLineSubclient(bool& out, void* context = nullptr) const;
  int getVolumeSnapshotEnabled(bool& out, void* context = nullptr) const;
  // The stored backup reference-time text ("" when none).
  int copyBkpRefTime(std::string& out, bool, bool, void* context = nullptr) const;
  int removeBkpRefTime(bool, bool, void* context = nullptr);
  // The backup content, read with the object.
  BackupContent& getBackupContent() { return m_content; }

 protected:
  unsigned long m_appId;
  BackupContent m_content;
};

// A subclient of a distributed-applications cluster ([Subclient] ClusterType).
class DistributedSubclient : public Subclient {
 public:
  explicit DistributedSubclient(unsigned long appId) : Subclient(appId) {}
  // The cluster type (see DistributedAppsClusterTypeName) of the subclient
  // for the given instance id.
  int getClusterType(uint64_t instanceId, int& out, void* context = nullptr) const;
};

// Subclients of the database agents; getSubclient hands them out by
// application type (Oracle 22, 61, 135; MySQL 104; Sybase 5).
class OracleBackpack : public Subclient {
 public:
  explicit OracleBackpack(unsigned long appId) : Subclient(appId) {}
};
class MySqlSubclient : public Subclient {
 public:
  explicit MySqlSubclient(unsigned long appId) : Subclient(appId) {}
};
class SybaseSubclient : public Subclient {
 public:
  explicit SybaseSubclient(unsigned long appId) : Subclient(appId) {}
};

class AutoStreamHandler {
 public:
  // The number of streams for a subclient: its DataBackupStreams (at least
  // 1). 0, or QXCFG_NOT_FOUND for a null or invalid subclient (count unchanged).
  static int GetMaxNumberOfStreams(Subclient* subclient, int& count, bool, int, int,
                                   void* context = nullptr);
};

class BackupSet : public QxConfigObject {
 public:
  explicit BackupSet(unsigned long appId);
  int getName(std::string& out, void* context = nullptr) const;
  int hasSingleInstanceSilo(bool& out, void* context = nullptr) const;
  int isOnDemandBackupset(bool& out, void* context = nullptr) const;
  int isArchvingEnabledBackupset(bool& out, void* context = nullptr) const;
};

// The application type's settings ([Application] of the application's file).
class ApplicationType : public QxConfigObject {
 public:
  explicit ApplicationType(unsigned long appId);
  int isEnableArchiveProperties(bool& out, void* context = nullptr) const;
};

class QXHivemark;

// An application: hivemark id and application id. Cheap to copy; copies
// share the objects handed out.
class ApplicationId {
 public:
  // From "<hivemark id>:<application id>".
  explicit ApplicationId(const char* text);
  explicit ApplicationId(const std::string& text) : ApplicationId(text.c_str()) {}
  ApplicationId(unsigned long hivemarkId, unsigned long appId);

  unsigned long hivemarkId() const { return m_hivemarkId; }
  unsigned long appId() const { return m_appId; }

  // Loads the application's file again. 0 when it resolves.
  int getAppIdInfo();
  // 0 when the application resolves, else its QxConfigResult.
  int getApplicationId(void* context = nullptr) const;
  // The application type; 0 when the application does not resolve.
  unsigned long getAppType(void* context = nullptr) const;

  // The objects of the application; null (with getLastError set) when
  // missing. Owned by this object and its copies.
  Subclient* getSubclient(void* context = nullptr);
  BackupSet* getBackupSet(void* context = nullptr);
  Instance* getInstance(void* context = nullptr);
  QXClient* getClient(void* context = nullptr);
  QXHivemark* getHivemark(void* context = nullptr);
  ApplicationType* getApplicationType(void* context = nullptr);

  // QxConfigResult of the last failed question; 0 when none failed.
  int getLastError() const;
  const char* getErrorString() const;

  // Hands out instances of a subclass of Instance for one application
  // type (the PostgreSQL instance for 125, for example). The factory gets
  // the instance id; it returns a new object that this class then owns.
  using InstanceFactory = Instance* (*)(uint64_t instanceId);
  static void registerInstanceFactory(unsigned long appType, InstanceFactory factory);

 private:
  struct State;
  void fail(int code, const std::string& text) const;
  // True when the application resolves; otherwise records why and is false.
  bool resolvedOrFail() const;
  // Keeps `made` in `slot` when it is a valid object and returns it;
  // otherwise records its error (or `nullText` for no object) and returns null.
  template <class T>
  T* keepValid(std::shared_ptr<T>& slot, const std::shared_ptr<T>& made, const std::string& nullText);
  unsigned long m_hivemarkId = 0;
  unsigned long m_appId = 0;
  std::shared_ptr<State> m_state;
};

// Application types of file-system agents: 17, 18, 19, 20, 21, 29, 36, 40,
// 48, 63, 64, 74 and 134. The three names are the platform's three queries;
// on this platform every file-system type is a Unix file-system type with
// backup sets.
bool isFileSystemAppType(unsigned long appType);
bool isUnixFileSystemAppType(unsigned long appType);
bool IsUnixFsBackupSetType(unsigned long appType);

// The application type this process works for: 0 until the process sets
// it. Process-wide; set once by the job's set-up, read anywhere.
unsigned long GetAppType();
namespace qx {
void setProcessAppType(unsigned long appType);
}

// Whether the application uses the version-2 index ([Application]
// IndexingV2). 0 and out when the application resolves, else its
// QxConfigResult (out unchanged).
int shouldUseIndexingV2(unsigned long hivemarkId, unsigned long appId, bool& out);

// Base of the configuration adapters: objects made for one request to the
// application manager. Keeps the text of the last failure.
class AdaptersBase {
 public:
  AdaptersBase() {}
  virtual ~AdaptersBase();
  AdaptersBase(const AdaptersBase&) = delete;
  AdaptersBase& operator=(const AdaptersBase&) = delete;

  // Why the last request failed ("" when none did).
  const char* getLastErrorString() const { return m_lastError.c_str(); }

 protected:
  std::string m_lastError;
};

// The job error-decision rules the application manager keeps per client and
// application type ("errorrules_<clientId>_<appType>.xml" under config/).
class App_JobErrorControlManager : public AdaptersBase {
 public:
  App_JobErrorControlManager() {}

  // `entity` is the text form of a QxEntities::GenericEntity naming the
  // client in field 17. Fills `rules` with the rules text kept for that
  // client and `appType` (the file's contents without trailing line ends)
  // and returns 0. Returns QXCFG_BAD_ID when `entity` is not such a text,
  // QXCFG_NOT_FOUND when no rules are kept (or they cannot be read); `rules`
  // is then unchanged and getLastErrorString says why. `flags` is accepted
  // for callers that pass it (1) and changes nothing.
  int getJobErrorRules(const std::string& entity, unsigned long appType, std::string& rules,
                       int flags = 1);
};

// Helpers shared by the database agents.
class OzuDBAgentsCommonUtils {
 public:
  // The job error-decision rules kept for the local client ([Platform]
  // ClientId) and the PostgreSQL application type (125), in the message
  // form. True with `rules` filled; false, `rules` unchanged, when none are
  // kept or the client id is unknown.
  static bool GetPostgresJobDecisionXML(std::string& rules);
};
