// Tagged messages: the field table, copying, the XML text form and its
// parser (over the platform's XML tree, qx/xml.h).
#include "qx/message.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "qx/platform.h"
#include "qx/xml.h"

using qx::XmlNode;

namespace {

// One field of a message. The kind says which of the value members counts: number serves both
// integer kinds, and message or list must be non-null when the kind is FIELD_MESSAGE or
// FIELD_MESSAGE_LIST, because comparing and writing dereference them unchecked.
struct Field {
  int tag = 0;
  CNMessageBase::FieldKind kind = CNMessageBase::FIELD_NONE;
  int64_t number = 0;
  std::string text;
  std::vector<std::string> texts;
  std::unique_ptr<CNMessageBase> message;
  std::unique_ptr<CNMessageList> list;

  Field() = default;
  // Nested messages and lists are cloned rather than shared, so changing a copy never reaches into
  // the message it came from.
  Field(const Field& o)
      : tag(o.tag), kind(o.kind), number(o.number), text(o.text), texts(o.texts),
        message(o.message ? o.message->clone() : nullptr),
        list(o.list ? new CNMessageList(*o.list) : nullptr) {}
  Field& operator=(const Field& o) {
    if (this != &o) {
      // The copy is made in full before anything is overwritten: if cloning throws, this field
      // keeps its old value, and o may even live inside the message this field owns.
      Field copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  // A moved-from field keeps its kind but loses its message or list, so it may only be destroyed
  // or assigned to, not compared or written.
  Field(Field&&) = default;
  Field& operator=(Field&&) = default;

  // Tag and kind count as well as the value: an int32 5 and an int64 5 under the same field number
  // are different. Nested messages and lists are compared by content, not by pointer.
  bool operator==(const Field& o) const {
    if (tag != o.tag || kind != o.kind) return false;
    switch (kind) {
      case CNMessageBase::FIELD_INT32:
      case CNMessageBase::FIELD_INT64:
        return number == o.number;
      case CNMessageBase::FIELD_STRING:
        return text == o.text;
      case CNMessageBase::FIELD_STRING_LIST:
        return texts == o.texts;
      case CNMessageBase::FIELD_MESSAGE:
        return *message == *o.message;
      case CNMessageBase::FIELD_MESSAGE_LIST:
        return *list == *o.list;
      default:
        return true;
    }
  }
};

// Every message the platform makes (when creating a nested message or
// reading the text form) gets its typed class when it has one, so typed
// access never has to swap the object under a pointer already handed out.
template <class T>
CNMessageBase* makeTyped() {
  // The caller owns the new object.
  return new T();
}

// Pairs a family and type with the function that makes its class. Each pair may stand once, since
// the search stops at the first match.
struct TypedEntry {
  int family;
  int type;
  CNMessageBase* (*make)();
};

const TypedEntry kTyped[] = {
    {101, 0, makeTyped<IdxMetadata::IdxDbInfo>},
    {101, 1, makeTyped<IdxMetadata::IndexingData>},
    {101, 8, makeTyped<IdxMetadata::OracleArchiveData>},
    {101, 9, makeTyped<IdxMetadata::OracleData>},
    {101, 26, makeTyped<IdxMetadata::FsData>},
    {101, 28, makeTyped<IdxMetadata::SrmData>},
    {101, 37, makeTyped<IdxMetadata::GranularAgingData>},
    {101, 55, makeTyped<IdxMetadata::ErrorData>},
    {101, 65, makeTyped<IdxMetadata::SalesforceRelationshipMetadata>},
    {101, 66, makeTyped<IdxMetadata::SalesforceObjectColumnMetadataList>},
    {101, 67, makeTyped<IdxMetadata::SfObjectMetadata>},
    {101, 68, makeTyped<IdxMetadata::SfFileMetadata>},
    {101, 82, makeTyped<IdxMetadata::FsSnapMountData>},
    {101, 91, makeTyped<IdxMetadata::FileSetData>},
    {101, 93, makeTyped<IdxMetadata::IdxMetaData>},
    {101, 114, makeTyped<IdxMetadata::SfMdMetadata>},
    {101, 142, makeTyped<IdxMetadata::HBaseSnapMetaData>},
    {48, 28, makeTyped<Indexing::CreateIndexExtendedParameters_NAS_mapElement>},
    {48, 113, makeTyped<Indexing::CreateIndexExtendedParameters_NAS>},
    {48, 143, makeTyped<Indexing::CreateIndexExtendedParameters>},
    {48, 168, makeTyped<Indexing::IdxCommandData>},
    {48, 185, makeTyped<Indexing::ArchiveInfo>},
    {48, 216, makeTyped<Indexing::IdxCommand>},
    {30, 351, makeTyped<App::JobErrorCode>},
    {30, 352, makeTyped<App::JobErrorDecisionRule>},
    {30, 354, makeTyped<App::JobErrorDecisionRuleList>},
    {30, 601, makeTyped<App::GpfsFileSetConfig>},
    {30, 602, makeTyped<App::GpfsFileSetConfigList>},
    {18, 46, makeTyped<QxEntities::GenericEntity>},
};

// A pair without an entry in kTyped still gives a usable message, of the plain base class with
// that family and type; the result is never null. The caller takes ownership.
CNMessageBase* makeMessage(int family, int type) {
  for (const TypedEntry& e : kTyped)
    if (e.family == family && e.type == type) return e.make();
  return new CNMessageBase(family, type);
}

// A negative tag asks for the field whatever its tag is; any other must be equal. Lookups by field
// number go through this, so a field stored under another tag looks unset.
bool tagMatches(const Field& f, int tag) { return tag < 0 || f.tag == tag; }

// ---- writing --------------------------------------------------------------

// Decodes one UTF-8 character at s[i]; returns its length, 0 when invalid.
size_t utf8Char(const std::string& s, size_t i, uint32_t& cp) {
  // The lead byte gives the length, the first payload bits and the smallest code point that needs
  // this length. For the bytes C3 A9, n is 2 and cp starts at 3; the second byte adds its low six
  // bits, 0x29, which makes (3 << 6) | 0x29 = 0xE9.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A character cut off by the end of the string is invalid; the check also keeps the loop below
  // inside the string.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. C0 80, for example,
  // decodes to 0, which is below the minimum of 0x80 for two bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The characters XML 1.0 allows in a document. Most control characters are not among them, not
// even as character references, so escaping cannot save a string that holds one.
bool xmlChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// One invalid byte or forbidden character decides for the whole string; appendText then writes all
// of it as hex. An empty string is writable.
bool writableAsText(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = utf8Char(s, i, cp);
    if (n == 0 || !xmlChar(cp)) return false;
    i += n;
  }
  return true;
}

// Works byte by byte, which is sound for UTF-8 because the bytes of a multi-byte character are all
// above 0x7F. The carriage return needs its reference: a parser turns a literal one into a line
// feed, and the string would not read back the same.
void appendEscaped(std::string& out, const std::string& s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

// Writes one <string> element, as escaped text where XML can carry it and otherwise as hex marked
// with enc="hex", which Parser::text undoes. The bytes 01 FF become 01ff. Either way the reader
// gets back the exact bytes.
void appendText(std::string& out, const char* extraAttrs, const std::string& s) {
  out += "<string";
  out += extraAttrs;
  if (writableAsText(s)) {
    out += ">";
    appendEscaped(out, s);
  } else {
    static const char hex[] = "0123456789abcdef";
    out += " enc=\"hex\">";
    // The loop variable is unsigned so that bytes from 0x80 up give an index of 0 to 15; a signed
    // char would shift to a negative one.
    for (unsigned char c : s) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += "</string>";
}

std::string fieldAttrs(int field, int tag) {
  return " field=\"" + std::to_string(field) + "\" tag=\"" + std::to_string(tag) + "\"";
}

std::string typeAttrs(int family, int type) {
  return " family=\"" + std::to_string(family) + "\" type=\"" + std::to_string(type) + "\"";
}

// Declared ahead because it and writeFields call each other; its body has to wait until
// CNMessageBase::Fields is complete.
void writeMessage(std::string& out, const CNMessageBase& m, const std::string& attrs);

// The map is ordered by field number, so equal messages give identical text whatever order their
// fields were set in. The element name records the kind, which lets the parser restore an int32 as
// an int32 and not as an int64.
void writeFields(std::string& out, const std::map<int, Field>& fields) {
  for (const auto& entry : fields) {
    const Field& f = entry.second;
    std::string fa = fieldAttrs(entry.first, f.tag);
    switch (f.kind) {
      case CNMessageBase::FIELD_INT32:
        out += "<int32" + fa + ">" + std::to_string(f.number) + "</int32>";
        break;
      case CNMessageBase::FIELD_INT64:
        out += "<int64" + fa + ">" + std::to_string(f.number) + "</int64>";
        break;
      case CNMessageBase::FIELD_STRING:
        appendText(out, fa.c_str(), f.text);
        break;
      case CNMessageBase::FIELD_MESSAGE:
        writeMessage(out, *f.message, fa);
        break;
      case CNMessageBase::FIELD_STRING_LIST:
        out += "<strings" + fa + ">";
        // The strings of a list carry no field or tag of their own; the enclosing element has
        // them.
        for (const std::string& s : f.texts) appendText(out, "", s);
        out += "</strings>";
        break;
      case CNMessageBase::FIELD_MESSAGE_LIST:
        // The list's family and type are written even though each item repeats them, so that an
        // empty list can be made again with the right type.
        out += "<msgs" + fa + typeAttrs(f.list->getFamily(), f.list->getType()) + ">";
        for (size_t i = 0; i < f.list->size(); ++i) writeMessage(out, (*f.list)[i], "");
        out += "</msgs>";
        break;
      default:
        break;
    }
  }
}

// ---- parsing ----------------------------------------------------------------

constexpr int kMaxDepth = 64;

// Takes a whole decimal number between lo and hi, both included; out is left alone on failure.
// errno is cleared first because strtoll sets it on overflow but never resets it.
bool parseInt(const std::string& text, long long lo, long long hi, long long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  // strtoll skips leading white space and accepts a plus sign, so a leading space, tab or plus has
  // to be turned away separately.
  if (text[0] == ' ' || text[0] == '\t' || text[0] == '+') return false;
  out = v;
  return true;
}

// Builds messages from an XML tree. A method that fails records the reason through fail and
// returns false or null, and its callers only pass the failure up, so error ends up describing the
// innermost cause.
struct Parser {
  std::string error;

  // Keeps the first reason and ignores later ones. It returns false so that a caller can report
  // and leave in one statement.
  bool fail(const std::string& what) {
    if (error.empty()) error = what;
    return false;
  }

  static const std::string& name(const XmlNode* e) { return e->name; }

  bool attr(const XmlNode* e, const char* key, std::string& out) {
    const std::string* value = e->attribute(key);
    if (!value) return false;
    out = *value;
    return true;
  }

  // The callers pass bounds that lie within int, so the cast at the end loses nothing. A missing
  // attribute and a malformed one are reported differently.
  bool intAttr(const XmlNode* e, const char* key, long long lo, long long hi, int& out) {
    std::string v;
    long long n;
    if (!attr(e, key, v)) return fail("<" + name(e) + "> lacks the attribute " + key);
    if (!parseInt(v, lo, hi, n))
      return fail("<" + name(e) + "> has a bad " + key + " \"" + v + "\"");
    out = static_cast<int>(n);
    return true;
  }

  // Child elements; text other than white space, and anything else but
  // comments, is an error.
  bool children(const XmlNode* e, std::vector<const XmlNode*>& out) {
    // The pointers collected here point into the tree and are valid only while it stands
    // unchanged.
    for (const XmlNode& n : e->children) {
      switch (n.kind) {
        case XmlNode::ELEMENT:
          out.push_back(&n);
          break;
        case XmlNode::TEXT:
          if (n.value.find_first_not_of(" \t\r\n") != std::string::npos)
            return fail("unexpected text inside <" + name(e) + ">");
          break;
        case XmlNode::COMMENT:
          break;
        default:
          return fail("unexpected content inside <" + name(e) + ">");
      }
    }
    return true;
  }

  // Elements are refused before the text is gathered, because textContent would otherwise merge
  // the text inside them without notice. Comments may stand anywhere and add nothing.
  bool text(const XmlNode* e, std::string& out) {
    for (const XmlNode& n : e->children) {
      if (n.kind != XmlNode::TEXT && n.kind != XmlNode::CDATA && n.kind != XmlNode::COMMENT)
        return fail("<" + name(e) + "> holds more than text");
    }
    std::string raw = e->textContent();
    std::string enc;
    if (!attr(e, "enc", enc)) {
      out = raw;
      return true;
    }
    // Without an enc attribute the text is taken as it is; hex is the one encoding known. Two
    // digits make a byte: in "4a", hi is 4 and lo is 10, giving 74, the letter J.
    if (enc != "hex") return fail("unknown text encoding \"" + enc + "\"");
    if (raw.size() % 2 != 0) return fail("hex text of odd length");
    out.clear();
    for (size_t i = 0; i < raw.size(); i += 2) {
      int hi = hexDigit(raw[i]), lo = hexDigit(raw[i + 1]);
      if (hi < 0 || lo < 0) return fail("bad hex text \"" + raw + "\"");
      out += static_cast<char>(hi * 16 + lo);
    }
    return true;
  }

  // Takes both cases, though appendText writes lower case only; -1 marks anything else.
  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A <msg> element's family and type.
  bool messageType(const XmlNode* e, int& family, int& type) {
    return intAttr(e, "family", INT_MIN, INT_MAX, family) &&
           intAttr(e, "type", INT_MIN, INT_MAX, type);
  }

  // Depth is 0 for the document element and grows by one per nested message, so depth 64 still
  // passes and 65 fails. The limit bounds the recursion between this method and fieldsInto on
  // hostile or damaged input.
  std::unique_ptr<CNMessageBase> message(const XmlNode* e, int depth) {
    if (depth > kMaxDepth) {
      fail("messages nested deeper than " + std::to_string(kMaxDepth));
      return nullptr;
    }
    int family, type;
    if (!messageType(e, family, type)) return nullptr;
    std::unique_ptr<CNMessageBase> m(makeMessage(family, type));
    // A message whose fields fail partway is dropped here, so no half-filled message gets out.
    if (!fieldsInto(e, *m, depth)) return nullptr;
    return m;
  }

  // Fills m from the child elements of e, one element per field. On failure m may already hold
  // some of the fields, so the caller must discard it.
  bool fieldsInto(const XmlNode* e, CNMessageBase& m, int depth) {
    std::vector<const XmlNode*> kids;
    if (!children(e, kids)) return false;
    for (const XmlNode* k : kids) {
      std::string kind = name(k);
      int field, tag;
      if (!intAttr(k, "field", 0, INT_MAX, field) || !intAttr(k, "tag", 0, INT_MAX, tag))
        return false;
      // The setters below replace what a field holds, so without this check a repeated element
      // would silently win over the first.
      if (m.isSet(field)) return fail("field " + std::to_string(field) + " given twice");
      if (kind == "int64" || kind == "int32") {
        std::string v;
        long long n;
        bool wide = kind == "int64";
        if (!text(k, v)) return false;
        // The range depends on the element's name: 2147483648 is accepted in an <int64> and is a
        // bad number in an <int32>.
        if (!parseInt(v, wide ? LLONG_MIN : INT_MIN, wide ? LLONG_MAX : INT_MAX, n))
          return fail("field " + std::to_string(field) + " has a bad number \"" + v + "\"");
        if (wide)
          m.setint64(field, tag, n);
        else
          m.setint32(field, tag, static_cast<int32_t>(n));
      } else if (kind == "string") {
        std::string v;
        if (!text(k, v)) return false;
        m.setstring(field, tag, v);
      } else if (kind == "msg") {
        std::unique_ptr<CNMessageBase> sub = message(k, depth + 1);
        if (!sub) return false;
        // The setter stores a clone; sub itself is freed at the end of this branch.
        m.setObjectAccessor(field, tag, *sub);
      } else if (kind == "strings") {
        std::vector<const XmlNode*> items;
        if (!children(k, items)) return false;
        std::vector<std::string> values;
        for (const XmlNode* item : items) {
          std::string v;
          if (name(item) != "string") return fail("<strings> holds <" + name(item) + ">");
          if (!text(item, v)) return false;
          values.push_back(v);
        }
        // A string list comes into being with its first value, so an empty element would leave the
        // field unset without a word. An empty <msgs> needs no such check, as its list is created
        // before its items are read.
        if (values.empty()) return fail("an empty <strings> list");
        for (const std::string& v : values) m.setliststring(field, tag, v);
      } else if (kind == "msgs") {
        int family, type;
        if (!messageType(k, family, type)) return false;
        std::vector<const XmlNode*> items;
        if (!children(k, items)) return false;
        // The null check matters even for a field not seen before, since creating a list can be
        // refused.
        CNMessageList* list = m.getlistobject(field, tag, family, type, true);
        if (!list) return fail("cannot create the list of field " + std::to_string(field));
        for (const XmlNode* item : items) {
          if (name(item) != "msg") return fail("<msgs> holds <" + name(item) + ">");
          std::unique_ptr<CNMessageBase> sub = message(item, depth + 1);
          if (!sub) return false;
          // append returns null when the item's family or type differs from what the <msgs>
          // element announced.
          if (!list->append(*sub))
            return fail("a message of another type in the list of field " +
                        std::to_string(field));
        }
      } else {
        return fail("unknown field kind <" + kind + ">");
      }
    }
    return true;
  }
};

}  // namespace

// Kept out of the class definition because Field is local to this source. The ordered map gives
// fields() and the text form their ascending order.
struct CNMessageBase::Fields {
  std::map<int, Field> map;
};

// ---- CNMessageBase ------------------------------------------------------------

CNMessageBase::CNMessageBase(int family, int type)
    : m_family(family), m_type(type), m_fields(new Fields) {}

// Copies the map with its nested messages and lists, so the two messages share nothing afterwards.
CNMessageBase::CNMessageBase(const CNMessageBase& other)
    : m_family(other.m_family), m_type(other.m_type), m_fields(new Fields(*other.m_fields)) {}

// Takes over the other message's family and type along with its fields. The copy is finished
// before any member changes, so an exception leaves this message as it was.
CNMessageBase& CNMessageBase::operator=(const CNMessageBase& other) {
  if (this != &other) {
    std::unique_ptr<Fields> copy(new Fields(*other.m_fields));
    m_family = other.m_family;
    m_type = other.m_type;
    m_fields = std::move(copy);
  }
  return *this;
}

// Defined here, although empty, because destroying m_fields needs the complete Fields type.
CNMessageBase::~CNMessageBase() {}

// The caller owns the copy.
CNMessageBase* CNMessageBase::clone() const { return new CNMessageBase(*this); }

// Family and type stay; pointers to nested messages or lists got earlier are dead after this.
void CNMessageBase::reset() { m_fields->map.clear(); }

bool CNMessageBase::isSet(int field, int tag) const { return fieldKind(field, tag) != FIELD_NONE; }

// FIELD_NONE stands both for a field that is not set and for one stored under a tag other than the
// one asked for.
CNMessageBase::FieldKind CNMessageBase::fieldKind(int field, int tag) const {
  auto it = m_fields->map.find(field);
  if (it == m_fields->map.end() || !tagMatches(it->second, tag)) return FIELD_NONE;
  return it->second.kind;
}

std::vector<int> CNMessageBase::fields() const {
  std::vector<int> out;
  for (const auto& e : m_fields->map) out.push_back(e.first);
  return out;
}

int CNMessageBase::fieldTag(int field) const {
  auto it = m_fields->map.find(field);
  return it == m_fields->map.end() ? -1 : it->second.tag;
}

// Returns whether there was such a field. Pointers into its nested message or list die with it.
bool CNMessageBase::clearField(int field) { return m_fields->map.erase(field) != 0; }

namespace {
// Empties the field whatever it held, then stamps the new tag and kind. For the message kinds the
// caller must fill in the object at once, since until then the kind promises a pointer that is
// null. The reference stays valid while other fields are added, as map entries do not move.
Field& setField(std::map<int, Field>& map, int field, int tag, CNMessageBase::FieldKind kind) {
  Field& f = map[field];
  f = Field();
  f.tag = tag;
  f.kind = kind;
  return f;
}
}  // namespace

int CNMessageBase::setint32(int field, int tag, int32_t value) {
  setField(m_fields->map, field, tag, FIELD_INT32).number = value;
  return 0;
}

int CNMessageBase::setint64(int field, int tag, int64_t value) {
  setField(m_fields->map, field, tag, FIELD_INT64).number = value;
  return 0;
}

int CNMessageBase::setstring(int field, int tag, const std::string& value) {
  setField(m_fields->map, field, tag, FIELD_STRING).text = value;
  return 0;
}

// Reads either integer kind, as both live in number. On failure value is left untouched, which the
// overloads that return the number rely on for their default of 0.
bool CNMessageBase::getint64(int field, int tag, int64_t& value) const {
  FieldKind k = fieldKind(field, tag);
  if (k != FIELD_INT32 && k != FIELD_INT64) return false;
  value = m_fields->map.find(field)->second.number;
  return true;
}

bool CNMessageBase::getint32(int field, int tag, int32_t& value) const {
  int64_t v;
  if (!getint64(field, tag, v)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool CNMessageBase::getstring(int field, int tag, std::string& value) const {
  if (fieldKind(field, tag) != FIELD_STRING) return false;
  value = m_fields->map.find(field)->second.text;
  return true;
}

// An unset field and a stored 0 look the same here; the overload returning bool tells them apart.
int32_t CNMessageBase::getint32(int field, int tag) const {
  int32_t v = 0;
  getint32(field, tag, v);
  return v;
}

int64_t CNMessageBase::getint64(int field, int tag) const {
  int64_t v = 0;
  getint64(field, tag, v);
  return v;
}

// Gives an empty string for an unset field, a field of another kind or a tag that does not match.
std::string CNMessageBase::getstring(int field, int tag) const {
  std::string v;
  getstring(field, tag, v);
  return v;
}

// Appends to an existing string list and otherwise starts one, dropping any value of another kind.
// Adding "a" and then "b" gives the list a, b; the tag of the latest call is the one kept.
int CNMessageBase::setliststring(int field, int tag, const std::string& value) {
  auto it = m_fields->map.find(field);
  if (it == m_fields->map.end() || it->second.kind != FIELD_STRING_LIST)
    setField(m_fields->map, field, tag, FIELD_STRING_LIST);
  // Looked up afresh because the iterator above may be the end of the map, from before setField
  // made the entry.
  Field& f = m_fields->map[field];
  f.tag = tag;
  f.texts.push_back(value);
  return 0;
}

// Unlike getstring, it empties the output even when it returns false.
bool CNMessageBase::getliststring(int field, int tag, std::vector<std::string>& values) const {
  values.clear();
  if (fieldKind(field, tag) != FIELD_STRING_LIST) return false;
  values = m_fields->map.find(field)->second.texts;
  return true;
}

// Finds the owning pointer of a nested message, making the message first if asked to. A field
// already set is never replaced: a different kind, tag, family or type gives null even with
// create, so pointers handed out before stay good.
std::unique_ptr<CNMessageBase>* CNMessageBase::messageSlot(int field, int tag, int family,
                                                           int type, bool create) {
  auto it = m_fields->map.find(field);
  if (it != m_fields->map.end()) {
    Field& f = it->second;
    if (f.kind != FIELD_MESSAGE || !tagMatches(f, tag)) return nullptr;
    if (f.message->getFamily() != family || f.message->getType() != type) return nullptr;
    return &f.message;
  }
  // Creation can be refused, so callers must be ready for null even when they pass create.
  if (!create || qx::knob::countedRefuses("CNMessageBase::getObjectAccessor")) return nullptr;
  // A new field needs a real tag, so a negative one is replaced by the field number: field 7 with
  // tag -1 is stored with tag 7.
  Field& f = setField(m_fields->map, field, tag < 0 ? field : tag, FIELD_MESSAGE);
  f.message.reset(makeMessage(family, type));
  return &f.message;
}

CNMessageBase* CNMessageBase::getObjectAccessor(int field, int tag, int family, int type,
                                                bool create) {
  std::unique_ptr<CNMessageBase>* slot = messageSlot(field, tag, family, type, create);
  return slot ? slot->get() : nullptr;
}

// Looks only at field and tag; the caller has to check the family and type of what it gets.
const CNMessageBase* CNMessageBase::getObjectAccessor(int field, int tag) const {
  if (fieldKind(field, tag) != FIELD_MESSAGE) return nullptr;
  return m_fields->map.find(field)->second.message.get();
}

// The clone is taken before setField empties the field, because value may be the very message
// stored there or a part of it.
int CNMessageBase::setObjectAccessor(int field, int tag, const CNMessageBase& value) {
  std::unique_ptr<CNMessageBase> copy(value.clone());
  setField(m_fields->map, field, tag, FIELD_MESSAGE).message = std::move(copy);
  return 0;
}

// Follows the rules of messageSlot: an existing field must match in kind, tag, family and type,
// nothing is replaced, and null is possible even with create. The message keeps ownership of the
// list.
CNMessageList* CNMessageBase::getlistobject(int field, int tag, int family, int type,
                                            bool create) {
  auto it = m_fields->map.find(field);
  if (it != m_fields->map.end()) {
    Field& f = it->second;
    if (f.kind != FIELD_MESSAGE_LIST || !tagMatches(f, tag)) return nullptr;
    if (f.list->getFamily() != family || f.list->getType() != type) return nullptr;
    return f.list.get();
  }
  if (!create || qx::knob::countedRefuses("CNMessageBase::getlistobject")) return nullptr;
  Field& f = setField(m_fields->map, field, tag < 0 ? field : tag, FIELD_MESSAGE_LIST);
  f.list.reset(new CNMessageList(family, type));
  return f.list.get();
}

const CNMessageList* CNMessageBase::getlistobject(int field, int tag) const {
  if (fieldKind(field, tag) != FIELD_MESSAGE_LIST) return nullptr;
  return m_fields->map.find(field)->second.list.get();
}

// Nested messages are compared in turn through Field's own operator, down to the plain values.
bool CNMessageBase::operator==(const CNMessageBase& other) const {
  return m_family == other.m_family && m_type == other.m_type &&
         m_fields->map == other.m_fields->map;
}

// Gives the writing functions, which are not members, a read-only way to the fields.
struct CNMessageAccess {
  static const std::map<int, Field>& fields(const CNMessageBase& m) { return m.m_fields->map; }
};

namespace {
// The attrs place a nested message in its parent's field; they are empty for the outermost message
// and for list items.
void writeMessage(std::string& out, const CNMessageBase& m, const std::string& attrs) {
  out += "<msg" + attrs + typeAttrs(m.getFamily(), m.getType()) + ">";
  writeFields(out, CNMessageAccess::fields(m));
  out += "</msg>";
}
}  // namespace

// Whatever text held before is discarded. The result is what unserialize reads back.
int CNMessageBase::serialize(std::string& text, bool /*indent*/) const {
  text.clear();
  writeMessage(text, *this, "");
  return 0;
}

std::string CNMessageBase::serialize() const {
  std::string text;
  serialize(text);
  return text;
}

// Parses into a separate message and takes it over only when every check has passed, so on failure
// this message keeps its type and fields. The return code tells the kind of failure and error, if
// given, the reason.
int CNMessageBase::unserialize(const std::string& text, std::string* error) {
  std::string why;
  int rc = PARSE_OK;
  std::unique_ptr<CNMessageBase> parsed;
  XmlNode root;
  // Looks at the raw text before any parsing, so the phrase is refused even inside a comment. Text
  // written by serialize never trips over it, as appendEscaped turns each "<" of a value into a
  // reference.
  if (text.find("<!DOCTYPE") != std::string::npos) {
    rc = PARSE_BAD_FORM;
    why = "document type declarations are not accepted";
  } else {
    qx::XmlParseOptions options;
    options.errorsFail = true;
    options.entityExpansionLimit = 100;
    options.systemId = "message";
    switch (qx::parseXml(text, options, root, why)) {
      case qx::XmlParse::FAILED:
        rc = PARSE_NOT_XML;
        if (why.empty()) why = "not well-formed XML";
        break;
      case qx::XmlParse::EMPTY:
        rc = PARSE_NOT_XML;
        why = "no document element";
        break;
      case qx::XmlParse::TOO_DEEP:
        rc = PARSE_BAD_FORM;
        break;
      case qx::XmlParse::PARSED:
        if (root.name != "msg") {
          rc = PARSE_BAD_FORM;
          why = "the document element is <" + root.name + ">, not <msg>";
        } else {
          Parser p;
          parsed = p.message(&root, 0);
          if (!parsed) {
            rc = PARSE_BAD_FORM;
            // A message of family 0 and type 0 accepts any message and becomes one of its type;
            // for others both numbers must agree.
            why = p.error;
          } else if ((m_family != 0 || m_type != 0) &&
                     (parsed->getFamily() != m_family || parsed->getType() != m_type)) {
            rc = PARSE_WRONG_MESSAGE;
            why = "a message " + std::to_string(parsed->getFamily()) + "/" +
                  std::to_string(parsed->getType()) + " where " + std::to_string(m_family) + "/" +
                  std::to_string(m_type) + " was expected";
          }
        }
        break;
    }
  }
  if (rc != PARSE_OK) {
    if (error) *error = why;
    return rc;
  }
  m_family = parsed->m_family;
  m_type = parsed->m_type;
  m_fields = std::move(parsed->m_fields);
  // Leaves the emptied message with a field map again instead of a null pointer, which its methods
  // would dereference.
  parsed->m_fields.reset(new Fields);
  return PARSE_OK;
}

// A file that cannot be read has its own code, PARSE_NO_FILE; from there on the outcome is that of
// unserialize.
int CNMessageBase::readXmlFromFile(const std::string& path, std::string* error) {
  std::string text;
  if (!qx::readFile(path, text)) {
    if (error) *error = "cannot read " + path;
    return PARSE_NO_FILE;
  }
  return unserialize(text, error);
}

// ---- CNMessageList --------------------------------------------------------------

CNMessageList::CNMessageList(int family, int type) : m_family(family), m_type(type) {}

// Each item is cloned, so the lists own separate messages.
CNMessageList::CNMessageList(const CNMessageList& other)
    : m_family(other.m_family), m_type(other.m_type) {
  for (const auto& item : other.m_items) m_items.emplace_back(item->clone());
}

// Copies first and then moves, so a failure while cloning leaves this list unchanged.
CNMessageList& CNMessageList::operator=(const CNMessageList& other) {
  if (this != &other) {
    CNMessageList copy(other);
    m_family = copy.m_family;
    m_type = copy.m_type;
    m_items = std::move(copy.m_items);
  }
  return *this;
}

CNMessageList::~CNMessageList() {}

// Stores a clone and returns a pointer to it, or null when the family or type is not the list's.
// The list owns the clone; the pointer survives further appends, since only the owning pointers
// move when the vector grows.
CNMessageBase* CNMessageList::append(const CNMessageBase& value) {
  if (value.getFamily() != m_family || value.getType() != m_type) return nullptr;
  m_items.emplace_back(value.clone());
  return m_items.back().get();
}

// Order counts: the same messages in another sequence make a different list.
bool CNMessageList::operator==(const CNMessageList& other) const {
  if (m_family != other.m_family || m_type != other.m_type || size() != other.size())
    return false;
  for (size_t i = 0; i < size(); ++i)
    if (!(*m_items[i] == *other.m_items[i])) return false;
  return true;
}

// ---- registration ------------------------------------------------------------------

int IdxMetadata::RegisterSubsystem() { return 0; }
// Does nothing, because makeMessage finds the typed classes in the constant table kTyped, which
// needs no filling at run time.
int databrowse::RegisterSubsystem() { return 0; }
int NAS::RegisterSubsystem() { return 0; }
