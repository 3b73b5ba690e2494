// IndexingConnection: each call becomes one record of index/records; plus the
// record helpers and job tokens shared by the indexing family.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "index_records.h"
#include "qx/durable.h"
#include "qx/frame.h"
#include "qx/index.h"
#include "qx/platform.h"

namespace qx {

std::string indexRecordsPath() { return rootPath("index/records"); }
std::string dirChangeRecordsPath() { return rootPath("index/dirchange"); }

// Keeps a value on one line of a record. The backslash has to be escaped as well, or a value
// holding a real backslash followed by n would come back as a newline. The equals sign is left
// alone, so a reader must split a line at its first one.
std::string escapeIndexValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

std::string unescapeIndexValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (c == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      // Any character other than n or t stands for itself, which also turns a doubled backslash
      // back into one.
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else {
      out += c;
    }
  }
  return out;
}

// Only the value is escaped. The key is written raw and must therefore contain neither an equals
// sign nor a newline.
void appendIndexLine(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += '=';
  out += escapeIndexValue(value);
  out += '\n';
}

namespace index_detail {

// The write is noted only once the frame is in the file; a failed append passes appendFrame's code
// back.
int appendIndexRecord(const std::string& path, uint32_t type, const std::string& payload) {
  const int rc = appendFrame(path, QX_FRAME_INDEX, type, payload.data(), payload.size());
  if (rc == 0) noteWritten(path, true);
  return rc;
}

// For calls made outside a connection. The record still starts with a head, so that all payloads
// in the file share one layout, but the head is all zeros. Connection numbers start at 1, which
// sets these records apart.
int appendUnattachedRecord(uint32_t type, const std::string& text) {
  std::string payload(sizeof(QxIndexRecordHead_t), '\0');
  payload += text;
  return appendIndexRecord(indexRecordsPath(), type, payload);
}

}  // namespace index_detail

}  // namespace qx

namespace {

// Atomic, so connections opened on different threads get different numbers. The count starts
// afresh in each process.
std::atomic<uint32_t> g_lastConnection(0);

bool parseDecimal(const std::string& text, long long& out) {
  // Needed because strtoll would also take leading spaces or a plus sign. A lone "-" passes this
  // test but fails below, since strtoll consumes nothing.
  if (text.empty() || !(isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-'))
    return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  // errno reveals a value outside the range of long long, and the end pointer reveals trailing
  // text such as "12x". The output is written only after both checks.
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

// Token form shared with parseJobTokenValues: 12, 1, 0 and 3 give "12:1:0:3".
std::string constructJobToken(long long jobId, int a, int b, int c) {
  return std::to_string(jobId) + ":" + std::to_string(a) + ":" + std::to_string(b) + ":" +
         std::to_string(c);
}

// The fourth number must be present and valid, but it is not handed back. The outputs are set only
// after all four have parsed, so a bad token leaves them unchanged.
bool parseJobTokenValues(const std::string& token, long long& jobId, long long& a, long long& b) {
  long long v[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t colon = token.find(':', start);
    // The first three parts must be followed by a colon and the fourth must not, so "1:2:3" and
    // "1:2:3:4:5" are both rejected.
    if ((i < 3) != (colon != std::string::npos)) return false;
    std::string part = token.substr(start, i < 3 ? colon - start : std::string::npos);
    if (!parseDecimal(part, v[i])) return false;
    start = colon + 1;
  }
  jobId = v[0];
  a = v[1];
  b = v[2];
  return true;
}

IndexingConnection::IndexingConnection() : m_number(++g_lastConnection), m_initialized(false) {}

IndexingConnection::~IndexingConnection() {}

// Common path of the connection's calls: it asks the knob, puts a head with the connection's
// number before the body, and appends the result as one record. The number is what ties the
// records of one connection together in the shared file.
int IndexingConnection::write(uint32_t type, const std::string& body, const char* knobName) {
  if (qx::knob::countedRefuses(knobName)) return -1;
  std::string payload(sizeof(qx::QxIndexRecordHead_t), '\0');
  qx::QxIndexRecordHead_t head = {m_number, 0};
  memcpy(&payload[0], &head, sizeof head);
  payload += body;
  return qx::index_detail::appendIndexRecord(qx::indexRecordsPath(), type, payload) == 0 ? 0 : -1;
}

// Has to succeed before the other calls, which return -1 until then. The flag is set only after
// the record is written, so a failed attempt leaves a new connection uninitialized and can be
// repeated.
int IndexingConnection::initialize(int hivemarkId, int appId, int appType, int backupType,
                                   const std::string& jobToken, const std::string& hostName,
                                   const std::string& secondName, unsigned long long flags) {
  std::string t;
  qx::appendIndexLine(t, "hivemarkId", hivemarkId);
  qx::appendIndexLine(t, "appId", appId);
  qx::appendIndexLine(t, "appType", appType);
  qx::appendIndexLine(t, "backupType", backupType);
  qx::appendIndexLine(t, "jobToken", jobToken);
  qx::appendIndexLine(t, "hostName", hostName);
  qx::appendIndexLine(t, "secondName", secondName);
  qx::appendIndexLine(t, "flags", flags);
  if (write(qx::QX_IDX_INITIALIZE, t, "IndexingConnection::initialize") != 0) return -1;
  m_initialized = true;
  return 0;
}

int IndexingConnection::setStreamJobId(long long jobId) {
  if (!m_initialized) return -1;
  std::string t;
  qx::appendIndexLine(t, "jobId", jobId);
  return write(qx::QX_IDX_STREAM_JOB_ID, t, "IndexingConnection::setStreamJobId");
}

int IndexingConnection::sendAfileInfo(const ArchiveFileId_t* id, bool entireAfileValid,
                                      unsigned long long creationTime, unsigned long long flags) {
  if (!m_initialized || !id) return -1;
  std::string t;
  qx::appendIndexLine(t, "hiveMarkId", id->hiveMarkId);
  qx::appendIndexLine(t, "aGroupNumber", id->aGroupNumber);
  qx::appendIndexLine(t, "aFileNumber", id->aFileNumber);
  qx::appendIndexLine(t, "entireAfileValid", entireAfileValid ? 1 : 0);
  qx::appendIndexLine(t, "creationTime", creationTime);
  qx::appendIndexLine(t, "flags", flags);
  return write(qx::QX_IDX_AFILE_INFO, t, "IndexingConnection::sendAfileInfo");
}

int IndexingConnection::updateRestartInfo(long long offset, const char* text, long long flags) {
  if (!m_initialized) return -1;
  std::string t;
  qx::appendIndexLine(t, "offset", offset);
  // A null text is recorded as an empty one, so the record does not tell them apart.
  qx::appendIndexLine(t, "text", std::string(text ? text : ""));
  qx::appendIndexLine(t, "flags", flags);
  return write(qx::QX_IDX_RESTART_INFO, t, "IndexingConnection::updateRestartInfo");
}

int IndexingConnection::clearMetaDataInfo() {
  if (!m_initialized) return -1;
  return write(qx::QX_IDX_CLEAR_METADATA, std::string(), "IndexingConnection::clearMetaDataInfo");
}

// The structure must carry the expected magic, and a non-zero length needs a value pointer. With
// length 0 the pointer is ignored and the body is the structure alone.
int IndexingConnection::sendMetaDataInfo(const IndexMetaDataStruct& record, const void* value) {
  if (!m_initialized || record.magic != INDEX_METADATA_MAGIC) return -1;
  if (record.length != 0 && !value) return -1;
  // The structure is stored as its raw bytes, so changing its layout changes the record format.
  // The value bytes follow directly, and record.length says how many there are.
  std::string body(reinterpret_cast<const char*>(&record), sizeof record);
  if (record.length) body.append(static_cast<const char*>(value), record.length);
  return write(qx::QX_IDX_METADATA, body, "IndexingConnection::sendMetaDataInfo");
}

int IndexingConnection::sendMetaDataInfo(const CNMessageBase* message) {
  if (!m_initialized || !message) return -1;
  return write(qx::QX_IDX_METADATA_MESSAGE, message->serialize(),
               "IndexingConnection::sendMetaDataInfo");
}

// The body is the info structure, the file header and the link text, back to back. The two lengths
// in the info let a reader find where each part ends.
int IndexingConnection::sendFileInfo(const KXFileHeader* header, unsigned long long reference,
                                     const char* linkTarget, int flags) {
  if (!m_initialized || !header) return -1;
  std::string link(linkTarget ? linkTarget : "");
  qx::QxIndexFileInfo_t info;
  info.reference = reference;
  info.headerLength = static_cast<uint32_t>(qx::QX_FILE_HEADER_BYTES);
  info.linkLength = static_cast<uint32_t>(link.size());
  // Tells a missing link target from an empty one, as both have link length 0.
  info.linkPresent = linkTarget ? 1 : 0;
  info.flags = flags;
  std::string body(reinterpret_cast<const char*>(&info), sizeof info);
  // Copies a fixed number of bytes, so the caller's header must have at least that many readable.
  body.append(reinterpret_cast<const char*>(header), qx::QX_FILE_HEADER_BYTES);
  body += link;
  return write(qx::QX_IDX_FILE_INFO, body, "IndexingConnection::sendFileInfo");
}

int IndexingConnection::sendFileInfoV2(const CNMessageBase& dbInfo, const CNMessageBase& command) {
  if (!m_initialized) return -1;
  return write(qx::QX_IDX_FILE_INFO_V2, dbInfo.serialize() + "\n" + command.serialize(),
               "IndexingConnection::sendFileInfoV2");
}

// The connection stays initialized, so further calls are still accepted afterwards.
int IndexingConnection::backupDone(long long state) {
  if (!m_initialized) return -1;
  std::string t;
  qx::appendIndexLine(t, "state", state);
  return write(qx::QX_IDX_BACKUP_DONE, t, "IndexingConnection::backupDone");
}
