#pragma once
// The indexing family of the local platform: the metadata encoder, the
// connection that sends index records, the directory-change sender of the
// create-index step, index look-ups and downloads, index control files and
// the browse client.
//
// What the indexing service is handed is kept under "<root>/index/" in framed
// record files (qx/frame.h, kind QX_FRAME_INDEX, the record type in the frame
// header's type):
//   index/records    IndexingConnection calls and FetchIndexInfo look-ups
//   index/dirchange  SendDirChange::send calls and copies of the files handed
// Each record is appended with one write, so the records of several
// processes never interleave; a process flushes the files it appended to
// before it reports its work done (qx/durable.h). Record layouts are below,
// next to the types.
//
// Knobs (knobs.ini, see qx/platform.h). A name refused ("name = refuse")
// fails every call; the calls marked "counted" also take "name.nth = N" and
// "name.from = N":
//   IndexingConnection::initialize, ::setStreamJobId, ::sendAfileInfo,
//   ::updateRestartInfo, ::clearMetaDataInfo, ::sendMetaDataInfo,
//   ::sendFileInfo, ::sendFileInfoV2, ::backupDone        counted; the call
//                                   writes nothing and returns its failure
//   IndexMetaDataHelper::getEncodedLength, ::fillBuffer, ::encodeData  counted
//   IndexMetaDataHelper::emptyEncoding  counted; the message form of
//                                   getEncodedLength succeeds with length 0
//   SendDirChange                   refused: send returns -1 and writes nothing
//   SendDirChange.result = N        send returns N (any int) and, when N is
//                                   negative, writes nothing
//   FetchIndexInfo::init, FetchIndexInfo::lookup, GetIndexFiles    refused
//   IdxBrowseClient::Initialize, IdxBrowseClient::Browse           counted

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "qx/archive_file_id.h"
#include "qx/message.h"

// The engine's 1160-byte item header. The platform copies it as bytes.
struct KXFileHeader;

namespace qx {

constexpr size_t QX_FILE_HEADER_BYTES = 1160;

// "<root>/index/records" and "<root>/index/dirchange".
std::string indexRecordsPath();
std::string dirChangeRecordsPath();

// Record types of the index record files.
enum QxIndexRecordType : uint32_t {
  // index/records; payload = QxIndexRecordHead_t + the part named.
  QX_IDX_INITIALIZE = 1,        // text lines (below): hivemarkId appId appType backupType
                                //   jobToken hostName secondName flags
  QX_IDX_STREAM_JOB_ID = 2,     // text: jobId
  QX_IDX_AFILE_INFO = 3,        // text: hiveMarkId aGroupNumber aFileNumber entireAfileValid
                                //   creationTime flags
  QX_IDX_RESTART_INFO = 4,      // text: offset text flags
  QX_IDX_METADATA = 5,          // IndexMetaDataStruct, then its `length` value bytes
  QX_IDX_METADATA_MESSAGE = 6,  // the message's text form (qx/message.h)
  QX_IDX_FILE_INFO = 7,         // QxIndexFileInfo_t, the header bytes, the link bytes
  QX_IDX_FILE_INFO_V2 = 8,      // text form of the db info, "\n", text form of the command
  QX_IDX_CLEAR_METADATA = 9,    // nothing more
  QX_IDX_BACKUP_DONE = 10,      // text: state
  QX_IDX_LOOKUP = 11,           // connection 0; text: server hivemarkId appId appType
                                //   initFlags input output columns separator1
                                //   separator2 flags filter
  QX_IDX_GET_INDEX_FILES = 12,  // connection 0; text: server hivemarkId appId value jobId
                                //   selector flags directory patterns copied
  QX_IDX_BROWSE_INIT = 13,      // connection 0; the browse request's text form
  QX_IDX_BROWSE = 14,           // connection 0; text: path
  QX_IDX_CREATE_INDEX = 15,     // connection 0; IdxUtil::CreateIndex (qx/idxutil.h)
  QX_IDX_BROWSE_PATHS = 16,     // connection 0; IdxUtil::addBrowseAblePath (qx/idxutil.h)
  // index/dirchange; no QxIndexRecordHead_t.
  QX_IDX_DIRCHANGE_SEND = 20,      // text: hivemarkId appId level jobToken indexServer
                                   //   dirChangeFile delimiter, the options fields by
                                   //   name (options = 1 when given), sendListCount
  QX_IDX_DIRCHANGE_FILE = 21,      // QxDirChangeFile_t, the path bytes, the file's bytes
  QX_IDX_DIRCHANGE_EXTENDED = 22,  // text form of the extended parameters message
};
// Text parts are lines "key=value\n" in the order listed; in values a
// backslash, line feed and tab are written as "\\", "\n" and "\t".

// Start of every index/records payload: which connection of which process
// (the pid is in the frame header) wrote it. Connections are numbered from
// 1 in each process in order of construction; 0 is no connection.
struct QxIndexRecordHead_t {
  uint32_t connection;
  uint32_t reserved;
};
static_assert(sizeof(QxIndexRecordHead_t) == 8, "index record head is 8 bytes");
static_assert(offsetof(QxIndexRecordHead_t, connection) == 0, "connection at 0");
static_assert(offsetof(QxIndexRecordHead_t, reserved) == 4, "reserved at 4");

// Fixed part of a QX_IDX_FILE_INFO record.
struct QxIndexFileInfo_t {
  uint64_t reference;     // index reference of the item
  uint32_t headerLength;  // QX_FILE_HEADER_BYTES
  uint32_t linkLength;    // bytes of the link target that follow the header
  uint32_t linkPresent;   // 1 when a link target was given (it may be empty)
  int32_t flags;          // last argument of sendFileInfo
};
static_assert(sizeof(QxIndexFileInfo_t) == 24, "file info is 24 bytes");
static_assert(offsetof(QxIndexFileInfo_t, reference) == 0, "reference at 0");
static_assert(offsetof(QxIndexFileInfo_t, headerLength) == 8, "headerLength at 8");
static_assert(offsetof(QxIndexFileInfo_t, linkLength) == 12, "linkLength at 12");
static_assert(offsetof(QxIndexFileInfo_t, linkPresent) == 16, "linkPresent at 16");
static_assert(offsetof(QxIndexFileInfo_t, flags) == 20, "flags at 20");

// Fixed part of a QX_IDX_DIRCHANGE_FILE record.
struct QxDirChangeFile_t {
  uint32_t role;        // QX_DIRCHANGE_ROLE_*
  uint32_t pathLength;  // bytes of the path that follow; the file's bytes follow those
};
static_assert(sizeof(QxDirChangeFile_t) == 8, "dir change file head is 8 bytes");
static_assert(offsetof(QxDirChangeFile_t, role) == 0, "role at 0");
static_assert(offsetof(QxDirChangeFile_t, pathLength) == 4, "pathLength at 4");

constexpr uint32_t QX_DIRCHANGE_ROLE_DIRCHANGE = 0;  // the directory-change file
constexpr uint32_t QX_DIRCHANGE_ROLE_SEND_LIST = 1;  // a file of the send list

// ---- The metadata encoder's binary form ----------------------------------
// An encoded buffer is a sequence of entries, each a QxMetaEntryHeader_t
// followed by `length` bytes, with no padding:
//   text entry:    magic QX_META_TEXT_MAGIC, id = meta type, more = the
//                  `more` argument of fillBuffer, bytes = the text without
//                  its terminating zero
//   message entry: magic QX_META_MESSAGE_MAGIC, id = 0, more = 0, bytes =
//                  the message's text form (qx/message.h)
// All numbers in host byte order (little-endian).
struct QxMetaEntryHeader_t {
  uint32_t magic;
  uint32_t id;
  uint32_t more;
  uint32_t length;
};
static_assert(sizeof(QxMetaEntryHeader_t) == 16, "meta entry header is 16 bytes");
static_assert(offsetof(QxMetaEntryHeader_t, magic) == 0, "magic at 0");
static_assert(offsetof(QxMetaEntryHeader_t, id) == 4, "id at 4");
static_assert(offsetof(QxMetaEntryHeader_t, more) == 8, "more at 8");
static_assert(offsetof(QxMetaEntryHeader_t, length) == 12, "length at 12");

constexpr uint32_t QX_META_TEXT_MAGIC = 0x544D5851;     // "QXMT" little-endian
constexpr uint32_t QX_META_MESSAGE_MAGIC = 0x4D4D5851;  // "QXMM" little-endian

// Escapes a value for a "key=value" line, and back.
std::string escapeIndexValue(const std::string& value);
std::string unescapeIndexValue(const std::string& value);

// Appends one "key=value\n" line of a record's text part, the value escaped.
void appendIndexLine(std::string& out, const char* key, const std::string& value);
template <class N>
void appendIndexLine(std::string& out, const char* key, N value) {
  appendIndexLine(out, key, std::to_string(value));
}

}  // namespace qx

// One index record of metadata as the engine fills it for
// IndexingConnection::sendMetaDataInfo; the value bytes travel beside it.
struct IndexMetaDataStruct {
  uint32_t magic;     // INDEX_METADATA_MAGIC
  uint32_t version;   // 1
  uint32_t metaType;  // meta type id (low 32 bits)
  uint32_t reserved;  // 0
  uint32_t length;    // value bytes, without a terminating zero
};
static_assert(sizeof(IndexMetaDataStruct) == 20, "index metadata record is 20 bytes");
static_assert(offsetof(IndexMetaDataStruct, magic) == 0, "magic at 0");
static_assert(offsetof(IndexMetaDataStruct, version) == 4, "version at 4");
static_assert(offsetof(IndexMetaDataStruct, metaType) == 8, "metaType at 8");
static_assert(offsetof(IndexMetaDataStruct, reserved) == 12, "reserved at 12");
static_assert(offsetof(IndexMetaDataStruct, length) == 16, "length at 16");

constexpr uint32_t INDEX_METADATA_MAGIC = 0x5599AA44;

// The metadata encoder. Stateless; any number may exist.
class IndexMetaDataHelper {
 public:
  IndexMetaDataHelper() = default;

  // Bytes that fillBuffer needs for the text entry (id, value): 16 plus the
  // text's length. `value` points to a zero-terminated text. Returns 0 when
  // value is null or the knob refuses.
  unsigned getEncodedLength(unsigned id, const void* value);
  // Writes the text entry at buffer + offset and advances offset by its
  // length. Returns 0, or non-zero with nothing written when buffer or value
  // is null, the entry does not fit in `length` bytes, or the knob refuses.
  int fillBuffer(unsigned id, const void* value, void* buffer, unsigned length, unsigned& offset,
                 unsigned more);

  // Bytes the message entry needs, into `length`. Returns 0, or non-zero
  // when message is null or the knob refuses.
  int getEncodedLength(const CNMessageBase* message, unsigned& length);
  // Writes the message entry at the start of buffer and sets `used` to its
  // length. Returns 0, or non-zero with nothing written when it does not fit,
  // an argument is null or the knob refuses.
  int fillBuffer(const CNMessageBase* message, void* buffer, unsigned size, unsigned& used);

  // Text of a binary value under its meta type: the decimal number. The
  // value is a 32-bit int for INDEXINGDATA_OBJ_BACKUP_TYPE (0x5AB6128C) and
  // INDEXINGDATA_HBASE_FILE_TYPE (0x6DF1D348), a 64-bit int for
  // INDEXINGDATA_FILE_CHANGE_TIME (0x4F5C5DC0), INDEXINGDATA_BACKUP_TIME
  // (0x686B2036), ARCHIVAL_TIME (0xD67868CF), the Salesforce object record
  // counters (0x62ACF3B1, 0x6A54FDF0, 0x226F2BF5, 0x7FEAF224) and the
  // Salesforce file record values (0x4A1F332E, 0x776B6058, 0x3AA34A29).
  // Returns "" for any other meta type, a null value, or when the knob
  // refuses.
  std::string encodeData(unsigned metaType, const void* value);

  // Current time, seconds since the epoch.
  int64_t getCurTime();
};

// Connection to the indexing service, writing index/records. Every call
// returns 0 on success and -1 on failure (a refusing knob, a call before a
// successful initialize, bad arguments, or a record that cannot be written);
// a failed call writes nothing.
class IndexingConnection {
 public:
  IndexingConnection();
  ~IndexingConnection();
  IndexingConnection(const IndexingConnection&) = delete;
  IndexingConnection& operator=(const IndexingConnection&) = delete;

  // Number of this connection in the records (1, 2, ... per process).
  uint32_t connectionNumber() const { return m_number; }

  int initialize(int hivemarkId, int appId, int appType, int backupType,
                 const std::string& jobToken, const std::string& hostName,
                 const std::string& secondName, unsigned long long flags);
  int setStreamJobId(long long jobId);
  int sendAfileInfo(const ArchiveFileId_t* id, bool entireAfileValid,
                    unsigned long long creationTime = 0, unsigned long long flags = 0);
  int updateRestartInfo(long long offset, const char* text = nullptr, long long flags = 0);
  int clearMetaDataInfo();
  // Fails when record.magic is not INDEX_METADATA_MAGIC or value is null
  // with a non-zero length.
  int sendMetaDataInfo(const IndexMetaDataStruct& record, const void* value);
  int sendMetaDataInfo(const CNMessageBase* message);
  // header: the 1160-byte item header, copied as it is. linkTarget may be
  // null.
  int sendFileInfo(const KXFileHeader* header, unsigned long long reference,
                   const char* linkTarget, int flags);
  int sendFileInfoV2(const CNMessageBase& dbInfo, const CNMessageBase& command);
  // Ends the connection's backup with the given state. Returns 0 or -1.
  int backupDone(long long state);

 private:
  int write(uint32_t type, const std::string& body, const char* knobName);

  uint32_t m_number;
  bool m_initialized;
};

// Polled by the directory-change sender: checkIfShouldQuit() returns 1 when
// the job is to stop, 0 otherwise. The base never asks to stop.
class CheckIfShouldQuit {
 public:
  virtual ~CheckIfShouldQuit() {}
  virtual int checkIfShouldQuit() { return 0; }
};

typedef std::list<std::string> SendDirChangeFileList;

// Options of SendDirChange::send. Layout fixed (shared with the sender);
// the constructor sets the defaults.
struct SendDirChangeOptions {
  uint8_t incrImage;            // 0
  uint8_t blockLevel;           // 1
  uint8_t ioZeroOrMore;         // 2
  uint8_t ioAboveZero;          // 3
  uint8_t pad4[4];
  CheckIfShouldQuit* quitPoller;  // 8
  uint8_t byte16;               // 16
  uint8_t pad17[3];
  uint32_t value20;             // 20
  uint32_t flags;               // 24
  uint8_t pad28[4];
  SendDirChangeFileList* sendList;  // 32: further files to hand over, or null
  uint8_t byte40;               // 40
  uint8_t pad41[3];
  uint32_t value44;             // 44
  uint64_t value48;             // 48
  uint64_t value56;             // 56
  uint64_t value64;             // 64
  int64_t snapJobId;            // 72
  uint8_t byte80;               // 80
  uint8_t byte81;               // 81
  uint8_t pad82[6];
  Indexing::CreateIndexExtendedParameters* extendedParams;  // 88, or null

  SendDirChangeOptions()
      : incrImage(0), blockLevel(0), ioZeroOrMore(1), ioAboveZero(1), pad4(), quitPoller(nullptr),
        byte16(0), pad17(), value20(240), flags(0), pad28(), sendList(nullptr), byte40(0),
        pad41(), value44(0), value48(0), value56(0), value64(0), snapJobId(0), byte80(0),
        byte81(0), pad82(), extendedParams(nullptr) {}
};
static_assert(sizeof(SendDirChangeOptions) == 96, "options record is 96 bytes");
static_assert(offsetof(SendDirChangeOptions, incrImage) == 0, "incrImage at 0");
static_assert(offsetof(SendDirChangeOptions, blockLevel) == 1, "blockLevel at 1");
static_assert(offsetof(SendDirChangeOptions, ioZeroOrMore) == 2, "ioZeroOrMore at 2");
static_assert(offsetof(SendDirChangeOptions, ioAboveZero) == 3, "ioAboveZero at 3");
static_assert(offsetof(SendDirChangeOptions, quitPoller) == 8, "quitPoller at 8");
static_assert(offsetof(SendDirChangeOptions, byte16) == 16, "byte16 at 16");
static_assert(offsetof(SendDirChangeOptions, value20) == 20, "value20 at 20");
static_assert(offsetof(SendDirChangeOptions, flags) == 24, "flags at 24");
static_assert(offsetof(SendDirChangeOptions, sendList) == 32, "sendList at 32");
static_assert(offsetof(SendDirChangeOptions, byte40) == 40, "byte40 at 40");
static_assert(offsetof(SendDirChangeOptions, value44) == 44, "value44 at 44");
static_assert(offsetof(SendDirChangeOptions, value48) == 48, "value48 at 48");
static_assert(offsetof(SendDirChangeOptions, value56) == 56, "value56 at 56");
static_assert(offsetof(SendDirChangeOptions, value64) == 64, "value64 at 64");
static_assert(offsetof(SendDirChangeOptions, snapJobId) == 72, "snapJobId at 72");
static_assert(offsetof(SendDirChangeOptions, byte80) == 80, "byte80 at 80");
static_assert(offsetof(SendDirChangeOptions, byte81) == 81, "byte81 at 81");
static_assert(offsetof(SendDirChangeOptions, extendedParams) == 88, "extendedParams at 88");

// Hands a directory-change file (and the send list of the options) to the
// indexing service: index/dirchange gets one QX_IDX_DIRCHANGE_SEND record,
// one QX_IDX_DIRCHANGE_EXTENDED record when the options carry extended
// parameters, and one QX_IDX_DIRCHANGE_FILE record per file (the
// directory-change file first, then the send list in order).
// A send that succeeds is also journaled for the process's job
// (EvDebug::getJobId) as "sendDirChange" {level, dirChangeFile,
// sendListCount}.
class SendDirChange {
 public:
  SendDirChange() = default;
  SendDirChange(const SendDirChange&) = delete;
  SendDirChange& operator=(const SendDirChange&) = delete;

  // Returns 0 on success; -1 when a file cannot be read, the quit poller asks
  // to stop or the knob "SendDirChange" refuses; the knob value
  // "SendDirChange.result" when set. A null directory-change file hands
  // none (the request carries the arguments and the send list only); other
  // null texts count as empty; options may be null. Nothing is written on
  // failure.
  int send(int hivemarkId, int appId, int level, const char* jobToken, const char* indexServer,
           const char* dirChangeFile, char delimiter, SendDirChangeOptions* options);
};

// Verifies a synthetic full backup of an application against its index and
// writes into `newCollectFile` (created or truncated) the collect lines of
// the items the verification wants backed up again. The index of this
// platform names them in "<root>/index/synthfull/<appId>" (one collect line
// each, written by whoever plays the index): those lines are copied; without
// that file the new collect file is empty. The call is recorded in the
// journal of the process's job as "verifySyntheticFull" {hivemarkId, appId,
// backupType, jobToken, server, failures, collectFile, client}. True on
// success; false, with nothing written, when the knob "verifySyntheticFull"
// refuses or a file cannot be read or written.
bool verifySyntheticFull(unsigned long hivemarkId, unsigned long appId, int backupType, const std::string& jobToken,
                         const std::string& server, const std::string& failuresFile,
                         const std::string& newCollectFile, char delimiter, const std::string& clientName);
namespace qx {
// "<root>/index/synthfull/<appId>".
std::string syntheticFullItemsPath(unsigned long appId);
}  // namespace qx

// Job tokens: "<jobId>:<a>:<b>:<c>", all decimal.
std::string constructJobToken(long long jobId, int a, int b, int c);
// True when token has that form; fills jobId, a and b. The outputs are
// unchanged when it does not.
bool parseJobTokenValues(const std::string& token, long long& jobId, long long& a, long long& b);
inline bool parseJobToken(const std::string& token) {
  long long j, a, b;
  return parseJobTokenValues(token, j, a, b);
}
template <class J, class A, class B>
bool parseJobToken(const std::string& token, J& jobId, A& a, B& b) {
  long long j, x, y;
  if (!parseJobTokenValues(token, j, x, y)) return false;
  jobId = static_cast<J>(j);
  a = static_cast<A>(x);
  b = static_cast<B>(y);
  return true;
}

// One item found by FetchIndexInfo::lookup(path, item): where the item's
// last version is (archive file and group, offset), its modification time,
// and the metadata it was indexed with, in order.
struct FInfoRespItem {
  struct MetaData {
    uint32_t id = 0;
    std::string value;
  };
  std::string path;
  uint32_t afile = 0;
  uint32_t agroup = 0;
  uint32_t mtime = 0;
  uint64_t offset = 0;
  uint64_t extra1 = 0;
  uint64_t extra2 = 0;
  uint64_t extra3 = 0;
  std::list<MetaData> metadata;
};

namespace qx {
// "<root>/index/items/<appId>": the items of an application's index that
// FetchIndexInfo::lookup(path, item) answers from. One item per line,
// tab-separated: "item", then "key=value" fields (escaped as in the
// journal): path, afile, agroup, mtime, offset (decimal), and one
// "meta=<id>:<value>" per metadata entry in order (id decimal or "0x" hex).
std::string indexItemsPath(unsigned long appId);
// Records the items of an application's index (replacing them). Returns 0
// or -errno.
int writeIndexItems(unsigned long appId, const std::list<FInfoRespItem>& items);
}  // namespace qx

// Look-ups in a job's index. The index's answer to a query is the file
// "<root>/index/lookup.out" (written by whoever plays the index); each
// query is recorded as a QX_IDX_LOOKUP record. Single paths are looked up
// in the items of the subclient's index (qx::indexItemsPath).
class FetchIndexInfo {
 public:
  FetchIndexInfo() = default;
  // ORs the bits into the init flags.
  void setInitFlags(unsigned long flags) { m_initFlags |= flags; }
  void setCacheType(int type) { m_cacheType = type; }
  // Returns 0, or -1 when the knob "FetchIndexInfo::init" refuses.
  int init(const std::string& server, int hivemarkId, int appId, int value, int appType);
  int initBCDIndexBySubclient(int hivemarkId, int appId, int a, int b);
  // Writes the answer into `output` (empty when there is none) and records
  // the query. Returns 0; -1 when not initialised, the knob
  // "FetchIndexInfo::lookup" refuses, or the output cannot be written.
  int lookup(const std::string& input, const std::string& output, const std::string& columns,
             const std::string& separator1, const std::string& separator2, unsigned long flags,
             const std::string& filter, int reserved);
  // Looks up one path in the items of the application's index. Returns 0
  // when found (item replaced by the first item of that path), 1 when not
  // found (no items recorded, or none of that path), -1 when not
  // initialised, the items cannot be read, or the knob
  // "FetchIndexInfo::lookup" refuses; item is unchanged unless found.
  int lookup(const std::string& path, FInfoRespItem& item);
  int end() { m_initialized = false; return 0; }

 private:
  // Reads the application's items on the first single-path lookup.
  bool loadItems();

  unsigned long m_initFlags = 0;
  int m_cacheType = 0;
  bool m_initialized = false;
  bool m_itemsLoaded = false;
  std::string m_server;
  int m_hivemarkId = 0;
  int m_appId = 0;
  int m_appType = 0;
  std::list<FInfoRespItem> m_items;
};

// Downloads the files of job `jobId`'s index whose names match one of the
// patterns (shell wildcards) into `directory`, which must exist. The index's
// files are those of "<root>/index/files/<jobId>/". Records the call.
// Returns 0 (also when nothing matched), -1 when the knob "GetIndexFiles"
// refuses or a file cannot be copied.
int GetIndexFiles(const std::string& server, int hivemarkId, int appId, unsigned value,
                  long long jobId, unsigned selector, unsigned flags, const std::string& directory,
                  const std::list<std::string>& patterns, void* reserved);

// Index control files. The file "Control" of a directory holds lines
// "name = value"; empty lines and lines starting with '#' are ignored.
// "imageMode" is the image mode (0 incremental, other values full).
class TCtrlFile {
 public:
  virtual ~TCtrlFile() {}
  // Reads "<directory>/Control". Returns 0, or a negative value when it is
  // missing or a line is not "name = value".
  int checkIndex(const std::string& directory);
  // Value of a name, "" when absent.
  std::string value(const std::string& name) const;

 protected:
  std::vector<std::pair<std::string, std::string>> m_values;
};

class IndexVersion {
 public:
  int version = 0;
};

class TFilterCtrlFile : public TCtrlFile {
 public:
  ~TFilterCtrlFile() override {}

 protected:
  IndexVersion m_indexVersion;
};

class TIdxCtrlFile : public TFilterCtrlFile {
 public:
  TIdxCtrlFile() = default;
  ~TIdxCtrlFile() override {}
  // "imageMode" as a number; -1 when absent or not a number.
  int getImageMode() const;
};

// Index browse. Every browse is answered from "<root>/index/browse.xml", the
// text form of a response list (databrowse::BrowseResponseList, qx/message.h),
// when that file exists; without it the list stays empty. The request given
// to Initialize is recorded as a QX_IDX_BROWSE_INIT record, each browsed path
// as a QX_IDX_BROWSE record.
class IdxBrowseClientReq {
 public:
  IdxBrowseClientReq() = default;
  explicit IdxBrowseClientReq(const std::string& path) : m_path(path) {}
  std::string m_path;
};

class IdxBrowseClientResp {
 public:
  virtual ~IdxBrowseClientResp() {}
  // Called for a response; returns 1 when taken.
  virtual int processResp(CNMessageBase* message) = 0;
};

class IdxBrowseClient {
 public:
  IdxBrowseClient() = default;
  // Keeps a copy of the request and the callback (not owned). Returns 0, or
  // -1 when the knob refuses or the request cannot be recorded.
  int Initialize(const CNMessageBase& request, IdxBrowseClientResp* callback, int timeout,
                 void* reserved1, void* reserved2);
  // Fills `responses` with the canned answer (left empty when there is
  // none). Returns 0, or -1 when not initialised, the knob refuses or the
  // answer is unreadable.
  int Browse(IdxBrowseClientReq* request, CNMessageBase& responses);

 private:
  bool m_initialized = false;
  CNMessageBase m_request;
  IdxBrowseClientResp* m_callback = nullptr;
};
