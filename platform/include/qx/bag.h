#pragma once
// CBag: a small in-memory bag of named, typed options that one part of a
// process fills and another reads (the job option bag a worker hands to its
// per-file backup object). Held by boost::shared_ptr.

#include <map>
#include <string>

#include <boost/variant.hpp>

class CBag {
 public:
  enum { BAG_OK = 0, BAG_NOT_FOUND = 1, BAG_WRONG_TYPE = 2 };

  // Stores a value under `key`, replacing any value of any type. Returns BAG_OK.
  int Write(const std::string& key, bool value);
  int Write(const std::string& key, long long value);
  int Write(const std::string& key, const std::string& value);
  int Write(const std::string& key, const char* value) { return Write(key, std::string(value ? value : "")); }

  // Reads the value under `key` into `value`. Returns BAG_OK, BAG_NOT_FOUND
  // when the key is absent, or BAG_WRONG_TYPE when it holds another type;
  // `value` is only written on BAG_OK.
  int Read(const std::string& key, bool& value) const;
  int Read(const std::string& key, long long& value) const;
  int Read(const std::string& key, std::string& value) const;

  bool Has(const std::string& key) const { return m_values.count(key) != 0; }

 private:
  template <class T>
  int readAs(const std::string& key, T& value) const;

  std::map<std::string, boost::variant<bool, long long, std::string>> m_values;
};
