// Job error-decision rules kept by the application manager, one file per
// client and application type under config/.

#include <string>

#include "qx/appconfig.h"
#include "qx/message.h"
#include "core/ini_file.h"
#include "platform_ini.h"
#include "qx/platform.h"

namespace {

// Field of a GenericEntity that names the client.
const int kEntityClientIdField = 17;
const int kEntityClientIdTag = 47;

}  // namespace

AdaptersBase::~AdaptersBase() {}

// The client comes from the serialized entity and the type from the argument. rules changes only
// on success; otherwise m_lastError holds the reason.
int App_JobErrorControlManager::getJobErrorRules(const std::string& entity, unsigned long appType,
                                                 std::string& rules, int /*flags*/) {
  m_lastError.clear();
  QxEntities::GenericEntity parsed;
  std::string why;
  int64_t clientId = 0;
  if (parsed.unserialize(entity, &why) != CNMessageBase::PARSE_OK) {
    m_lastError = "not an entity: " + why;
    return QXCFG_BAD_ID;
  }
  if (!parsed.getint64(kEntityClientIdField, -1, clientId)) {
    m_lastError = "the entity names no client";
    return QXCFG_BAD_ID;
  }
  // Client 2 with type 125 reads config/errorrules_2_125.xml.
  const std::string path = qx::rootPath("config/errorrules_" + std::to_string(clientId) + "_" +
                                        std::to_string(appType) + ".xml");
  std::string text;
  if (!qx::readFile(path, text)) {
    m_lastError = "no job error rules for client " + std::to_string(clientId) +
                  " and application type " + std::to_string(appType) + " (" + path + ")";
    return QXCFG_NOT_FOUND;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing line ends are already gone, so a file holding nothing else succeeds with empty rules;
  // only a failed read gives QXCFG_NOT_FOUND.
  rules.swap(text);
  return QXCFG_OK;
}

bool OzuDBAgentsCommonUtils::GetPostgresJobDecisionXML(std::string& rules) {
  constexpr unsigned long kPostgresAppType = 125;
  unsigned long long clientId = 0;
  // A ClientId of 0 is treated like a missing one.
  if (!qx::platformNumber("ClientId", clientId) || clientId == 0) return false;
  QxEntities::GenericEntity entity;
  entity.setint64(kEntityClientIdField, kEntityClientIdTag, static_cast<int64_t>(clientId));
  std::string entityText;
  // getJobErrorRules() takes the entity as text, so a minimal one carrying just the client id is
  // built and serialized for it.
  entity.serialize(entityText, false);
  App_JobErrorControlManager manager;
  // The manager is local, so its m_lastError is gone on return and the caller learns only that no
  // rules were obtained.
  return manager.getJobErrorRules(entityText, kPostgresAppType, rules) == QXCFG_OK;
}
