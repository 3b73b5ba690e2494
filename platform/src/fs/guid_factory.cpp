// Name-based and random GUIDs of the GUID factory.

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "qx/guidfactory.h"

namespace {

// Namespace of the GUIDs that stand in for names.
const char* const kNameGuidNamespace = "8e1d24b7-3c5a-4f09-b6d2-71a9e0c43f85";

}  // namespace

std::string CGuidFactory::get_guid_nosalt(const std::string& name) {
  boost::uuids::name_generator_sha1 generate(boost::uuids::string_generator()(kNameGuidNamespace));
  return boost::uuids::to_string(generate(name.data(), name.size()));
}

std::string CGuidFactory::get_guid(const std::string&, int, int, const std::string&) {
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}
