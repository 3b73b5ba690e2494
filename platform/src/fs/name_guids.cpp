// Name-based UUIDs that reuse the hash of a shared folder part.

#include "name_guids.h"

#include <boost/uuid/string_generator.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qx {
namespace {

// Marks kept at the most: a name made of little but '/' must not cost
// memory in proportion to its length; past the bound a name is hashed from
// the last mark there is.
constexpr size_t kMaxMarks = 16384;

}  // namespace

NameGuids::NameGuids(const char* nameSpace) : m_namespace(boost::uuids::string_generator()(nameSpace)) {
  Mark start{0, Hash()};
  SHA1_Init(&start.hash);
  SHA1_Update(&start.hash, m_namespace.begin(), m_namespace.size());
  m_marks.push_back(start);
}

void NameGuids::takeFolder(const std::string& name, size_t folder) {
  const size_t compared = std::min(folder, m_prefix.size());
  // Mostly one begins with the other: compared whole first.
  const size_t common =
      std::memcmp(name.data(), m_prefix.data(), compared) == 0
          ? compared
          : static_cast<size_t>(std::mismatch(name.begin(), name.begin() + compared, m_prefix.begin()).first -
                                name.begin());
  if (common == folder) return;  // the folder part is known (m_prefix begins with it)
  if (common < m_prefix.size()) {
    // Another folder: back to the last mark both share.
    while (m_marks.back().end > common) m_marks.pop_back();
    m_prefix.resize(m_marks.back().end);
  }
  Hash hash = m_marks.back().hash;
  size_t at = m_prefix.size();
  while (at < folder) {
    const size_t next = name.find('/', at) + 1;
    SHA1_Update(&hash, name.data() + at, next - at);
    if (m_marks.size() < kMaxMarks) m_marks.push_back({next, hash});
    at = next;
  }
  m_prefix.append(name, m_prefix.size(), folder - m_prefix.size());
  // The prefix always ends at a mark; out of marks, the last one moves there.
  if (m_marks.back().end != folder) m_marks.back() = {folder, hash};
}

std::string NameGuids::operator()(const std::string& name) {
  std::string text;
  (*this)(name, text);
  return text;
}

void NameGuids::operator()(const std::string& name, std::string& text) {
  const size_t slash = name.rfind('/');
  (*this)(name, slash == std::string::npos ? 0 : slash + 1, text);
}

void NameGuids::operator()(const std::string& name, size_t folder, std::string& text) {
  if (folder > name.size() || (folder > 0 && name[folder - 1] != '/')) folder = 0;
  takeFolder(name, folder);
  // The last mark within the folder part: its end is a '/' of the name.
  const auto mark = std::upper_bound(m_marks.begin(), m_marks.end(), folder,
                                     [](size_t end, const Mark& m) { return end < m.end; }) -
                    1;
  Hash hash = mark->hash;
  SHA1_Update(&hash, name.data() + mark->end, name.size() - mark->end);

  // As boost::uuids::basic_name_generator makes a UUID of the digest: its
  // first 16 bytes, with the variant and the version (5, SHA-1 name-based).
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1_Final(digest, &hash);
  boost::uuids::uuid id;
  static_assert(sizeof id.data <= sizeof digest, "a UUID is made of the digest's first bytes");
  std::memcpy(id.data, digest, sizeof id.data);
  id.data[8] = static_cast<uint8_t>((id.data[8] & 0xBF) | 0x80);
  id.data[6] = static_cast<uint8_t>((id.data[6] & 0x0F) | (boost::uuids::uuid::version_name_based_sha1 << 4));
  // As boost::uuids::to_string writes it: lower-case hexadecimal, 8-4-4-4-12.
  static const char kHex[] = "0123456789abcdef";
  text.assign(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < sizeof id.data; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    text[at++] = kHex[id.data[i] >> 4];
    text[at++] = kHex[id.data[i] & 0x0F];
  }
}

}  // namespace qx
