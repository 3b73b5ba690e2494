/*
 * Decodes what was recorded on the index side: message XML into KitMessage trees, metadata bytes
 * into entries, and framed record files into index records and directory-change sends. The record
 * readers load the frames first, copy each fixed struct out of the payload and split the remaining
 * bytes by record type. XML is parsed into a DOM and walked recursively, with the helpers handing
 * an error text up to the caller. Results are filled in along the way, so after a false return the
 * output may hold a part of the answer.
 */
#include "index_reader.h"

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qx/frame.h"

XERCES_CPP_NAMESPACE_USE

namespace qxtest {

const KitField* KitMessage::field(int index) const {
  auto it = fields.find(index);
  return it == fields.end() ? nullptr : &it->second;
}

// Null stands both for a missing field and for one of another kind. The pointer stays owned by
// this message.
const KitMessage* KitMessage::sub(int index) const {
  const KitField* f = field(index);
  return f && f->kind == "msg" ? f->message.get() : nullptr;
}

// A missing field reads as 0, just like a stored 0; field() tells the two apart.
long long KitMessage::number(int index) const {
  const KitField* f = field(index);
  return f ? f->number : 0;
}

std::string KitMessage::text(int index) const {
  const KitField* f = field(index);
  return f ? f->text : std::string();
}

namespace {

std::string u8(const XMLCh* s) {
  if (!s || !*s) return std::string();
  // The transcoder object owns the converted bytes, so they are copied into a string before it
  // goes.
  TranscodeToStr t(s, "UTF-8");
  return std::string(reinterpret_cast<const char*>(t.str()), t.length());
}

// Widens byte by byte, which is right for ASCII only; here it serves for the attribute names
// written in this code.
std::basic_string<XMLCh> wide(const char* a) {
  std::basic_string<XMLCh> out;
  while (*a) out += static_cast<XMLCh>(*a++);
  return out;
}

bool attrOf(const DOMElement* e, const char* name, std::string& out) {
  auto n = wide(name);
  // getAttribute gives an empty string for a missing attribute too, so presence has to be asked
  // for separately.
  if (!e->hasAttribute(n.c_str())) return false;
  out = u8(e->getAttribute(n.c_str()));
  return true;
}

bool intAttr(const DOMElement* e, const char* name, long long& out, std::string& error) {
  std::string v;
  char* end = nullptr;
  // The order matters: the number is converted only once the text is known not to be empty, and
  // then `end` must stand on the terminator. "12" passes, while "12x" leaves `end` on the x and is
  // refused.
  if (!attrOf(e, name, v) || v.empty() || (out = strtoll(v.c_str(), &end, 10), *end != '\0')) {
    error = "bad or missing attribute " + std::string(name) + " on <" + u8(e->getTagName()) + ">";
    return false;
  }
  return true;
}

// Direct children only. Text nodes, such as the line breaks between tags, and comments are passed
// over.
std::vector<const DOMElement*> elements(const DOMElement* e) {
  std::vector<const DOMElement*> out;
  for (const DOMNode* n = e->getFirstChild(); n; n = n->getNextSibling())
    if (n->getNodeType() == DOMNode::ELEMENT_NODE) out.push_back(static_cast<const DOMElement*>(n));
  return out;
}

bool textOf(const DOMElement* e, std::string& out, std::string& error) {
  std::string raw = u8(e->getTextContent()), enc;
  if (!attrOf(e, "enc", enc)) {
    out = raw;
    return true;
  }
  // Two digits make one byte, so an odd length cannot be right. Hex lets a text carry bytes that
  // XML itself does not allow, such as most control characters.
  if (enc != "hex" || raw.size() % 2) {
    error = "bad hex text";
    return false;
  }
  out.clear();
  // "4a0a" becomes the two bytes 'J' and line feed.
  for (size_t i = 0; i < raw.size(); i += 2)
    out += static_cast<char>(strtol(raw.substr(i, 2).c_str(), nullptr, 16));
  return true;
}

// Calls itself for a nested message and for each message of a list. The first error ends the whole
// descent and leaves `m` partly filled.
bool readMessage(const DOMElement* e, KitMessage& m, std::string& error) {
  long long family, type;
  if (u8(e->getTagName()) != "msg") {
    error = "expected <msg>";
    return false;
  }
  if (!intAttr(e, "family", family, error) || !intAttr(e, "type", type, error)) return false;
  m.family = static_cast<int>(family);
  m.type = static_cast<int>(type);
  for (const DOMElement* k : elements(e)) {
    long long index, tag;
    if (!intAttr(k, "field", index, error) || !intAttr(k, "tag", tag, error)) return false;
    KitField f;
    f.tag = static_cast<int>(tag);
    f.kind = u8(k->getTagName());
    if (f.kind == "int32" || f.kind == "int64") {
      std::string v;
      if (!textOf(k, v, error)) return false;
      f.number = strtoll(v.c_str(), nullptr, 10);
    } else if (f.kind == "string") {
      if (!textOf(k, f.text, error)) return false;
    } else if (f.kind == "msg") {
      f.message = std::make_shared<KitMessage>();
      if (!readMessage(k, *f.message, error)) return false;
    } else if (f.kind == "strings") {
      for (const DOMElement* s : elements(k)) {
        std::string v;
        if (!textOf(s, v, error)) return false;
        f.texts.push_back(v);
      }
    } else if (f.kind == "msgs") {
      long long lf, lt;
      // The list element carries a family and type of its own, so an empty list still tells what
      // it would hold.
      if (!intAttr(k, "family", lf, error) || !intAttr(k, "type", lt, error)) return false;
      f.listFamily = static_cast<int>(lf);
      f.listType = static_cast<int>(lt);
      for (const DOMElement* s : elements(k)) {
        KitMessage sub;
        if (!readMessage(s, sub, error)) return false;
        f.messages.push_back(sub);
      }
    } else {
      // An unknown kind is an error and is not skipped, so a new kind of field needs its own
      // branch above.
      error = "unknown field kind <" + f.kind + ">";
      return false;
    }
    // When an index occurs twice, the later field replaces the earlier one.
    m.fields[static_cast<int>(index)] = f;
  }
  return true;
}

std::map<std::string, std::string> keyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its line feed.
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(start, end - start);
    size_t eq = l.find('=');
    // Only the first '=' splits, so "k=a=b" gives the key k with the value "a=b". Unescaping comes
    // after the splitting, so the characters it brings back are not taken for separators.
    if (eq != std::string::npos) out[l.substr(0, eq)] = qx::unescapeIndexValue(l.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

}  // namespace

bool parseMessageXml(const std::string& text, KitMessage& out, std::string* error) {
  static std::once_flag once;
  // Xerces must be initialized before the first parser is made; call_once does that once per
  // process, even with several threads.
  std::call_once(once, [] { XMLPlatformUtils::Initialize(); });
  std::string why;
  bool ok = false;
  {
    XercesDOMParser parser;
    HandlerBase handler;  // throws on errors
    parser.setErrorHandler(&handler);
    parser.setLoadExternalDTD(false);
    MemBufInputSource src(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "kit");
    try {
      parser.parse(src);
      // The document belongs to the parser, so it has to be read inside this block, before the
      // parser is destroyed.
      const DOMDocument* doc = parser.getDocument();
      const DOMElement* root = doc ? doc->getDocumentElement() : nullptr;
      if (!root) {
        why = "no document element";
      } else {
        // Clears what the caller's message held before. A document that does not parse never gets
        // here and leaves `out` untouched.
        out = KitMessage();
        ok = readMessage(root, out, why);
      }
    } catch (const SAXParseException& e) {
      why = u8(e.getMessage());
    } catch (const XMLException& e) {
      why = u8(e.getMessage());
    } catch (...) {
      why = "not well-formed XML";
    }
  }
  if (!ok && error) *error = why;
  return ok;
}

bool decodeMetadata(const void* data, size_t length, std::vector<MetaEntry>& out,
                    std::string* error) {
  const char* p = static_cast<const char*>(data);
  size_t at = 0;
  while (at < length) {
    qx::QxMetaEntryHeader_t h;
    if (length - at < sizeof h) {
      if (error) *error = "truncated entry header at byte " + std::to_string(at);
      return false;
    }
    // An entry can start at any byte offset, so the header is copied out and not read through a
    // cast pointer.
    memcpy(&h, p + at, sizeof h);
    if (h.magic != qx::QX_META_TEXT_MAGIC && h.magic != qx::QX_META_MESSAGE_MAGIC) {
      if (error) *error = "bad entry magic at byte " + std::to_string(at);
      return false;
    }
    // The check above guarantees room for the header, so this subtraction cannot wrap; comparing
    // against a sum with h.length might overflow.
    if (length - at - sizeof h < h.length) {
      if (error) *error = "entry runs past the end at byte " + std::to_string(at);
      return false;
    }
    MetaEntry e;
    e.isMessage = h.magic == qx::QX_META_MESSAGE_MAGIC;
    e.id = h.id;
    e.more = h.more;
    e.value.assign(p + at + sizeof h, h.length);
    out.push_back(e);
    // Entries follow each other without padding: a value of 5 bytes moves on by the header size
    // plus 5.
    at += sizeof h + h.length;
  }
  return true;
}

std::string IndexRecord::value(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

std::vector<BrowseEntry> browseEntries(const IndexRecord& record) {
  std::vector<BrowseEntry> entries;
  // The leading "0" turns a missing count into 0, where stoul would throw on an empty string. A
  // real count is unharmed, as "012" is still 12 in base 10.
  const size_t count = static_cast<size_t>(std::stoul("0" + record.value("count")));
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back({record.value("path." + n), record.value("metadata." + n), record.value("attrs." + n)});
  }
  return entries;
}

bool readIndexRecords(std::vector<IndexRecord>& out, std::string* error) {
  std::vector<qx::QxFrame> frames;
  // A failed read does not end the function: the frames that did arrive are still decoded, and
  // `ok` carries the failure to the return.
  bool ok = qx::readFrames(qx::indexRecordsPath(), frames, error);
  for (const qx::QxFrame& f : frames) {
    IndexRecord r;
    r.type = f.header.type;
    r.pid = f.header.pid;
    qx::QxIndexRecordHead_t head = {};
    if (f.payload.size() < sizeof head) {
      if (error) *error = "record shorter than its head";
      return false;
    }
    memcpy(&head, f.payload.data(), sizeof head);
    r.connection = head.connection;
    r.body = f.payload.substr(sizeof head);
    switch (r.type) {
      case qx::QX_IDX_METADATA:
        if (r.body.size() >= sizeof r.meta) {
          memcpy(&r.meta, r.body.data(), sizeof r.meta);
          r.metaValue = r.body.substr(sizeof r.meta);
        }
        break;
      case qx::QX_IDX_FILE_INFO:
        if (r.body.size() >= sizeof r.fileInfo) {
          // The body is this struct, then headerLength bytes of header, then the link as the rest.
          memcpy(&r.fileInfo, r.body.data(), sizeof r.fileInfo);
          r.header = r.body.substr(sizeof r.fileInfo, r.fileInfo.headerLength);
          r.link = r.body.substr(sizeof r.fileInfo + r.fileInfo.headerLength);
        }
        break;
      case qx::QX_IDX_METADATA_MESSAGE:
      case qx::QX_IDX_BROWSE_INIT:
        r.xml1 = r.body;
        break;
      case qx::QX_IDX_FILE_INFO_V2: {
        size_t nl = r.body.find('\n');
        // The first line feed parts the two documents. Without one, npos makes substr take the
        // whole body and xml2 stays empty.
        r.xml1 = r.body.substr(0, nl);
        if (nl != std::string::npos) r.xml2 = r.body.substr(nl + 1);
        break;
      }
      // Types not named above are read as key=value lines.
      default:
        r.values = keyValues(r.body);
    }
    out.push_back(r);
  }
  return ok;
}

std::string DirChangeSend::arg(const std::string& key) const {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

bool readDirChangeSends(std::vector<DirChangeSend>& out, std::string* error) {
  std::vector<qx::QxFrame> frames;
  bool ok = qx::readFrames(qx::dirChangeRecordsPath(), frames, error);
  // Records of one send follow its SEND record; match them by process.
  std::map<uint32_t, size_t> current;
  for (const qx::QxFrame& f : frames) {
    uint32_t pid = f.header.pid;
    if (f.header.type == qx::QX_IDX_DIRCHANGE_SEND) {
      DirChangeSend s;
      s.pid = pid;
      s.args = keyValues(f.payload);
      // Holds an index and not a pointer, since `out` may move its elements as it grows; it is
      // taken before the push, when size() is the new element's place. If processes 5 and 6 both
      // send and 5 then records a file, the file goes to 5's send. A later send of the same
      // process takes over from its earlier one.
      current[pid] = out.size();
      out.push_back(s);
      continue;
    }
    auto it = current.find(pid);
    if (it == current.end()) {
      if (error) *error = "a record before any send";
      return false;
    }
    DirChangeSend& s = out[it->second];
    if (f.header.type == qx::QX_IDX_DIRCHANGE_EXTENDED) {
      s.extendedXml = f.payload;
    } else if (f.header.type == qx::QX_IDX_DIRCHANGE_FILE) {
      qx::QxDirChangeFile_t h;
      if (f.payload.size() < sizeof h) {
        if (error) *error = "short file record";
        return false;
      }
      memcpy(&h, f.payload.data(), sizeof h);
      DirChangeFile file;
      file.role = h.role;
      // The path takes pathLength bytes after the struct, and what remains is the file's contents.
      file.path = f.payload.substr(sizeof h, h.pathLength);
      file.contents = f.payload.substr(sizeof h + h.pathLength);
      s.files.push_back(file);
    }
  }
  return ok;
}

}  // namespace qxtest
