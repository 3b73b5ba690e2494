#pragma once
// Browse views of archived database tables. Once per subclient, every table
// named in the subclient's "Browsable.qxf" becomes a header-only item in the
// archive pipeline, followed by the table's index metadata and an end
// record. Under the version-1 index the items lie in the table view
// "/<view root>/ARCHTABLE_VIEW"; under the version-2 index directly below
// "/", with the view name and their GUIDs in the metadata. The marker
// "SendBrowsePaths.done" beside the input records that the publication is
// done, so later callers (other workers of the job, later runs) send nothing.
//
// "Browsable.qxf" is a sequence of entries, each a line "<table name> <size>"
// (the size is the decimal number after the line's last space, so names may
// hold spaces; lines without a space are skipped) followed by the table's
// metadata: the text form of an IdxMetadata::OracleArchiveData message of
// at most <size> characters, ending at the next line feed.
//
// An object lives for one publication: built (taking its time stamp), then
// sendBrowseViewPaths, then destroyed. It is not copied.

#include <cstdint>
#include <memory>
#include <string>

#include "qx/event.h"
#include "qx/message.h"

class CPipelayer;
class QXArchive;
class StoreResults;

class dbArchiveHelper {
 public:
  // Result codes of the buffer operations.
  enum {
    kOk = 0,
    kNoBuffer = 6,          // no buffer granted
    kBufferTooSmall = 7,    // granted less than needed
    kWriteFailed = 9,       // a buffer could not be written
    kFillFailed = 12,       // the metadata could not be encoded into the buffer
    kLengthFailed = 13,     // the encoded length could not be computed
    kNameTooLong = 14,      // the item name does not fit the header's name field
    kZeroLength = 15,       // the encoded length is 0
  };

  // Buffers go through the pipelayer when one is given, else through the
  // archive (neither is owned). The event's debug log takes every line; it
  // may be null (the process log is used then). The host-name text, the
  // application type and the job token are accepted for the callers that
  // pass them and not used. `seed` is the version-GUID seed (the job's
  // application-type GUID); `indexV2` selects the version-2 index. The time
  // stamp of every item is taken here from the management server's clock,
  // or the local clock when it cannot be read.
  dbArchiveHelper(CPipelayer* pipelayer, QXArchive* archive, EvEvent* event, const char* hostName, int appType,
                  const char* jobToken, const char* seed, bool indexV2);
  ~dbArchiveHelper();
  dbArchiveHelper(const dbArchiveHelper&) = delete;
  dbArchiveHelper& operator=(const dbArchiveHelper&) = delete;

  // The whole publication for the subclient (hivemark id, application id),
  // serialized across processes by the named lock "dbArchiveHelper_<appId>.lck".
  // Returns 0 when it is done: every table of the input sent, or nothing
  // to do (the marker exists, no input file, an empty one), with the marker
  // written unless it existed. A table that cannot be sent is logged and
  // gets a results line "<table name, escaped> <reason>", and the others are
  // still sent. When the reason lies in the table itself (its name does not
  // fit the header) the call still returns 0 and writes the marker, so no
  // later call fails on it again; when it may pass (its GUIDs cannot be
  // made, or its header, metadata or end record could not be sent) the call
  // returns -1 without the marker, so a later call sends the whole file
  // again. Returns -1 without writing the marker as well when the lock, the
  // subclient directory, the input or the marker fail, when a size is not a
  // positive number that fits 32 bits, or when a table's metadata cannot be
  // read; tables sent before then stay sent. A table whose header was not
  // sent gets nothing more; a table whose header was sent always gets an
  // end record (PL_FS_EOF_FAILED when its metadata failed).
  int sendBrowseViewPaths(int hivemarkId, int appId);
  // The job's results store: the results lines of tables that could not be
  // sent go to the process's open results file (WriteResultsLine) when a
  // store is given. Not owned; may be null (no results lines).
  void setResultsStore(StoreResults* store) { m_results = store; }

  // One table header (1160 bytes, network order): regular file, one link,
  // h_namelen = strlen(name), h_filesize = size, h_mtime = h_ctime = the
  // time stamp, h_offset = offset (sign-extended), separator '/', h_flags
  // 3, the item and platform flags ORed in. The bools and the unsigned are
  // not used. Returns kOk or a result code (kNameTooLong for a name over
  // 1027 characters).
  int sendFileHeader(const char* name, uint64_t size, bool, bool, int offset, unsigned, int itemFlags,
                     uint64_t platformFlags);
  // One index-metadata buffer (0x9F) holding the encoded message. kOk or a
  // result code.
  int sendIdxMetadata(IdxMetadata::IdxMetaData& message);
  // An empty end record: PL_FS_EOF when ok, else PL_FS_EOF_FAILED. kOk or
  // a result code.
  int sendEOF(bool ok);

  // Reserves the current buffer of at least `size` bytes; the granted size
  // goes to *granted and, in the second form, the address to *buffer when
  // that is not null. kOk or kNoBuffer.
  int allocateBuffer(unsigned long size, unsigned* granted);
  int allocateBuffer(unsigned long size, unsigned* granted, void** buffer);
  // Gives the current buffer back unsent. Always kOk.
  int freeBuffer();
  // Sends the current buffer as `type` with `length` bytes. kOk or
  // kWriteFailed.
  int writeBuffer(int type, unsigned length);
  // The time stamp of the items (seconds): the one taken at construction.
  long getCurrentTime();

 private:
  struct MyCheshireCat {
    int64_t time;
  };
  struct Table;

  const EvDebug& log() const { return m_event != nullptr ? *m_event : m_ownLog; }
  // Reads "Browsable.qxf" of `dir` and publishes its tables. 0 or -1.
  int publishTables(const std::string& dir);
  // Sends one table: header, metadata, end record. "" when all three went,
  // else why the table was not sent, as its results line gives it;
  // `lasting` is set when every later call would fail on it the same way.
  std::string sendTable(const Table& table, const std::string& path, bool& lasting);
  // Fills the metadata message of a table. False when a GUID cannot be made.
  bool buildMetadata(const std::string& path, const std::string& metadata, IdxMetadata::IdxMetaData& message);
  // Writes the marker. 0 or -1.
  int writeMarker(const std::string& markerPath);

  CPipelayer* m_pipelayer;
  QXArchive* m_archive;
  EvEvent* m_event;
  StoreResults* m_results = nullptr;
  EvDebug m_ownLog;
  char* m_buffer = nullptr;  // the current buffer
  std::string m_seed;
  bool m_indexV2;
  std::unique_ptr<MyCheshireCat> m_cat;
  // Version-2 index: the object GUID of "/" and the view record.
  std::string m_rootGuid;
  IdxMetadata::IdxDbInfo m_dbInfo;
};
