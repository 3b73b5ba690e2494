#pragma once
// Tagged messages: one generic message class, CNMessageBase, holding numbered
// fields, and the typed message classes built on it.
//
// A message has a family and a type (for example 101/93). Each field has a
// field index and a tag; a field holds one of: a 32-bit or 64-bit integer, a
// text (any bytes), a nested message, a list of texts, or a list of messages.
// Fields are found by their field index; getters that are given a tag >= 0
// also require the stored tag to match (a tag of -1 matches any). Setting a
// field replaces what it held, kind and tag included.
//
// Text form (serialize / unserialize / readXmlFromFile), one line of XML:
//
//   <msg family="101" type="93">
//     <int64 field="1" tag="1">-5</int64>
//     <int32 field="2" tag="2">7</int32>
//     <string field="3" tag="3">a &amp; b</string>
//     <string field="4" tag="4" enc="hex">e9</string>
//     <msg field="10" tag="10" family="101" type="28">...</msg>
//     <strings field="5" tag="5"><string>x</string><string>y</string></strings>
//     <msgs field="6" tag="6" family="48" type="28"><msg family="48" type="28">...</msg></msgs>
//   </msg>
//
// Fields appear in ascending field index. Texts that are valid UTF-8 made of
// characters XML allows are written escaped (&amp; &lt; &gt; &quot; &apos;,
// and tab, line feed and carriage return as character references, so the text
// is one line); any other text is written as hex bytes with enc="hex".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CNMessageList;

class CNMessageBase {
 public:
  // Kinds of field a message can hold.
  enum FieldKind {
    FIELD_NONE = 0,
    FIELD_INT32 = 1,
    FIELD_INT64 = 2,
    FIELD_STRING = 3,
    FIELD_MESSAGE = 4,
    FIELD_STRING_LIST = 5,
    FIELD_MESSAGE_LIST = 6,
  };

  // Error codes of unserialize and readXmlFromFile.
  enum ParseError {
    PARSE_OK = 0,
    PARSE_NOT_XML = 1,       // not well-formed XML (or not readable)
    PARSE_BAD_FORM = 2,      // well-formed, but not a message in the text form
    PARSE_WRONG_MESSAGE = 3, // a message of another family or type
    PARSE_NO_FILE = 4,       // readXmlFromFile: the file cannot be read
  };

  explicit CNMessageBase(int family = 0, int type = 0);
  CNMessageBase(const CNMessageBase& other);
  CNMessageBase& operator=(const CNMessageBase& other);
  virtual ~CNMessageBase();

  // A copy of this message of the same class (typed messages override it).
  virtual CNMessageBase* clone() const;

  int getFamily() const { return m_family; }
  int getType() const { return m_type; }

  // Removes every field; family and type stay.
  void reset();

  // True when the field exists (with that tag, unless tag is -1).
  bool isSet(int field, int tag = -1) const;
  // Kind of the field, FIELD_NONE when absent.
  FieldKind fieldKind(int field, int tag = -1) const;
  // Field indexes present, ascending.
  std::vector<int> fields() const;
  // Tag of a present field, -1 when absent.
  int fieldTag(int field) const;
  // Removes one field; true when it was there.
  bool clearField(int field);

  // Integers and texts. Setters return 0. Getters return the value, or 0 /
  // "" when the field is absent or of another kind; the forms with an out
  // argument return false then and leave it unchanged. An int32 field reads
  // as int64 and an int64 field as int32 (truncated).
  int setint32(int field, int tag, int32_t value);
  int setint64(int field, int tag, int64_t value);
  int setstring(int field, int tag, const std::string& value);
  int32_t getint32(int field, int tag = -1) const;
  int64_t getint64(int field, int tag = -1) const;
  std::string getstring(int field, int tag = -1) const;
  bool getint32(int field, int tag, int32_t& value) const;
  bool getint64(int field, int tag, int64_t& value) const;
  bool getstring(int field, int tag, std::string& value) const;

  // List of texts: setliststring appends one text (making the field a text
  // list first when it was anything else). getliststring fills `values`
  // (cleared first); false when the field is not a text list.
  int setliststring(int field, int tag, const std::string& value);
  bool getliststring(int field, int tag, std::vector<std::string>& values) const;

  // Nested message. Returns the message in the field; with `create`, makes
  // an empty one of the given family and type when the field is absent.
  // Returns null when the field is absent and create is false, when it
  // holds another kind or a message of another family or type, or when the
  // knob "CNMessageBase::getObjectAccessor" refuses the creation (counted:
  // ".nth = N" and ".from = N" refuse chosen creations). The message
  // is owned by this one and lives until the field is replaced or cleared.
  CNMessageBase* getObjectAccessor(int field, int tag, int family, int type, bool create);
  const CNMessageBase* getObjectAccessor(int field, int tag = -1) const;
  // Typed form: T is a typed message class (family and type from T).
  template <class T>
  T* getObjectAccessor(int field, int tag, bool create = false);
  // Puts a copy of `value` into the field. Returns 0.
  int setObjectAccessor(int field, int tag, const CNMessageBase& value);

  // List of messages, all of the given family and type. Same ownership and
  // results as getObjectAccessor; the creation knob is
  // "CNMessageBase::getlistobject".
  CNMessageList* getlistobject(int field, int tag, int family, int type, bool create);
  const CNMessageList* getlistobject(int field, int tag = -1) const;
  template <class T>
  CNMessageList* getlistobject(int field, int tag, bool create = false);

  // Writes the text form into `text` (replacing it). `indent` is accepted
  // for callers that pass it; the text is always one line. Returns 0.
  int serialize(std::string& text, bool indent = false) const;
  std::string serialize() const;
  // Replaces this message by the one in `text`. Returns 0, or a ParseError
  // with the message unchanged; `error` (when given) then says what is
  // wrong. A message of family 0 and type 0 takes the family and type of the
  // text; any other must match them.
  int unserialize(const std::string& text, std::string* error = nullptr);
  // unserialize of a whole file's contents.
  int readXmlFromFile(const std::string& path, std::string* error = nullptr);

  // Deep equality of family, type and fields (tags included).
  bool operator==(const CNMessageBase& other) const;
  bool operator!=(const CNMessageBase& other) const { return !(*this == other); }

  struct Fields;  // the field table (message.cpp)

 private:
  template <class T>
  static T* typedView(std::unique_ptr<CNMessageBase>& slot);
  std::unique_ptr<CNMessageBase>* messageSlot(int field, int tag, int family, int type,
                                              bool create);
  friend class CNMessageList;
  friend struct CNMessageAccess;

  int m_family;
  int m_type;
  std::unique_ptr<Fields> m_fields;
};

// A list of messages of one family and type, the value of a message-list
// field. Elements are owned by the list.
class CNMessageList {
 public:
  CNMessageList(int family, int type);
  CNMessageList(const CNMessageList& other);
  CNMessageList& operator=(const CNMessageList& other);
  ~CNMessageList();

  int getFamily() const { return m_family; }
  int getType() const { return m_type; }
  size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  void clear() { m_items.clear(); }

  // Element i (i < size()).
  CNMessageBase& operator[](size_t i) { return *m_items[i]; }
  const CNMessageBase& operator[](size_t i) const { return *m_items[i]; }
  // Element i as a typed message; null when out of range or of another
  // family or type.
  template <class T>
  T* get(size_t i);

  // Appends a copy of `value` and returns the copy; null (nothing appended)
  // when `value` is of another family or type than the list.
  CNMessageBase* append(const CNMessageBase& value);
  CNMessageBase* push_back(const CNMessageBase& value) { return append(value); }

  bool operator==(const CNMessageList& other) const;

 private:
  friend class CNMessageBase;
  int m_family;
  int m_type;
  std::vector<std::unique_ptr<CNMessageBase>> m_items;
};

// ---- template members -------------------------------------------------

template <class T>
T* CNMessageBase::typedView(std::unique_ptr<CNMessageBase>& slot) {
  if (!slot) return nullptr;
  if (T* typed = dynamic_cast<T*>(slot.get())) return typed;
  // A generic message read from text: give it its typed class, same content.
  std::unique_ptr<T> typed(new T());
  if (typed->getFamily() != slot->getFamily() || typed->getType() != slot->getType())
    return nullptr;
  static_cast<CNMessageBase&>(*typed) = *slot;
  T* raw = typed.get();
  slot = std::move(typed);
  return raw;
}

template <class T>
T* CNMessageBase::getObjectAccessor(int field, int tag, bool create) {
  std::unique_ptr<CNMessageBase>* slot = messageSlot(field, tag, T::kFamily, T::kType, create);
  return slot ? typedView<T>(*slot) : nullptr;
}

template <class T>
CNMessageList* CNMessageBase::getlistobject(int field, int tag, bool create) {
  return getlistobject(field, tag, T::kFamily, T::kType, create);
}

template <class T>
T* CNMessageList::get(size_t i) {
  if (i >= m_items.size()) return nullptr;
  return CNMessageBase::typedView<T>(m_items[i]);
}

// Declares a typed message class: default-constructed with its own family
// and type (also constructible with them given explicitly), copied,
// assigned and destroyed as a CNMessageBase.
#define QX_TAGGED_MESSAGE(NAME, FAMILY, TYPE)                                   \
  class NAME : public CNMessageBase {                                           \
   public:                                                                      \
    static constexpr int kFamily = FAMILY;                                      \
    static constexpr int kType = TYPE;                                          \
    explicit NAME(int family = FAMILY, int type = TYPE) : CNMessageBase(family, type) {} \
    CNMessageBase* clone() const override { return new NAME(*this); }           \
  }

namespace IdxMetadata {
QX_TAGGED_MESSAGE(IdxDbInfo, 101, 0);
QX_TAGGED_MESSAGE(IndexingData, 101, 1);
QX_TAGGED_MESSAGE(OracleArchiveData, 101, 8);
QX_TAGGED_MESSAGE(OracleData, 101, 9);
QX_TAGGED_MESSAGE(FsData, 101, 26);
QX_TAGGED_MESSAGE(SrmData, 101, 28);
QX_TAGGED_MESSAGE(GranularAgingData, 101, 37);
typedef GranularAgingData DmStubData;
QX_TAGGED_MESSAGE(ErrorData, 101, 55);
QX_TAGGED_MESSAGE(SalesforceRelationshipMetadata, 101, 65);
QX_TAGGED_MESSAGE(SalesforceObjectColumnMetadataList, 101, 66);
QX_TAGGED_MESSAGE(SfObjectMetadata, 101, 67);
QX_TAGGED_MESSAGE(SfFileMetadata, 101, 68);
QX_TAGGED_MESSAGE(FsSnapMountData, 101, 82);
QX_TAGGED_MESSAGE(FileSetData, 101, 91);
QX_TAGGED_MESSAGE(IdxMetaData, 101, 93);
QX_TAGGED_MESSAGE(SfMdMetadata, 101, 114);
QX_TAGGED_MESSAGE(HBaseSnapMetaData, 101, 142);
// Table-level browse entries of a database backup.
//   PostGresMetaInfo: 1 int64 kind code, 2 text (server version or user),
//     3/6 text (object list, "NOOBJLIST" or data directory),
//     4/10 ListPostGresDepObjInfo
//   ListPostGresDepObjInfo: 1 list of PostGresDepObjInfo
//   PostGresDepObjInfo: 1 int64 kind code, 2 int64 (0), 3 text browse path
QX_TAGGED_MESSAGE(PostGresDepObjInfo, 101, 29);
QX_TAGGED_MESSAGE(ListPostGresDepObjInfo, 101, 30);
QX_TAGGED_MESSAGE(PostGresMetaInfo, 101, 31);

// Item kinds of HBase and Hadoop items; 0 means not classified.
enum HBaseFileType {
  HBASE_FILE_TYPE_NONE = 0,
  HBASE_FILE_TYPE_NAMESPACE = 6,
  HBASE_FILE_TYPE_TABLE = 7,
  HBASE_FILE_TYPE_FILE = 8,
  HBASE_FILE_TYPE_DIRECTORY = 9,
};

// Makes the family's messages known to the message library. Nothing needs
// registering here; kept for callers that do it at start-up. Returns 0.
int RegisterSubsystem();
}  // namespace IdxMetadata

// Index browse: the request that IdxBrowseClient is initialised with, and
// the response list a browse fills (qx/index.h). Field numbers below are
// "field/tag"; the tag equals the field number where only one is given.
//   BrowseRequest: 1 int32, 3 entity (QxEntities::GenericEntity), 4 list of
//     BrowsePath, 6 TimeRange, 7 BrowseOptions, 8/8 BrowseMode,
//     11 AdvancedOptions, 12 list of BrowseQuery
//   BrowseQuery: 1 int32, 5/8 QueryFilter; QueryFilter: 2 ExtentRange
//   BrowseResponseList: 1 list of BrowseResponse
//   BrowseResponse: 1 int32 response type (2 incomplete, 3 error, 4
//     warning, others carry data), 4/7 list of BrowseError, 6/9 BrowseData
//   BrowseError: 2 text message
//   BrowseData: 3/6 list of BrowseItem
//   BrowseItem: 2 int32 modification time, 3 int64, 7/13 text path,
//     9/21 AdvancedData
//   AdvancedData: 7/10 ItemVersion (0 int64), 11/14 IndexBrowseMetadata,
//     12 int32 archive file, 13 int64 offset, 14 int32 archive group,
//     15 int64
//   IndexBrowseMetadata: 21/21 NAS::NASBrowseMetadata
namespace databrowse {
QX_TAGGED_MESSAGE(BrowsePath, 100, 3);
QX_TAGGED_MESSAGE(BrowseOptions, 100, 4);
QX_TAGGED_MESSAGE(BrowseMode, 100, 5);
QX_TAGGED_MESSAGE(ExtentRange, 100, 6);
QX_TAGGED_MESSAGE(AdvancedOptions, 100, 63);
QX_TAGGED_MESSAGE(TimeRange, 100, 64);
QX_TAGGED_MESSAGE(QueryFilter, 100, 71);
QX_TAGGED_MESSAGE(BrowseQuery, 100, 80);
QX_TAGGED_MESSAGE(BrowseRequest, 100, 92);
QX_TAGGED_MESSAGE(BrowseResponse, 100, 93);
QX_TAGGED_MESSAGE(BrowseError, 100, 94);
QX_TAGGED_MESSAGE(BrowseItem, 100, 95);
QX_TAGGED_MESSAGE(AdvancedData, 100, 96);
QX_TAGGED_MESSAGE(IndexBrowseMetadata, 100, 97);
QX_TAGGED_MESSAGE(BrowseData, 100, 98);
QX_TAGGED_MESSAGE(ItemVersion, 100, 99);
QX_TAGGED_MESSAGE(BrowseResponseList, 100, 102);
int RegisterSubsystem();
}  // namespace databrowse

// NAS backups: the reference times of a subclient's previous backup (kept as
// the subclient's stored reference-time text) and the snapshot names an
// index browse reports per item.
//   Backup_ReferenceTimesList: 1 int64 previous job id, 2 list of
//     Backup_Reference_Times
//   Backup_Reference_Times: 1 text backup path, 2/5 text volume path,
//     3/9 text full snapshot name, 4/13 text incremental snapshot name
//   NASBrowseMetadata: 1 text full snapshot name, 2/5 text incremental
//     snapshot name, 3/9 text volume path
namespace NAS {
QX_TAGGED_MESSAGE(Backup_ReferenceTimesList, 55, 1);
QX_TAGGED_MESSAGE(Backup_Reference_Times, 55, 22);
QX_TAGGED_MESSAGE(NASBrowseMetadata, 55, 40);
int RegisterSubsystem();
}  // namespace NAS

namespace Indexing {
QX_TAGGED_MESSAGE(CreateIndexExtendedParameters_NAS_mapElement, 48, 28);
QX_TAGGED_MESSAGE(CreateIndexExtendedParameters_NAS, 48, 113);
QX_TAGGED_MESSAGE(CreateIndexExtendedParameters, 48, 143);
QX_TAGGED_MESSAGE(IdxCommandData, 48, 168);
QX_TAGGED_MESSAGE(ArchiveInfo, 48, 185);
QX_TAGGED_MESSAGE(IdxCommand, 48, 216);
}  // namespace Indexing

namespace App {
QX_TAGGED_MESSAGE(JobErrorCode, 30, 351);
QX_TAGGED_MESSAGE(JobErrorDecisionRule, 30, 352);
QX_TAGGED_MESSAGE(JobErrorDecisionRuleList, 30, 354);
QX_TAGGED_MESSAGE(GpfsFileSetConfig, 30, 601);
QX_TAGGED_MESSAGE(GpfsFileSetConfigList, 30, 602);
}  // namespace App

namespace QxEntities {
// InstanceEntity: 0/0 int64 instance id.
QX_TAGGED_MESSAGE(InstanceEntity, 18, 8);
QX_TAGGED_MESSAGE(GenericEntity, 18, 46);
// Kind of entity named in a GenericEntity (its field 0, tag 0).
typedef int64_t EntityType;
}  // namespace QxEntities

// The sizes of a database job's databases, for the job manager.
//   DBInfoUpdate: 1 QxEntities::InstanceEntity, 2 int64 job id, 3 list of
//     DBExtendedInfo
//   DBExtendedInfo: 2 text database name, 4/7 int64 size in bytes
namespace Ozu {
QX_TAGGED_MESSAGE(DBExtendedInfo, 22, 646);
QX_TAGGED_MESSAGE(DBInfoUpdate, 22, 647);
}  // namespace Ozu
