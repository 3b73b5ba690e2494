#pragma once
// The file reader: the data source of one item at a time for the per-file
// backup object. The item opener calls initialize with the item's path and
// lstat record (and may probe isLocked); the data sender then asks
// getTotalSize, reads until read returns 0, and may seek back after a hole
// scan; the next initialize or closeFile ends the item.
//
// The reader hides where the bytes come from: the stub data of an item the
// archiving layer has migrated (served from memory, the file is never
// opened), the file's data fork through the data reader, the resource fork
// and Finder properties of a Mac item kept in its AppleDouble companion file
// (served after the data fork: resource fork, 60 bytes of extended
// properties, 32 bytes of Finder information), and named pipes read as
// streams. A regular file ends at the size recorded by initialize, whatever
// the file does meanwhile: bytes appended later are not read. It puts access
// times back through inode property preservers when the item is closed
// (through the item's descriptor, before it is closed).
//
// Every path operation (lstat, readlink, utime, opendir, openFile, the
// AppleDouble companion) works beneath a descriptor of the item's folder
// through the reader's folder chain (itemstream/folder_chain.h): a link at
// the item is never followed, and a folder on its path that is a link is
// followed only under the chain's rule (refusedLink names whom a refused
// one was refused for). Paths of any length are handled so, without the
// long-path handler.
//
// All readers of a process share one CFileReaderContext. One reader, one
// thread. Readers are made by CFileReaderFactory and held by
// boost::shared_ptr.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "UserAccess.h"
#include "qx/debuggable.h"
#include "qx/error.h"
#include "qx/stubformat.h"

class CFileReaderContext;
class FolderChain;
class InodePropPreserverImpl;
class KXHSMLowLevel;
class QxLongPathHandler;

enum FILE_READER_TYPE {
  FILE_READER_DEFAULT = 0,
};

// Entries of an AppleDouble companion file.
enum HFS_DATA_TYPE : uint32_t {
  HFS_RESOURCE_FORK = 2,
  HFS_FINDER_INFO = 9,
  HFS_EXTENDED_PROPERTIES = 0x80000001u,
};

// Sizes of the Mac part of an item: its data fork, resource fork and the
// companion flags (0 no companion; bit 0 a companion was found; bit 4 the
// companion has no extended-properties entry).
struct HFSHeader {
  uint32_t isHFS = 0;
  uint64_t data_size = 0;
  uint64_t rsrc_size = 0;
};

// Bytes of HFS properties served after the resource fork: 60 bytes of
// extended properties, then 32 bytes of Finder information.
constexpr uint64_t kHFSExtendedPropertiesSize = 60;
constexpr uint64_t kHFSFinderInfoSize = 32;
constexpr uint64_t kHFSPropertiesSize = kHFSExtendedPropertiesSize + kHFSFinderInfoSize;
// A companion whose entry count exceeds this is refused as damaged.
constexpr unsigned kAppleDoubleMaxEntries = 1024;

class CFileReader : public TDebuggable {
 public:
  // Shares `ctx`; nothing open, progress 0, debug prefix "FILEREADER".
  explicit CFileReader(boost::shared_ptr<CFileReaderContext>& ctx);
  // The same initial state with a context of its own (InitHSM called on it).
  CFileReader();
  // closeFile, then the members go.
  ~CFileReader() override;
  CFileReader(const CFileReader&) = delete;
  CFileReader& operator=(const CFileReader&) = delete;

  // ---- Virtual operations, in slot order after debug ----
  // Prepares the reader for one item: ends the previous one, records the
  // path and a copy of *st, attaches a time preserver when `preserveATime`,
  // detects stubs, opens anything that is not a directory (unless the job is
  // a snapshot catalog job) and, with `checkAppleDouble`, looks for the
  // item's AppleDouble companion. 0 ready, -1 failed (logged).
  virtual int initialize(const char* path, struct stat* st, bool checkAppleDouble, bool preserveATime);
  // The data descriptor, -1 when none is open.
  virtual int getFileHandle() const { return mFileHandle; }
  // Ends the item: the last look at an item read from its data descriptor
  // (changedWhileRead, recentlyChanged, lastLook) unless putBackAccessTime
  // took it, then the time preservers fired and deleted (each through the
  // descriptor open on its item, the data or the companion descriptor),
  // then both descriptors closed and the item forgotten (Reset).
  virtual void closeFile();
  // Lock probe of the open item: 1 a mandatory write lock is held by another
  // process (set-group-id without group execute), 0 not locked or only
  // advisory, -1 error or nothing open, -2 the item is gone.
  virtual int isLocked() const;
  // Bytes the data sender will receive: for a stub its archived size (the
  // file size when the stub gives none); with AppleDouble checking the data
  // fork plus the resource fork plus 92 when a companion was found;
  // otherwise the data reader's decoded size, else the file size.
  virtual uint64_t getTotalSize() const;
  // Reads the next bytes of the item into `buffer` (at most `size`): the
  // count, 0 at the end, -1 on error with errno from the failing call (-1
  // when nothing is open). The progress moves by the data reader's result,
  // a failed one too: a failure at the start leaves it negative, and every
  // later read of the item returns 0. Interrupted system calls are
  // repeated. A regular file never yields more than its recorded size.
  virtual int read(char* buffer, size_t size);
  // False when FIFO backup is allowed or once the AppleDouble part has
  // started (until SetAppleDoubleReadStarted(false)).
  virtual bool canSeek() const;
  // Repositions the data descriptor: the new position, which becomes the
  // progress (-1 when the seek failed), -1 on error (ENOSYS when seeking is
  // not allowed; no descriptor for a stub or directory).
  virtual int64_t seek(long offset, int whence);
  // Path operations beneath the item's folder (see above): results and
  // errno as the plain calls with a link at the item never followed (utime
  // sets a link's own times); EACCES when a folder on the path is a link the
  // folder chain does not follow.
  virtual int lstat(const char* path, struct stat* st);
  virtual int readlink(const char* path, char* buffer, size_t size);
  virtual int utime(const char* path, const struct utimbuf* times);
  // Puts the item's access time back, never its modification time
  // (qx::restoreAccessTime): 1 put back, 0 nothing to do, -1 with errno set.
  // A put-back of the item open for reading, before its data has ended,
  // moves the change time its end is compared with (changedWhileRead) to
  // the one the put-back gave it.
  int restoreAccessTime(const char* path, time_t atime);
  virtual DIR* opendir(const char* path);
  virtual int closedir(DIR* dir);
  // Opens `path`, the item initialize was given, for reading beneath its
  // folder (direct I/O when the context asks for it, no access-time update
  // when the kernel has it), to be kept as the data descriptor. Whatever
  // stands at the name by then cannot keep the open waiting nor lead it
  // elsewhere: it is opened without blocking (a named pipe, a device),
  // without following a link at the item and without taking a terminal, and
  // taken only when the descriptor shows the item of initialize's stat
  // record (same kind, device and inode); then it is made blocking. An open
  // refused because of direct I/O (EINVAL) is repeated without it; one
  // held up by another process's write lease (EWOULDBLOCK: a file server's)
  // is repeated while the system breaks the lease (its lease-break time);
  // any other refusal fails the open (so EPERM from the no-access-time flag
  // on a file the caller does not own fails the item). Returns the descriptor,
  // or -1 with errno from the open, or ESTALE when another item stands at the
  // name (changedAtOpen says what).
  virtual int openFile(const char* path);
  virtual FILE_READER_TYPE GetType() const { return FILE_READER_DEFAULT; }
  virtual bool IsOpen() const { return mFileHandle >= 0; }
  virtual std::string& GetUserName() { return mUserName; }
  virtual std::string& GetGroupName() { return mGroupName; }

  // ---- Non-virtual operations ----
  // Forgets the item; keeps the GUIDs, the file-set fields and the
  // archiving layer's object; empties the stub data only in turbo mode
  // without early stubs.
  void Reset();
  // Appends a preserver; the reader owns it from now on.
  void attach(InodePropPreserverImpl* preserver);
  // Fires every preserver in order and deletes it: resetThrough the data
  // or companion descriptor when one is open on the preserver's item (by
  // name), else by its name.
  void notify();

  // For the data sender's hole scan: of the next `most` chunks of `chunk`
  // bytes of an open regular file's data fork, the leading ones that lie
  // wholly in a range the file system holds no data for (they read as
  // zeros) are passed as reads of them would pass them (progress, read
  // counters and cache advice alike); returns how many. 0 (nothing
  // changed, the bytes are to be read) for a stub, direct I/O, decoded
  // content, the Mac part, a range past the recorded size, or a file with a
  // block for every byte.
  uint64_t skipZeroChunks(size_t chunk, uint64_t most);
  // Whether the regular file this reader closed last (or whose access time
  // it put back) changed while it was read: its data descriptor's size,
  // modification time or change time (to the nanosecond), looked at once
  // its data has ended and before anything puts its times back, differ from
  // those of the stat record initialize was given (the item as it was
  // opened; its change time as the reader's own put-back of its access time
  // before the read left it, restoreAccessTime). The copy then may hold
  // bytes from before a change and bytes from after it. Never judged for
  // what is meant to change while it is read: pipes and devices (streams)
  // and every item of a job whose context expects changes
  // (CFileReaderContext::ChangesWhileReadExpected); nor for an item not read
  // from a descriptor or of which nothing was read. False from initialize
  // until the item's data has ended.
  bool changedWhileRead() const { return mChangedWhileRead; }
  // Whether the file the reader closed last (or whose access time it put
  // back) was, unchanged over its read, modified or changed so shortly
  // before its read started that a write during the read, or a rewrite of
  // the same size right after it, could leave its size and times exactly as
  // they are (its copy then may hold bytes from before a change and bytes
  // from after it, as for changedWhileRead): its modification or change
  // time as it was opened lies no further from the moment the read started
  // (the coarse realtime clock, which stamps items), before or after it,
  // than the time stamps' resolution (the clock's tick; two seconds for a
  // stamp without nanoseconds, as file systems of the FAT family step
  // modification times by two seconds). A time further ahead of the clock
  // vouches for the copy: a write would stamp the present. False whenever
  // changedWhileRead is not judged, and from initialize until the item's
  // read has ended.
  bool recentlyChanged() const { return mRecentlyChanged; }
  // After initialize failed (errno ESTALE) because the item, or its
  // AppleDouble companion, was another by the time it was opened than the
  // one looked at before (its stat record; the companion's lstat): what it
  // had become, as "changed into a named pipe while it was opened", "was
  // replaced by another file while it was opened" or, for the companion,
  // "its AppleDouble companion <name> changed into ...". Empty otherwise;
  // cleared by initialize.
  const std::string& changedAtOpen() const { return mChangedAtOpen; }
  // Whether a read of the current item (or of the one closed last) failed
  // because the regular file ended before the size it was opened with
  // (errno ENODATA): it was cut short while it was read. False from
  // initialize on.
  bool cutShort() const { return mCutShort; }
  // Puts the access time of the item back to `atime` (whole seconds) and
  // leaves its modification time as it is (qx::restoreAccessTime): takes
  // the last look at the item first, puts the time back through the data
  // descriptor (by the path for an item without one), then takes from the
  // descriptor the change time the put-back gave the item (lastLook). The
  // item stays open. Returns 0, or -1 with errno when the time could not be
  // put back; may be called again (after switching the effective user).
  int putBackAccessTime(time_t atime);
  // The item as the last look at it found it, from its data descriptor,
  // with the change time its access-time put-back left: false when the
  // reader took none (no change over the item's read is judged, nothing of
  // it was read, its read has not ended, or the descriptor could not be
  // looked at).
  bool lastLook(struct stat& st) const;
  // Bytes of the item served so far (-1 after the end).
  int64_t getProgress() const { return m_llProgress; }
  // The recorded size of the data fork.
  uint64_t getDataSize() const { return m_oHFSHdr.data_size; }
  uint32_t isHFS() const { return m_oHFSHdr.isHFS; }
  const HFSHeader& getHFSHeader() const { return m_oHFSHdr; }
  bool IsUsingDirectIO() const { return mUsingDirectIO; }
  bool getIsHole() const { return mIsHole; }
  void setIsHole(bool value) { mIsHole = value; }
  bool isStub() const { return mIsStub; }
  void SetGUID(const std::string& guid) { mGUID = guid; }
  // The stub's data GUID for a stub, else the GUID set by the item opener.
  const std::string& GetGUID() const { return mIsStub ? mStubGUID : mGUID; }
  uint32_t getAppIdFromStub() const { return mAppIdFromStub; }
  const std::string& GetAppGUIDFromStub() const { return mAppGUIDFromStub; }
  void SetFileSet(bool value) { mIsFileSet = value; }
  bool IsFileSet() const { return mIsFileSet; }
  std::string& GetFileSetName() { return mFileSetName; }
  bool getDumpFlag() const { return false; }
  bool IsAppleDoubleReadStarted() const { return mAppleDoubleReadStarted; }
  void SetAppleDoubleReadStarted(bool value) { mAppleDoubleReadStarted = value; }
  void SetResourceFileName(const char* name) { mResourceFileName = name != nullptr ? name : ""; }
  // Bytes served beyond the data fork (0 while in the data fork).
  uint64_t GetAppleDoubleProgress() const;
  // The common stub description of the item (kind 5, its file size) as text.
  std::string GetCommonStubFormat();
  // The long-path handler; when none can be had the context's long-path
  // mode is switched off (logged once per call).
  QxLongPathHandler* GetLongPathHandler();
  const boost::shared_ptr<CFileReaderContext>& GetContext() const { return mContext; }
  // After a path operation that failed on a folder of the path that is a
  // link the folder chain does not follow, or on a folder beyond one: the
  // principal it was refused for; else none.
  const useraccess::Principal& refusedLink() const;
  // Whose walk the folder of the item `path` names is on: in `walkers` the
  // principals of the links the chain followed on the way (its rule), empty
  // when there is none. 0, or -1 with errno set when the folder cannot be
  // resolved.
  int walkersOf(const char* path, useraccess::Principals& walkers);
  // A descriptor to look at the item `path` names again once it was
  // opened (`st`: its lstat then), never through its path again: the data
  // descriptor when it is open on that item, else one opened beneath the
  // item's folder without following a link at the item (a folder open for
  // reading, anything else O_PATH), taken only when it is that item.
  // `owned` tells whether the caller closes it. -1 with errno set (ESTALE
  // when another item stands at the name now).
  int lookAt(const char* path, const struct stat& st, bool& owned);
  // Closes the folders the chain keeps open (at the end of a collect file,
  // so nothing holds a mount the job is about to release).
  void releaseFolders();

  // AppleDouble companion access, on the companion open on `fd`.
  // Length of the first entry of `type`; -2 when there is none; -1 on a
  // format error (errno EINVAL for a short header, ENFILE for a count above
  // kAppleDoubleMaxEntries or a short descriptor table).
  int getAppleDoubleSize(HFS_DATA_TYPE type, int fd);
  // Reads bytes of the first entry of `type`, starting `dataOffset` bytes
  // into it, at most `bufferSize` and never past the entry's end: the count
  // (0 past the end), -1 on error.
  int readAppleDouble(HFS_DATA_TYPE type, int fd, size_t dataOffset, char* buffer, int bufferSize);

 private:
  int detectStub(const char* path);
  int detectSnapStub(const char* path);
  void takeParsedStub(const ReparseData& parsed);
  int lookUpAppleDouble(const char* path, bool preserveATime);
  int readDataFork(char* buffer, size_t size);
  int readAppleDoublePart(char* buffer, size_t size);
  int readAppleDoubleHeader(int& fd, unsigned char* header);
  // Opens `path` beneath its folder with `flags` and O_NONBLOCK, O_NOFOLLOW
  // and O_NOCTTY, repeating an open held up by a write lease while the
  // system breaks it: the descriptor, or -1 with errno.
  int openNonBlocking(const char* path, int flags);
  // Takes the descriptor `fd` opened on `path` by openNonBlocking with
  // `flags` when it shows the item `looked` describes (kind, device, inode),
  // made blocking; else closes it and fails (ESTALE and changedAtOpen when it
  // is another item; `companion` names the AppleDouble companion it is, null
  // for the item). The descriptor or -1.
  int takeOpened(int fd, int flags, const char* path, const struct stat& looked, const char* companion);
  // After the open of `path` failed with `error`: ESTALE and changedAtOpen
  // when what stands at the name now is another item than `looked` (a link
  // or a socket, which the open refuses), else `error`. Always -1.
  int openFailed(const char* path, const struct stat& looked, const char* companion, int error);
  // Records what the item `looked` describes is now (`now`): -1, ESTALE.
  int changedAtOpen(const char* path, const struct stat& looked, const struct stat& now, const char* companion);
  void noteReadStart();
  void checkReadEnd();
  // Puts the data descriptor's offset at the progress after skipZeroChunks
  // left it behind: 0, or -1 with errno.
  int catchUpOffset();

  // ---- Members, in declaration order ----
  std::vector<InodePropPreserverImpl*> mPreservers;
  boost::shared_ptr<CFileReaderContext> mContext;
  QxLongPathHandler* mLongPathHandler = nullptr;
  std::string mPath;
  int mFileHandle = -1;
  struct stat mStat {};
  bool mIsHole = false;
  bool mIsStub = false;
  std::string mStubGUID;
  std::string mGUID;
  uint32_t mStubPos = 0;
  uint32_t mAppIdFromStub = 0;
  std::string mAppGUIDFromStub;
  std::vector<char> mStubData;
  KXHSMLowLevel* mHSMLowLevel = nullptr;
  std::string mCommonStubText;
  StubPrime_Fields mCommonStubFields;
  uint64_t mStubSize = 0;
  int64_t m_llProgress = 0;
  int m_iRsrcFileHandle = -1;
  HFSHeader m_oHFSHdr;
  bool m_bAppleDoubleFile = false;
  bool mUsingDirectIO = false;
  bool mIsFileSet = false;
  std::string mFileSetName;
  std::string mUserName;
  std::string mGroupName;
  bool mAppleDoubleReadStarted = false;
  int32_t mReopenCount = 0;
  std::string mResourceFileName;
  // The companion's lstat record, which a reopen of it is checked against.
  struct stat mResourceStat {};
  // What the item or its companion had become at its open (changedAtOpen).
  std::string mChangedAtOpen;
  // The hole [mHoleStart, mHoleEnd) and the end of the data extent that
  // skipZeroChunks found last (all 0: none known).
  off_t mHoleStart = 0;
  off_t mHoleEnd = 0;
  off_t mDataEnd = 0;
  // The data descriptor's offset is not at the progress (catchUpOffset).
  bool mOffsetBehind = false;
  // The item as it was opened, which its end is compared with: the stat
  // record, its change time as the reader's own put-back left it. Only
  // while the change over the item's read is still to be judged.
  struct stat mOpened {};
  bool mJudging = false;
  // Something of the item was read (or probed for holes), and the coarse
  // and the precise realtime clocks when that began.
  bool mReadBegun = false;
  struct timespec mReadMoment {};
  struct timespec mPreciseReadMoment {};
  bool mReadMomentTaken = false;
  bool mChangedWhileRead = false;
  bool mCutShort = false;
  // The folders items are opened beneath.
  std::unique_ptr<FolderChain> mFolders;
  bool mRecentlyChanged = false;
  // The item at its last look (the change time after the access-time
  // put-back).
  struct stat mLastLook {};
  bool mHasLastLook = false;
};

class CFileReaderFactory {
 public:
  // A new reader on `ctx`; type 0 is recorded as the context's reader type.
  static boost::shared_ptr<CFileReader> CreateFileReader(FILE_READER_TYPE type,
                                                         boost::shared_ptr<CFileReaderContext>& ctx);
  // Keeps `reader` when it is set and of `type`; otherwise replaces it with
  // a new one. Always success.
  static CWuError CreateFileReader(FILE_READER_TYPE type, boost::shared_ptr<CFileReaderContext>& ctx,
                                   boost::shared_ptr<CFileReader>& reader);
};
