// SendDirChange: copies the directory-change file, the send list and the
// options it was handed into index/dirchange.
#include <cstring>

#include "qx/frame.h"
#include "qx/index.h"
#include "qx/platform.h"

namespace {

// Only the value is escaped; the key goes out as given, so it must hold no '=' or newline.
void line(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += '=';
  out += qx::escapeIndexValue(value);
  out += '\n';
}

// Takes numbers; a std::string argument picks the overload above. A char would come out as its
// code (',' as 44), which is why the delimiter is wrapped in a string, and a bare const char*
// would not compile.
template <class N>
void line(std::string& out, const char* key, N value) {
  line(out, key, std::to_string(value));
}

struct FileCopy {
  uint32_t role;
  std::string path;
  std::string contents;
};

// Header, path and contents follow each other with no separator: the header gives the path's
// length, and the contents are whatever remains. A 4-byte path with 10 bytes of contents makes
// sizeof head + 14 bytes.
std::string fileRecord(const FileCopy& f) {
  qx::QxDirChangeFile_t head = {f.role, static_cast<uint32_t>(f.path.size())};
  std::string out(reinterpret_cast<const char*>(&head), sizeof head);
  out += f.path;
  out += f.contents;
  return out;
}

}  // namespace

int SendDirChange::send(int hivemarkId, int appId, int level, const char* jobToken,
                        const char* indexServer, const char* dirChangeFile, char delimiter,
                        SendDirChangeOptions* options) {
  if (qx::knob::refuses("SendDirChange")) return -1;
  // A negative number ends the call here, with nothing read or written. Zero or more lets the work
  // run and is returned at the end: 3 writes everything, then returns 3.
  long long forced = qx::knob::number("SendDirChange.result", 0);
  if (forced < 0) return static_cast<int>(forced);

  // The poller is asked once, before any file is read; only an answer of 1 stops the call.
  bool quit = options && options->quitPoller && options->quitPoller->checkIfShouldQuit() == 1;
  if (quit) return -1;

  // Read everything first, so that a missing file leaves no partial copy.
  std::vector<FileCopy> files;
  // A null name becomes an empty path, which the reading loop below refuses with -1.
  std::string dcPath(dirChangeFile ? dirChangeFile : "");
  files.push_back({qx::QX_DIRCHANGE_ROLE_DIRCHANGE, dcPath, std::string()});
  if (options && options->sendList)
    for (const std::string& p : *options->sendList)
      files.push_back({qx::QX_DIRCHANGE_ROLE_SEND_LIST, p, std::string()});
  for (FileCopy& f : files)
    if (f.path.empty() || !qx::readFile(f.path, f.contents)) return -1;

  std::string t;
  line(t, "hivemarkId", hivemarkId);
  line(t, "appId", appId);
  line(t, "level", level);
  line(t, "jobToken", std::string(jobToken ? jobToken : ""));
  line(t, "indexServer", std::string(indexServer ? indexServer : ""));
  line(t, "dirChangeFile", dcPath);
  line(t, "delimiter", std::string(1, delimiter));
  // Without options the default values are written, and options=0 tells that apart from a caller
  // who passed the same values.
  SendDirChangeOptions defaults;
  const SendDirChangeOptions& o = options ? *options : defaults;
  line(t, "options", options ? 1 : 0);
  line(t, "incrImage", o.incrImage);
  line(t, "blockLevel", o.blockLevel);
  line(t, "ioZeroOrMore", o.ioZeroOrMore);
  line(t, "ioAboveZero", o.ioAboveZero);
  line(t, "quitPoller", o.quitPoller ? 1 : 0);
  line(t, "byte16", o.byte16);
  line(t, "value20", o.value20);
  line(t, "flags", o.flags);
  line(t, "sendList", o.sendList ? 1 : 0);
  line(t, "byte40", o.byte40);
  line(t, "value44", o.value44);
  line(t, "value48", o.value48);
  line(t, "value56", o.value56);
  line(t, "value64", o.value64);
  line(t, "snapJobId", o.snapJobId);
  line(t, "byte80", o.byte80);
  line(t, "byte81", o.byte81);
  line(t, "extendedParams", o.extendedParams ? 1 : 0);
  // The directory-change file is always the first entry, so it is taken off the count. sendList=1
  // with a count of 0 is an empty list; sendList=0 is none.
  line(t, "sendListCount", files.size() - 1);

  // Settings go first, then the extended parameters if there are some, then one frame for each
  // file in list order.
  const std::string path = qx::dirChangeRecordsPath();
  if (qx::appendFrame(path, qx::QX_FRAME_INDEX, qx::QX_IDX_DIRCHANGE_SEND, t.data(), t.size()) != 0)
    return -1;
  if (o.extendedParams) {
    std::string xml = o.extendedParams->serialize();
    if (qx::appendFrame(path, qx::QX_FRAME_INDEX, qx::QX_IDX_DIRCHANGE_EXTENDED, xml.data(),
                        xml.size()) != 0)
      return -1;
  }
  for (const FileCopy& f : files) {
    std::string r = fileRecord(f);
    if (qx::appendFrame(path, qx::QX_FRAME_INDEX, qx::QX_IDX_DIRCHANGE_FILE, r.data(), r.size()) !=
        0)
      return -1;
  }
  return static_cast<int>(forced);
}
