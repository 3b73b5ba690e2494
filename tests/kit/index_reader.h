#pragma once
// Test kit: reads back what the indexing family of the platform wrote: the
// records of index/records, the copies SendDirChange made in index/dirchange,
// metadata buffers of the metadata encoder, and the XML text form of tagged
// messages (parsed here on its own, not through the platform's parser).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qx/index.h"

namespace qxtest {

// A tagged message as read from its text form.
struct KitMessage;

struct KitField {
  int tag = -1;
  std::string kind;  // "int32", "int64", "string", "msg", "strings", "msgs"
  long long number = 0;
  std::string text;
  std::vector<std::string> texts;
  std::shared_ptr<KitMessage> message;
  int listFamily = 0, listType = 0;  // of "msgs"
  std::vector<KitMessage> messages;
};

struct KitMessage {
  int family = 0;
  int type = 0;
  std::map<int, KitField> fields;

  bool has(int field) const { return fields.count(field) != 0; }
  const KitField* field(int index) const;
  // The nested message of a "msg" field, null when there is none.
  const KitMessage* sub(int index) const;
  long long number(int index) const;      // 0 when absent
  std::string text(int index) const;      // "" when absent
};

// Parses the text form of a message. False with `error` set when the text is
// not well-formed XML or not in the form.
bool parseMessageXml(const std::string& text, KitMessage& out, std::string* error = nullptr);

// One entry of an encoded metadata buffer.
struct MetaEntry {
  bool isMessage = false;
  uint32_t id = 0;
  uint32_t more = 0;
  std::string value;  // the text, or the message's text form
};

// Decodes a buffer written by IndexMetaDataHelper::fillBuffer. False with
// `error` set on a bad magic or an entry running past the end; the entries
// before it are kept.
bool decodeMetadata(const void* data, size_t length, std::vector<MetaEntry>& out,
                    std::string* error = nullptr);
inline bool decodeMetadata(const std::string& bytes, std::vector<MetaEntry>& out,
                           std::string* error = nullptr) {
  return decodeMetadata(bytes.data(), bytes.size(), out, error);
}

// One record of index/records.
struct IndexRecord {
  uint32_t type = 0;
  uint32_t pid = 0;
  uint32_t connection = 0;
  std::string body;  // payload after the record head
  // Text records: the key=value lines, unescaped.
  std::map<std::string, std::string> values;
  std::string value(const std::string& key) const;
  // QX_IDX_METADATA
  IndexMetaDataStruct meta = {};
  std::string metaValue;
  // QX_IDX_FILE_INFO
  qx::QxIndexFileInfo_t fileInfo = {};
  std::string header;  // the 1160 header bytes
  std::string link;
  // QX_IDX_METADATA_MESSAGE and QX_IDX_BROWSE_INIT (first), QX_IDX_FILE_INFO_V2 (both)
  std::string xml1, xml2;
};

// One entry of a QX_IDX_BROWSE_PATHS record (qx/idxutil.h).
struct BrowseEntry {
  std::string path;
  std::string metadata;
  std::string attrs;  // "attr1 statPath itemSize attr2 attr3 attr4"
};
// The entries of a QX_IDX_BROWSE_PATHS record, in order.
std::vector<BrowseEntry> browseEntries(const IndexRecord& record);

// Reads every record of index/records of the current root. False with
// `error` set when the file is missing or damaged (records before the damage
// are kept).
bool readIndexRecords(std::vector<IndexRecord>& out, std::string* error = nullptr);

// One SendDirChange::send call as index/dirchange holds it.
struct DirChangeFile {
  uint32_t role = 0;
  std::string path;
  std::string contents;
};

struct DirChangeSend {
  uint32_t pid = 0;
  std::map<std::string, std::string> args;
  std::string arg(const std::string& key) const;
  std::string extendedXml;  // empty when the options carried none
  std::vector<DirChangeFile> files;
};

bool readDirChangeSends(std::vector<DirChangeSend>& out, std::string* error = nullptr);

}  // namespace qxtest
