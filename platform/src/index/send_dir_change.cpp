// SendDirChange: copies the directory-change file, the send list and the
// options it was handed into index/dirchange.
#include <cstring>

#include "qx/durable.h"
#include "qx/frame.h"
#include "qx/index.h"
#include "qx/journal.h"
#include "qx/log.h"
#include "qx/platform.h"

namespace {

// One file copied into the records: its record (head, path and contents)
// once it was read.
struct FileCopy {
  uint32_t role;
  std::string path;
  std::string record;
};

// Reads the file `f` names into its record. False when it cannot be read.
bool readRecord(FileCopy& f) {
  if (f.path.empty()) return false;
  const qx::QxDirChangeFile_t head = {f.role, static_cast<uint32_t>(f.path.size())};
  f.record.assign(reinterpret_cast<const char*>(&head), sizeof head);
  f.record += f.path;
  return qx::appendFileTo(f.path, f.record);
}

}  // namespace

int SendDirChange::send(int hivemarkId, int appId, int level, const char* jobToken,
                        const char* indexServer, const char* dirChangeFile, char delimiter,
                        SendDirChangeOptions* options) {
  if (qx::knob::refuses("SendDirChange")) return -1;
  long long forced = qx::knob::number("SendDirChange.result", 0);
  if (forced < 0) return static_cast<int>(forced);

  bool quit = options && options->quitPoller && options->quitPoller->checkIfShouldQuit() == 1;
  if (quit) return -1;

  // Read everything first, so that a missing file leaves no partial copy.
  // A request without a directory-change file (null) carries its arguments
  // and send list only.
  std::vector<FileCopy> files;
  std::string dcPath(dirChangeFile ? dirChangeFile : "");
  if (dirChangeFile != nullptr) files.push_back({qx::QX_DIRCHANGE_ROLE_DIRCHANGE, dcPath, std::string()});
  if (options && options->sendList)
    for (const std::string& p : *options->sendList)
      files.push_back({qx::QX_DIRCHANGE_ROLE_SEND_LIST, p, std::string()});
  for (FileCopy& f : files)
    if (!readRecord(f)) return -1;

  std::string t;
  qx::appendIndexLine(t, "hivemarkId", hivemarkId);
  qx::appendIndexLine(t, "appId", appId);
  qx::appendIndexLine(t, "level", level);
  qx::appendIndexLine(t, "jobToken", std::string(jobToken ? jobToken : ""));
  qx::appendIndexLine(t, "indexServer", std::string(indexServer ? indexServer : ""));
  qx::appendIndexLine(t, "dirChangeFile", dcPath);
  qx::appendIndexLine(t, "delimiter", std::string(1, delimiter));
  SendDirChangeOptions defaults;
  const SendDirChangeOptions& o = options ? *options : defaults;
  qx::appendIndexLine(t, "options", options ? 1 : 0);
  qx::appendIndexLine(t, "incrImage", o.incrImage);
  qx::appendIndexLine(t, "blockLevel", o.blockLevel);
  qx::appendIndexLine(t, "ioZeroOrMore", o.ioZeroOrMore);
  qx::appendIndexLine(t, "ioAboveZero", o.ioAboveZero);
  qx::appendIndexLine(t, "quitPoller", o.quitPoller ? 1 : 0);
  qx::appendIndexLine(t, "byte16", o.byte16);
  qx::appendIndexLine(t, "value20", o.value20);
  qx::appendIndexLine(t, "flags", o.flags);
  qx::appendIndexLine(t, "sendList", o.sendList ? 1 : 0);
  qx::appendIndexLine(t, "byte40", o.byte40);
  qx::appendIndexLine(t, "value44", o.value44);
  qx::appendIndexLine(t, "value48", o.value48);
  qx::appendIndexLine(t, "value56", o.value56);
  qx::appendIndexLine(t, "value64", o.value64);
  qx::appendIndexLine(t, "snapJobId", o.snapJobId);
  qx::appendIndexLine(t, "byte80", o.byte80);
  qx::appendIndexLine(t, "byte81", o.byte81);
  qx::appendIndexLine(t, "extendedParams", o.extendedParams ? 1 : 0);
  qx::appendIndexLine(t, "sendListCount", files.size() - (dirChangeFile != nullptr ? 1 : 0));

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
    if (qx::appendFrame(path, qx::QX_FRAME_INDEX, qx::QX_IDX_DIRCHANGE_FILE, f.record.data(), f.record.size()) != 0)
      return -1;
  }
  qx::noteWritten(path, true);
  // What the job manager sees of it: the index of the job was created.
  if (EvDebug::getJobId() != 0)
    qx::journal(static_cast<uint64_t>(EvDebug::getJobId()), "sendDirChange",
                {{"level", std::to_string(level)}, {"dirChangeFile", dcPath},
                 {"sendListCount", std::to_string(files.size() - (dirChangeFile != nullptr ? 1 : 0))}});
  return static_cast<int>(forced);
}
