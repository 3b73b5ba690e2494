/*
 * Keeps typed values under string keys: a write replaces whatever the key held, even of another
 * type, and a read must ask for the stored type.
 */
#include "qx/bag.h"

int CBag::Write(const std::string& key, bool value) {
  m_values[key] = value;
  return BAG_OK;
}

int CBag::Write(const std::string& key, long long value) {
  m_values[key] = value;
  return BAG_OK;
}

int CBag::Write(const std::string& key, const std::string& value) {
  m_values[key] = value;
  return BAG_OK;
}

template <class T>
int CBag::readAs(const std::string& key, T& value) const {
  auto it = m_values.find(key);
  if (it == m_values.end()) return BAG_NOT_FOUND;
  // The pointer form of boost::get gives null on a mismatch instead of throwing; a number read as
  // bool ends in BAG_WRONG_TYPE with value unchanged.
  const T* stored = boost::get<T>(&it->second);
  if (stored == nullptr) return BAG_WRONG_TYPE;
  value = *stored;
  return BAG_OK;
}

int CBag::Read(const std::string& key, bool& value) const { return readAs(key, value); }
int CBag::Read(const std::string& key, long long& value) const { return readAs(key, value); }
int CBag::Read(const std::string& key, std::string& value) const { return readAs(key, value); }
