#pragma once
// File-system reading helpers of the platform: object and version GUIDs, the
// path comparison used against mount points, the mount table in its three
// forms (entry list, fixed-size details map, linked records), the stale-
// mount check, logical volumes, the archiving (HSM) layer's answers for
// hosts where it manages nothing, the stub cache, and the reader of collect
// files.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qx/error.h"
#include "qx/read_stream.h"

// ---------------------------------------------------------------------------
// GUIDs: name-based (SHA-1, version 5) UUIDs, printed in lower case as
// 8-4-4-4-12 hexadecimal digits, so equal inputs always give equal GUIDs.
//
// Object GUID: namespace QX_OBJECT_GUID_NAMESPACE, name =
//   decimal(pathStyle) NUL delimiter NUL path
// Version GUID: namespace QX_VERSION_GUID_NAMESPACE, name =
//   path NUL seed NUL decimal(value1) NUL decimal(value2) NUL decimal(value3)
//   NUL decimal(flags) NUL decimal(pathStyle) NUL delimiter NUL suffix
// (NUL is one zero byte; the numbers are unsigned decimal; a null suffix is
// the same as an empty one).
//
// Both return 0 with the GUID in `guid`, or -1 with `guid` cleared when the
// path is empty or generation is refused.
// Knobs (counted): "GetObjectGuid", "GetVersionGuid".
extern const char* const QX_OBJECT_GUID_NAMESPACE;
extern const char* const QX_VERSION_GUID_NAMESPACE;

int GetObjectGuid(const std::string& path, int pathStyle, char delimiter, std::string& guid);
int GetVersionGuid(const std::string& path, const std::string& seed, uint64_t value1, uint64_t value2,
                   uint64_t value3, uint64_t flags, int pathStyle, char delimiter, std::string& guid,
                   const char* suffix);

// ---------------------------------------------------------------------------
// Relation of two absolute paths, by whole components ('/' runs and trailing
// '/' ignored; case matters): /a/b lies below /a, not below /a/bc.
class ComparePath {
 public:
  enum {
    eSamePath = 0,       // a and b name the same path
    eFirstIsBelow = 1,   // a lies below b
    eSecondIsBelow = 2,  // b lies below a
    eUnrelated = 3,      // neither (also when either is empty)
  };
  static int Check(const std::string& a, const std::string& b);
};

// ---------------------------------------------------------------------------
// Mount table. Read from "<root>/mounts" when that file exists (so a test can
// present NFS or CIFS mounts), else from /proc/self/mounts. Both use the
// kernel's line form: device, mount point, type, options, two numbers;
// blanks inside texts written as \040, tabs \011, line feeds \012,
// backslashes \134.

// One record of qxReadMntTab; allocated by the reader, released by the caller
// with free().
struct QxMntEntry {
  QxMntEntry* next;        // following record, null at the end
  char device[1024];       // device or remote source
  char mountPoint[1024];   // where it is mounted
  char fsType[256];        // file-system type
  char options[256];       // mount options
  uint32_t flags;          // QX_MNT_REMOTE for network file systems
};
enum { QX_MNT_REMOTE = 1 };

// Reads the mount table into a list of records, in table order. Returns the
// first record, or null with a message in `errorBuffer` (of `size` bytes)
// when the table cannot be read or holds no entry. The records' third and
// fourth texts are the file-system type and the mount options.
// Knob (counted): "qxReadMntTab" makes the read fail.
QxMntEntry* qxReadMntTab(char* errorBuffer, int size);

// The mount table as a list of value entries.
// Knob (counted): "QxMntTab::getAll" makes getAll fail.
class QxMntTab {
 public:
  struct Entry {
    std::string device;      // device or remote source
    std::string mountPoint;  // where it is mounted
    std::string fsType;      // file-system type
    std::string options;     // mount options
  };
  typedef std::list<Entry> EntryList;

  // Replaces `entries` by the mount table in table order. Errno error when
  // the table cannot be read (`entries` is then empty).
  static CWuError getAll(EntryList& entries);
  // The entry whose mount point holds `path`: of those with a non-zero
  // holdLength, the one with the largest; on equal lengths the earlier entry
  // in table order. Null when none holds it.
  static const Entry* find(const EntryList& entries, const std::string& path);
  // Whether `mountPoint` holds `path`, and how closely: 0 when it does not;
  // otherwise the length of the mount point with one '/' appended (unless it
  // ends in '/'). It holds the path when that text begins the path or when
  // the mount point is the path itself. So "/" holds every absolute path,
  // "/data" holds "/data" and "/data/x" but not "/datafile", and "/data/"
  // holds "/data/x" as closely as "/data" does.
  static size_t holdLength(const std::string& mountPoint, const std::string& path);
};

// Fixed 584-byte mount-table entry, as kept in the mount-details maps.
struct mntfs_ent {
  char mnt_dir[256];     // mount point, NUL-terminated
  char mnt_fsname[256];  // device or remote source, NUL-terminated
  char mnt_type[64];     // file-system type, NUL-terminated
  uint64_t mnt_flags;    // QX_MNT_REMOTE for network file systems
};
static_assert(sizeof(mntfs_ent) == 584, "mntfs_ent is 584 bytes");
static_assert(offsetof(mntfs_ent, mnt_dir) == 0, "mount point at 0");
static_assert(offsetof(mntfs_ent, mnt_fsname) == 256, "device at 256");
static_assert(offsetof(mntfs_ent, mnt_type) == 512, "type at 512");
static_assert(offsetof(mntfs_ent, mnt_flags) == 576, "flags at 576");

// Flags of GetMountDetailsFS.
enum {
  QX_MNTDETAILS_LOCAL = 0x1,     // include local file systems on a device
  QX_MNTDETAILS_PSEUDO = 0x2,    // include pseudo file systems (proc, sysfs, cgroup, ...)
  QX_MNTDETAILS_NETWORK = 0x4,   // include network file systems (nfs*, cifs, smb*, ...)
};

// Adds one heap entry per selected mount-table line to `details`, under keys
// 1, 2, ... in table order (existing entries are freed first). Texts longer
// than their fields are cut. Returns the number of entries (0 or more), or
// -1 with a message in `errorText` (at least 1024 bytes; may be null) when
// the table cannot be read. Release with FreeMountDetails.
// Knob (counted): "GetMountDetailsFS" makes it fail.
int GetMountDetailsFS(std::map<int, mntfs_ent*>& details, char* errorText, int flags);
// Frees every entry and empties the map.
void FreeMountDetails(std::map<int, mntfs_ent*>& details);

// ---------------------------------------------------------------------------
// Stale mounts: a network mount whose server no longer knows its file
// handles answers every call on it with ESTALE.
//
// Knob (counted): "CStaleFilesystemCheck::IsStaleFS" makes the check report
// a stale mount (errno 116).
class CStaleFilesystemCheck {
 public:
  // Success when `path` can be stat'ed; `fsType` then gets the type of the
  // mount that holds it ("" when the mount table cannot tell). The errno
  // error of stat otherwise: ESTALE (116) for a stale mount.
  static CWuError IsStaleFS(const std::string& path, std::string& fsType);
};

// ---------------------------------------------------------------------------
// Logical volumes. When "<root>/lvm" exists it describes them instead of
// the kernel: one logical volume per line, its device path, its volume
// group and the device paths of its physical volumes, separated by blanks
// (lines beginning with '#' are comments). A device is such a logical volume
// when it is the same path or, both being device files, has the same device
// number, so real device files (/dev/null, /dev/zero, ...) can stand in for
// volumes. Without that file a device is a logical volume when its device
// mapper uuid in /sys begins with "LVM-".
// Knobs (counted): "LVM::getByLVDevice" and "LVM::getVolumeGroup" make the
// call throw QxException.
class LVM {
 public:
  struct PV {
    std::string uuid;    // physical volume uuid ("" when unknown)
    std::string vgName;  // volume group it belongs to
    std::string device;  // device path of the physical volume, e.g. /dev/sdb1
  };
  struct LV {
    std::string name;    // logical volume name
    std::string vgName;  // volume group name
    std::string device;  // device path, e.g. /dev/mapper/vg-lv
    std::string uuid;    // logical volume uuid
    std::list<std::string> pvNames;  // keys of VG::pvs holding this volume
  };
  struct VG {
    std::string name;    // volume group name
    std::string attr;    // attribute text ("" when unknown)
    std::string size;    // size text ("" when unknown)
    std::string free;    // free-space text ("" when unknown)
    std::string uuid;    // volume group uuid; empty when the group was not found
    std::map<std::string, LV> lvs;  // by logical volume name
    std::map<std::string, PV> pvs;  // by physical volume name
  };

  // A handle for a logical-volume device, or null when `device` is not one
  // (or cannot be stat'ed). Release the handle with release(). Throws
  // QxException only when the knob says so.
  static LVM* getByLVDevice(const std::string& device);

  // The volume group holding the logical volume `device`, with its logical
  // volumes (by name: the base name of their device path in the root's
  // description) and physical volumes (by the base name of their device).
  // Throws QxException when the group cannot be read or `device` is not a
  // logical volume.
  virtual VG getVolumeGroup(const std::string& device);
  // Frees the handle.
  virtual void release();

 protected:
  explicit LVM(const std::string& device);
  virtual ~LVM();
  LVM(const LVM&) = delete;
  LVM& operator=(const LVM&) = delete;

 private:
  std::string m_device;
};

// The platform's stat record: the kernel's.
typedef struct stat statBuffer_t;

// ---------------------------------------------------------------------------
// Stub cache: a directory where the archiving layer keeps local copies of
// recalled stubs. Configured by "<root>/platform.ini", [Platform]
// StubCacheRoot (absent or empty: no stub cache).

// The stub cache of a client: `enabled` true and `root` set when one is
// configured, else `enabled` false and `root` "". Returns 0, or -1 (outputs
// untouched) for a null or empty client name.
int getStubCacheInfo(const char* clientName, bool& enabled, std::string& root);

// The stub-cache file of an item: "<root>/<device>_<inode>" (decimal numbers
// of `st`), so a file keeps its cache entry under any name. "" when `path`
// or `root` is null or empty. The file need not exist.
std::string getCacheFname(const char* path, const statBuffer_t& st, const std::string& root);

// ---------------------------------------------------------------------------
// Archiving (HSM) layer. Migrated items are simulated: the file
// "<root>/migrated" lists the items the archiving layer has migrated, one
// per line: the item's path, optionally followed by a tab and the reparse
// text its stub data carries (both written with qx::escapeField; a line
// without a reparse text gets "path=<path>"). While that file exists the
// archiving driver counts as loaded and every path as managed; a listed
// item is a stub whose 4096 bytes of stub data are built by
// kxhsm_meta2stub from its reparse text and its current size. Without the
// file nothing is managed and items are never stubs.

// Size of the stub data of one migrated item.
enum { QX_STUB_DATA_SIZE = 4096 };

// Builds stub data for a file from its reparse text into `buffer`:
// "QXSTUB1\n", the size in decimal, "\n", the reparse text, NUL-padded to
// `bufferSize` (qx/stubformat.h reads it back). Returns the bytes used, or
// -1 (buffer untouched) when the builder refuses. Throws QxException when
// the text is null or empty, the buffer is null or too small.
// Knobs (counted): "kxhsm_meta2stub" makes it throw; "kxhsm_meta2stub.result"
// makes it return -1.
int kxhsm_meta2stub(const char* reparseText, long long fileSize, char* buffer, int bufferSize);

// True when the host's archiving product is installed: never here.
bool IsFSTWInstalled();

class KXHSMServiceHelper {
 public:
  // True when the archiving file-system driver is loaded: while the root
  // lists migrated items ("<root>/migrated" exists).
  static bool IsFSFDriverLoaded();
  static void setUseCache(bool use) { m_bUseCache = use; }
  // Process-wide use-cache switch of the HSM service.
  static bool m_bUseCache;
};

// The archiving layer's object for one file system. It reads the root's
// list of migrated items on first use and keeps it for its life.
class KXHSMLowLevel {
 public:
  KXHSMLowLevel();
  virtual ~KXHSMLowLevel();
  KXHSMLowLevel(const KXHSMLowLevel&) = delete;
  KXHSMLowLevel& operator=(const KXHSMLowLevel&) = delete;

  // Greater than 0 when `path` lies on a managed file system: 1 while the
  // root lists migrated items, else 0.
  virtual int isManaged(const char* path);
  // 0 when the item is a stub, with its stub data in `data`; any other value
  // means not a stub (getLastError says why), `data` untouched.
  virtual int getSnapStubData(const char* path, std::vector<char>& data);
  // Greater than 0 when the tree at `path` is being watched (after
  // StartWatchingDirTree on it), else 0.
  virtual int isWatching(const char* path);

  // Negative on error, 0 not a stub, positive a stub (a listed item).
  int isStub(const char* path);
  // Stub data of a stub into `data`: 0. -1 (errno and getLastError set,
  // `data` untouched) for an item that is not a stub, cannot be stat'ed or
  // whose stub data cannot be built.
  int backupStub(const char* path, std::vector<char>& data);
  // Starts watching the tree at `path`: recorded, 0.
  int StartWatchingDirTree(const char* path);
  int getLastErrno() const { return m_lastErrno; }
  std::string getLastError() const { return m_lastError; }

 protected:
  void setLastError(int errnum, const std::string& text);
  // The reparse text of a listed item into `reparse`; false when the item
  // is not listed.
  bool migratedItem(const char* path, std::string& reparse);
  // The stub data of a listed item with its reparse text and `size`: 0, or
  // -1 with the error set.
  int buildStubData(const char* path, const std::string& reparse, long long size, std::vector<char>& data);

 private:
  void loadMigratedItems();

  int m_lastErrno;
  std::string m_lastError;
  std::set<std::string> m_watched;
  bool m_migratedLoaded;
  bool m_migratedListed;
  std::map<std::string, std::string> m_migrated;
};

// The object of a file system run by the archiver driver.
class KXHSMLowLevelCXFS : public KXHSMLowLevel {
 public:
  // 0 with `isStub` telling whether the item is listed and, for a stub, its
  // stub data built with `size`; -1 (error set) when the stub data cannot
  // be built.
  int getStubData(const char* path, bool& isStub, std::vector<char>& data, off_t size);
};

// The archiving layer's per-process context: hands out the low-level object
// of the file system that holds a path.
class KXHSMLowLevelCtx {
 public:
  // Takes a snapshot of the mount table (qxReadMntTab) and keeps the driver
  // mode. Throws QxException("KXHSMMntTab", <reader's error text>) when the
  // table cannot be read.
  explicit KXHSMLowLevelCtx(int useDriver);
  ~KXHSMLowLevelCtx();
  KXHSMLowLevelCtx(const KXHSMLowLevelCtx&) = delete;
  KXHSMLowLevelCtx& operator=(const KXHSMLowLevelCtx&) = delete;

  // The low-level object of the file system holding `path` (one object per
  // mount point, owned by the context), or null when the path is null,
  // empty or on no mounted file system. Driver mode 1 gives
  // KXHSMLowLevelCXFS objects.
  KXHSMLowLevel* getByFileName(const char* path);
  int getUseDriver() const { return m_useDriver; }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_mountPoints;
  std::map<std::string, std::unique_ptr<KXHSMLowLevel>> m_byMountPoint;
  int m_useDriver;
};

// ---------------------------------------------------------------------------
// Reader of one collect file, line by line, with byte positions.
//
// With start characters on, each line begins with three marker characters
// before the item path: the first is 'D' for a directory, the third 'd' for
// a deleted item and 'D' for a recursively deleted folder; any other
// character (usually '?') means clear. So "???/a" is a plain item,
// "D??/a/d" a directory, "??d/a/x" a deleted file. Lines shorter than three
// characters carry no path. Without start characters the line is the path
// and a trailing '/' marks a directory. The item name is reported as
// written: decoding "%XX" escapes in it is the caller's part.
//
// Knob (counted): "CCollectFileReader::GetNextLine" makes a read fail (EIO).
class CCollectFileReader {
 public:
  explicit CCollectFileReader(const std::string& path);
  ~CCollectFileReader();
  CCollectFileReader(const CCollectFileReader&) = delete;
  CCollectFileReader& operator=(const CCollectFileReader&) = delete;

  void SetHasStartCharacters(bool has) { m_hasStartCharacters = has; }

  // Opens the file at position 0. Errno error when it cannot be read.
  CWuError OpenCollectFile();
  // Makes the next line read the one starting at byte `position`. Errno
  // error (EINVAL) for a position outside the file or a file not open.
  CWuError MoveToPosition(int64_t position);
  // Byte position of the next unread line; -1 when no file is open.
  int64_t GetCurrentPosition() const { return m_position; }
  // True at the end of the data (also when no file is open). A read that
  // fails is not the end: the answer is then false, and the next
  // GetNextLine reports the error.
  bool IsEndOfFile();

  // Reads the next line (empty lines too) without its line feed and parses
  // it. At the end: ErrorWin32 259. On a read error: that error, also kept
  // for GetFileReadError; the position is unchanged.
  CWuError GetNextLine(std::string& line);
  // The last read error; success when none.
  CWuError GetFileReadError() const { return m_readError; }

  // About the line read last.
  std::string GetCurrentItemName() const { return m_itemName; }
  bool IsDirectory() const { return m_isDirectory; }
  bool IsDeletedItem() const { return m_isDeleted; }
  bool IsRecursiveDeletedItem() const { return m_isRecursiveDeleted; }

  const std::string& GetPath() const { return m_path; }

 private:
  void parse(const std::string& line);

  std::string m_path;
  qx::ReadStream m_stream;
  bool m_open;
  bool m_hasStartCharacters;
  int64_t m_position;
  CWuError m_readError;
  std::string m_itemName;
  bool m_isDirectory;
  bool m_isDeleted;
  bool m_isRecursiveDeleted;
};
