// Application-manager requests answered from the configuration files: the
// create-instance request, the file-system default storage policy and the
// instance list of a client (see qx/appmanager.h).

#include "qx/appmanager.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/ini_file.h"
#include "core/private_store.h"
#include "platform_ini.h"
#include "qx/appconfig.h"
#include "qx/files.h"
#include "qx/platform.h"

namespace {

const char* const kSection = "Instance";

std::string configDir() { return qx::rootPath("config"); }
// The id is written without padding, so id 7 is config/instance_7.ini; instanceIds() takes the
// same name apart again.
std::string instancePath(uint64_t id) { return configDir() + "/instance_" + std::to_string(id) + ".ini"; }

// Ids of every instance file, ascending.
std::vector<uint64_t> instanceIds() {
  std::vector<uint64_t> ids;
  // A config directory that cannot be opened yields an empty list rather than an error, so
  // reserveInstanceId() then starts at id 1.
  DIR* dir = opendir_utf(configDir().c_str());
  if (!dir) return ids;
  const std::string prefix = "instance_", suffix = ".ini";
  while (struct dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    // The length test comes first because it keeps the suffix offset and the substr below from
    // underflowing. It asks for at least one character in between: "instance_.ini" has 13
    // characters, exactly prefix plus suffix, and is skipped.
    if (file.size() <= prefix.size() + suffix.size() || file.compare(0, prefix.size(), prefix) != 0 ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string digits = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    unsigned long long id = 0;
    // Id 0 is dropped because 0 is what Answer holds when no instance was made.
    if (qx::parseIniNumber(digits, id) && id != 0) ids.push_back(id);
  }
  closedir(dir);
  // readdir() gives no order. reserveInstanceId() takes the last element as the highest id, and
  // listInstances() passes the ascending order on to its callers.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The name of the client with this id; "" when none.
std::string clientName(uint64_t clientId) {
  // An unknown client and a failed name lookup both end as "", which getInstanceList() turns into
  // QXCFG_NOT_FOUND.
  QXClient client(clientId);
  std::string name;
  if (!client.valid() || client.getName(name) != 0) return std::string();
  return name;
}

// Instances of one client and application type, by ascending id.
void listInstances(const std::string& client, unsigned long appType, std::vector<uint64_t>& ids,
                   std::vector<std::string>& names) {
  for (uint64_t id : instanceIds()) {
    qx::IniDocument doc;
    // A file just claimed by reserveInstanceId() is still empty and has no section, so an instance
    // whose creation is under way is passed over here.
    if (!qx::loadIni(instancePath(id), doc) || !doc.hasSection(kSection)) continue;
    std::string text, owner, name;
    unsigned long long type = 0;
    // A missing or unreadable AppType excludes the instance from every list; it is not treated as
    // type 0.
    if (!doc.get(kSection, "AppType", text) || !qx::parseIniNumber(text, type) || type != appType) continue;
    // An instance without a ClientName belongs to the local client, so it is listed under the name
    // localClientName() gives at this moment.
    if (!doc.get(kSection, "ClientName", owner) || owner.empty()) owner = qx::localClientName();
    if (owner != client) continue;
    // The result is ignored on purpose of pairing: an instance without a Name is still listed,
    // with "", and ids and names keep the same length and order.
    doc.get(kSection, "Name", name);
    ids.push_back(id);
    names.push_back(name);
  }
}

// Makes a new, empty instance file under the next free id. 0 and the id,
// or an errno value.
int reserveInstanceId(uint64_t& id) {
  // makeDirs() reports failure as a negative errno value; the sign is turned to keep to this
  // function's positive results.
  if (int rc = qx::makeDirs(configDir())) return -rc;
  const std::vector<uint64_t> ids = instanceIds();
  // Counting goes on from the highest id and leaves gaps alone: files 1, 2 and 5 give 6, not 3.
  uint64_t next = ids.empty() ? 1 : ids.back() + 1;
  for (int attempt = 0; attempt < 1000; ++attempt, ++next) {
    const std::string path = instancePath(next);
    // O_EXCL makes creating the file the claim on the id. When two processes both pick 6, one
    // creates the file and the other gets EEXIST and goes on to 7. Without it both would write the
    // same instance file.
    int fd = open_utf(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      id = next;
      return 0;
    }
    // Only a taken id is worth another attempt; an error such as a missing permission would come
    // back for each further number.
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Outcome of a create-instance request. Code 0 means created and instanceId is set; 2 is an
// incomplete request, 3 an unknown client, 4 a name already in use and 5 a failure to store. The
// knob in createInstance() can put its own number here. With any code but 0, instanceId stays 0.
struct Answer {
  int64_t code = 0;
  std::string message;
  uint64_t instanceId = 0;
};

// The properties of the instance a create-instance request describes, in
// file order; false with a reason when the request lacks what it needs.
bool instanceProperties(const CNMessageBase& request, std::vector<std::pair<std::string, std::string>>& props,
                        std::string& client, std::string& name, std::string& why) {
  const CNMessageBase* instance = request.getObjectAccessor(1, 1);
  // Both lookups depend on the instance record, so the one test below also covers a request
  // without it.
  const CNMessageBase* entity = instance ? instance->getObjectAccessor(1, 1) : nullptr;
  const CNMessageBase* properties = instance ? instance->getObjectAccessor(16, 25) : nullptr;
  if (!entity || !properties) {
    why = "the request has no instance or no properties record";
    return false;
  }
  client = entity->getstring(8, 20);
  name = entity->getstring(1, 1);
  if (name.empty()) {
    why = "the request names no instance";
    return false;
  }
  // The order matters beyond the file layout: createInstance() reads the application type as
  // props[1], so a new entry must not go in front of AppType.
  props = {{"Name", name},
           {"AppType", std::to_string(entity->getint64(4, 10))},
           {"ClientName", client},
           {"BinaryDirectory", properties->getstring(2, 5)},
           {"WALArchiveDir", properties->getstring(4, 13)},
           {"LibraryDirectory", properties->getstring(3, 9)},
           {"UnixUser", properties->getstring(1, 1)},
           {"Port", properties->getstring(5, 17)},
           {"Discovered", std::to_string(instance->getint64(25, 34))}};
  // The optional records add their key only when the request carries them, so an absent key in the
  // file differs from an empty or zero value.
  if (const CNMessageBase* user = properties->getObjectAccessor(6, 21)) props.push_back({"SaUser", user->getstring(1, 1)});
  if (const CNMessageBase* policy = properties->getObjectAccessor(8, 23))
    props.push_back({"StoragePolicy", std::to_string(policy->getint64(0, 0))});
  if (const CNMessageBase* plan = instance->getObjectAccessor(26, 35))
    props.push_back({"PlanId", std::to_string(plan->getint64(0, 0))});
  // Checking the values here, before an id is reserved, means an unstorable value leaves no file
  // behind.
  for (const auto& p : props)
    if (!qx::iniValueIsValid(p.second)) {
      why = "the value of " + p.first + " cannot be stored";
      return false;
    }
  return true;
}

// Each check that can refuse the request runs before reserveInstanceId(), the first step that
// touches the disk. From there on a failure has to remove the reserved file again.
Answer createInstance(const CNMessageBase& request) {
  Answer answer;
  std::vector<std::pair<std::string, std::string>> props;
  std::string client, name, why;
  if (!instanceProperties(request, props, client, name, why)) {
    answer.code = 2;
    answer.message = why;
    return answer;
  }
  if (!QXClient(client.c_str()).valid()) {
    answer.code = 3;
    answer.message = "client [" + client + "] is not known";
    return answer;
  }
  // The knob acts after the request and client checks, so a malformed request still gets code 2
  // and an unknown client code 3 while it is set.
  const long long forced = qx::knob::number("XMLHandler.CreateInstance.errorCode", 0);
  if (forced != 0) {
    answer.code = forced;
    answer.message = "create-instance request refused by knob";
    return answer;
  }
  unsigned long long appType = 0;
  qx::parseIniNumber(props[1].second, appType);
  std::vector<uint64_t> ids;
  std::vector<std::string> names;
  listInstances(client, static_cast<unsigned long>(appType), ids, names);
  // The name only has to be unique within one client and application type; the same name may exist
  // under another type. The check and the later write are separate steps with no lock held here
  // across them.
  if (std::find(names.begin(), names.end(), name) != names.end()) {
    answer.code = 4;
    answer.message = "an instance named [" + name + "] already exists on client [" + client + "]";
    return answer;
  }
  uint64_t id = 0;
  if (int e = reserveInstanceId(id)) {
    answer.code = 5;
    answer.message = std::string("cannot store the instance: ") + strerror(e);
    return answer;
  }
  // The properties go in through one update of the reserved file, in the order of props.
  int rc = qx::updateIni(instancePath(id), [&](qx::IniDocument& doc) {
    for (const auto& p : props) doc.set(kSection, p.first, p.second);
  });
  if (rc != 0) {
    // The empty file is removed so that a failed creation does not leave its id occupied.
    unlink_utf(instancePath(id).c_str());
    answer.code = 5;
    answer.message = std::string("cannot store the instance: ") + strerror(-rc);
    return answer;
  }
  answer.instanceId = id;
  return answer;
}

}  // namespace

// text is both input and output: the serialized request comes in and the serialized response
// replaces it. Return value 1 with error set means that no answer was produced and text was not
// replaced by one. A refused creation still returns 0, with its code and message inside the
// response, so callers must look at both levels.
int XMLHandler::handleXMLReq(int, const std::string&, std::string& text, std::string& error, const std::string&,
                             int) {
  if (qx::knob::refuses("XMLHandler::handleXMLReq")) {
    error = "the management server cannot be reached (refused by knob)";
    return 1;
  }
  CNMessageBase request;
  std::string why;
  if (request.unserialize(text, &why) != CNMessageBase::PARSE_OK) {
    error = "cannot read the request: " + why;
    return 1;
  }
  if (request.getFamily() != App::CreateInstanceRequest::kFamily ||
      request.getType() != App::CreateInstanceRequest::kType) {
    error = "no request of family " + std::to_string(request.getFamily()) + " and type " +
            std::to_string(request.getType()) + " is known";
    return 1;
  }
  const Answer answer = createInstance(request);
  App::CreateInstanceResponse response;
  CNMessageBase* record = response.getObjectAccessor(1, 1, App::GenericResp::kFamily, App::GenericResp::kType, true);
  if (!record) {
    error = "cannot build the answer";
    return 1;
  }
  record->setint64(6, 6, answer.code);
  record->setstring(2, 2, answer.message);
  // The id is added only on success; a refusal carries no id field set here.
  if (answer.code == 0) record->setint64(3, 3, static_cast<int64_t>(answer.instanceId));
  response.serialize(text, false);
  error.clear();
  return 0;
}

int GetFileSystemDefaultSCArchGrpId::getFileSystemDefaultSCArchGrpId(uint64_t clientId, int64_t& storagePolicyId,
                                                                      void*) {
  QXClient client(clientId);
  std::string text;
  unsigned long long value = 0;
  // An invalid client, a missing property, text that is no number and the value 0 all count as no
  // default policy, and storagePolicyId is then left as the caller had it.
  if (!client.valid() || client.getProperty("FSDefaultStoragePolicy", text) != QXCFG_OK ||
      !qx::parseIniNumber(text, value) || value == 0)
    return QXCFG_NOT_FOUND;
  storagePolicyId = static_cast<int64_t>(value);
  return QXCFG_OK;
}

int ClientApplicationList::getInstanceList(uint64_t clientId, unsigned long appType, std::vector<uint64_t>& ids,
                                           std::vector<std::string>& names, void*, int) {
  // Cleared before anything can fail, so an error never leaves results of an earlier call. A known
  // client without instances gives QXCFG_OK with empty lists, an unknown one QXCFG_NOT_FOUND.
  ids.clear();
  names.clear();
  if (qx::knob::countedRefuses("ClientApplicationList::getInstanceList")) return -1;
  const std::string client = clientName(clientId);
  if (client.empty()) return QXCFG_NOT_FOUND;
  listInstances(client, appType, ids, names);
  return QXCFG_OK;
}
