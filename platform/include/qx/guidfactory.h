#pragma once
// GUID texts that are not object or version GUIDs: a GUID standing in for a
// name (equal names give equal GUIDs) and fresh random GUIDs. Printed in
// lower case as 8-4-4-4-12 hexadecimal digits.

#include <string>

class CGuidFactory {
 public:
  CGuidFactory() {}
  CGuidFactory(const CGuidFactory&) = delete;
  CGuidFactory& operator=(const CGuidFactory&) = delete;

  // The name-based GUID of `name` (no salt: the same name always gives the
  // same GUID).
  std::string get_guid_nosalt(const std::string& name);
  // A new random GUID; the arguments are accepted for callers that pass
  // them and do not change the result.
  std::string get_guid(const std::string& text, int value1, int value2, const std::string& text2);
};
