#pragma once
// Installation facts: what this machine is (client, media server), its client
// name and id, the management server, the product's directories, the
// installed agent types, plug-in libraries and the managed installation
// (hivemark).
//
// Storage: "<root>/platform.ini", section [Platform], values (all optional):
//   ClientName            local client name (default: the host name)
//   ClientId              local client id (default 0: unknown)
//   HostName              network host name of the local client (default: ClientName)
//   PhysicalMachine       physical machine name (default: ClientName)
//   ManagementHost        host name of the management server (none by default)
//   ManagementClientName  client name of the management server (default: ManagementHost)
//   PlatformType          bit set: 1 management server, 2 media server, 4 client (default 4)
//   LogLevel              level of the process log (read by the log)
//   HivemarkId            id of the managed installation (default 2)
//   HivemarkGUID          its GUID (default: name-based UUID of "hivemark:<id>")
//   HivemarkNumber        its number (default: the id)
//   AgentTypes            installed agent types, comma separated (default none)
//   InstallDirectory      installation directory (default <root>/install)
//   BaseHomeDirectory     base home directory (default <InstallDirectory>/Base)
//   LogFilesDirectory     log directory (default <root>/log)
//   JobResultsDirectory   job-results root (default <root>/JobResults)
//   IndexCacheDirectory   index cache (default <root>/IndexCache)
//   IndexLogsCacheDirectory  index logs cache (default <root>/IndexLogsCache)
//   StubCacheRoot         stub-cache directory (none by default; qx/fsread.h)
// The file is read at every question, so a test may change it at any time.
// Texts handed out as `const char*` stay valid for the life of the process.

#include <cstddef>
#include <cstdint>
#include <string>

#include "qx/error.h"

class EvEvent;
class EvDebug;

// Codes of QXPI_Base::getLastError().
enum QXPIError : unsigned long {
  QXPI_ERROR_NONE = 0,
  QXPI_ERROR_NO_PLATFORM_FILE = 0x1C000101,  // platform.ini missing or unreadable
  QXPI_ERROR_WRONG_ROLE = 0x1C000102,        // the installation lacks this role
  QXPI_ERROR_NO_MANAGEMENT_HOST = 0x1C000103,
  QXPI_ERROR_NO_CLIENT = 0x1C000104,         // empty client name
  QXPI_ERROR_BUFFER_TOO_SMALL = 0x1C000105,
};
// Text of a QXPIError code ("unknown platform error 0x..." for others).
// The texts of a platform.ini that cannot be read or names no management
// server go on with the file and why, as it stands now ("The installation
// names no management server: /r/platform.ini has no ManagementHost = HOST
// in its [Platform] section").
std::string QXPI_ErrorText(unsigned long code);

// The client this process works for: the local client.
class QXPI_Focus {
 public:
  // The local client name ([Platform] ClientName, else the host name).
  // Never null. The flag (true in every caller) asks for the short name.
  static const char* getFocusClientName(bool shortName = true);
  // The focus of this process.
  static QXPI_Focus getFocus();
  const std::string& clientName() const { return m_clientName; }

 private:
  std::string m_clientName;
};

// Base of the installation-fact objects. The event object given at
// construction is where the platform would report; it is not used here.
class QXPI_Base {
 public:
  QXPI_Base() {}
  explicit QXPI_Base(EvEvent*) {}
  explicit QXPI_Base(EvEvent&) {}
  explicit QXPI_Base(EvDebug*) {}
  explicit QXPI_Base(EvDebug&) {}
  virtual ~QXPI_Base() {}

  // The installation directory; null when unknown (never here).
  static const char* getVorlanDirectory();
  // Code of the last failed question (QXPIError), 0 when none failed.
  unsigned long getLastError() const { return m_lastError; }

 protected:
  // True (and getLastError set) when platform.ini is unreadable or lacks the
  // role bit.
  bool invalidRole(unsigned int roleBit);
  // The management host; null (and getLastError set) when none.
  const char* helmsteaderHost();
  // The job-results root into buffer; false (buffer "" and getLastError
  // set) for an empty client name or a buffer too small.
  bool jobResultsRoot(const char* clientName, char* buffer, size_t size);

  unsigned long m_lastError = QXPI_ERROR_NONE;
};

class QXPI_PlatformBase {
 public:
  // The base home directory (where plug-in libraries live). Never null.
  static const char* getBaseHomeDirectory();
};

// The agent's base home directory (QXPI_PlatformBase::getBaseHomeDirectory)
// into `baseDirectory` (size bytes, always NUL-terminated, cut to fit).
// Returns 0, or -1 (buffer "") for a null buffer or one too small to hold
// the whole path.
int GetHomeDirectories(char* baseDirectory, size_t size);

class QXPI_EventManager {
 public:
  // The directory of the product's log files. Never null.
  static const char* getLogFilesDirectory();
};

// The client role of the installation.
class QXPI_HiveClient : public QXPI_Base {
 public:
  using QXPI_Base::QXPI_Base;
  // True when platform.ini is unreadable or the installation is no client.
  bool invalidQXPlatform() { return invalidRole(4); }
  // The management server's host name; null when the installation has none.
  const char* getHelmsteaderHostName() { return helmsteaderHost(); }
  // The job-results root for a client into buffer (NUL-terminated). True on
  // success; false with buffer "" for an empty client name or a short buffer.
  bool getJobResultsDirectory(const char* clientName, char* buffer, size_t size) {
    return jobResultsRoot(clientName, buffer, size);
  }
  // The same as a string; "" on failure.
  std::string getJobResultsDirectory(const char* clientName);
};

// The media-server role of the installation.
class QXPI_Spoolward : public QXPI_Base {
 public:
  using QXPI_Base::QXPI_Base;
  // True when platform.ini is unreadable or the installation is no media server.
  bool invalidQXPlatform() { return invalidRole(2); }
  const char* getHelmsteaderHostName() { return helmsteaderHost(); }
  // The index-cache directory; null for an empty client name.
  const char* getIndexCacheDirectory(const char* clientName);
  // The index-logs cache directory into out. Returns 1 on success, 0 (out
  // unchanged) for an empty client name.
  int getIndexLogsCacheDirectory(const char* clientName, std::string& out);
};

// The file-system agent of the client role.
class QXPI_FileSystemAgent : public QXPI_Base {
 public:
  using QXPI_Base::QXPI_Base;
  bool invalidQXPlatform() { return invalidRole(4); }
  bool getJobResultsDirectory(const char* clientName, char* buffer, size_t size) {
    return jobResultsRoot(clientName, buffer, size);
  }
};

// An agent type of the installation (for example 105, the block filter driver).
class QXPI_ApplicationAgentBase {
 public:
  explicit QXPI_ApplicationAgentBase(int agentType) : m_agentType(agentType) {}
  // 1 when the agent type is not installed for the client ([Platform]
  // AgentTypes lacks it, or the client name is empty), else 0.
  int invalidApplicationAgentType(const char* clientName) const;

 private:
  int m_agentType;
};

// A plug-in library named by two registry values of section
// "FileSystemAgent": the library's file name and the directory holding it
// (default: the base home directory).
class QXPI_Library {
 public:
  QXPI_Library(const char* nameValue, const char* pathValue,
               const char* entryName = "QXVolSnapFunc");
  ~QXPI_Library();
  QXPI_Library(const QXPI_Library&) = delete;
  QXPI_Library& operator=(const QXPI_Library&) = delete;

  // Loads the library (once); its handle, or null when the registry names no
  // library or it cannot be loaded.
  void* loadLibrary();
  // The entry point of the loaded library; null when not loaded or missing.
  void* getEntryPoint();

 private:
  std::string m_nameValue, m_pathValue, m_entryName;
  void* m_handle = nullptr;
};

// A plug-in library loaded from a path. The library stays loaded until the
// object is destroyed, so whatever it handed out is used only as long.
class CWuLibrary {
 public:
  CWuLibrary() {}
  ~CWuLibrary();
  CWuLibrary(const CWuLibrary&) = delete;
  CWuLibrary& operator=(const CWuLibrary&) = delete;

  // Loads the library at `path` (the flag is accepted and has no effect).
  // Success, or an error carrying the loader's text when it cannot be
  // loaded.
  CWuError Load(const std::string& path, bool flag);
  // The address of the entry `name` of the loaded library into `address`.
  // Success, or an error with the loader's text (address null) when the
  // library is not loaded or has no such entry.
  CWuError GetAddress(const char* name, void*& address);

 private:
  void* m_handle = nullptr;
};

// The managed installation (hivemark) this machine belongs to.
class QXHivemark {
 public:
  explicit QXHivemark(unsigned int hivemarkId) : m_id(hivemarkId) {}
  // 0 when the id is the installation's hivemark id, else 1.
  int init(void* context = nullptr);
  // 0 and the GUID of an initialised hivemark; 1 (out unchanged) otherwise.
  int getHivemarkGUID(std::string& out, void* context = nullptr);
  // 0 and the id.
  int getHivemarkId(unsigned int& out, void* context = nullptr) const;

 private:
  unsigned int m_id;
  bool m_ready = false;
};

class HivemarkMapper {
 public:
  // The number of a hivemark id: [Platform] HivemarkNumber for the
  // installation's own id, else the id itself.
  static unsigned int idToNumber(unsigned int hivemarkId);
};
