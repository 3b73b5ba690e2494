// Name-based and random GUIDs of the GUID factory.

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "name_guids.h"
#include "qx/guidfactory.h"

namespace {

// Namespace of the GUIDs that stand in for names.
const char* const kNameGuidNamespace = "8e1d24b7-3c5a-4f09-b6d2-71a9e0c43f85";

}  // namespace

std::string CGuidFactory::get_guid_nosalt(const std::string& name) {
  // Long paths ask one after another, deeper and deeper.
  thread_local qx::NameGuids generate(kNameGuidNamespace);
  return generate(name);
}

std::string CGuidFactory::get_guid(const std::string&, int, int, const std::string&) {
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}
