#pragma once
// Name-based (SHA-1) UUIDs of names that share long beginnings: the paths
// of a tree, asked for in the order of a walk (an item, then its folder,
// then the next item). The generator keeps the hash state at every '/' of
// the folder part of a name it hashed lately, so a name whose folder part
// it knows, or extends, costs the hash of its new bytes only: a tree of any
// depth costs about the hash of each name's own component, not of its whole
// path. The UUIDs are those of boost::uuids::name_generator_sha1 in the same
// namespace. One generator, one thread.
//
// The hash is libcrypto's SHA-1, which uses the processor's SHA instructions
// where it has them. Its plain context, not an EVP one: a mark is a copy of
// the context, and a name hashed from a mark copies one; the plain context
// copies as a struct, an EVP context's copy allocates.

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA1_Init and its kin: see above
#endif
#include <openssl/sha.h>

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace qx {

class NameGuids {
 public:
  // `nameSpace`: the namespace UUID as text.
  explicit NameGuids(const char* nameSpace);
  NameGuids(const NameGuids&) = delete;
  NameGuids& operator=(const NameGuids&) = delete;

  // The UUID of `name`, as text.
  std::string operator()(const std::string& name);
  // The same into `out`, whose room is used again.
  void operator()(const std::string& name, std::string& out);
  // The same, the folder part of `name` its first `folder` bytes (0, or up
  // to and with a '/'): for a name that goes on past its path, where a '/'
  // after the path's last would make every name a folder of its own.
  void operator()(const std::string& name, size_t folder, std::string& out);

 private:
  using Hash = SHA_CTX;
  // The hash of the namespace and m_prefix's first `end` bytes.
  struct Mark {
    size_t end;
    Hash hash;
  };

  // Makes m_prefix hold the first `folder` bytes of `name` (a folder part:
  // it ends after a '/'), or a longer folder part that begins with them.
  void takeFolder(const std::string& name, size_t folder);

  boost::uuids::uuid m_namespace;
  std::string m_prefix;
  // Marks at 0 and after each '/' of m_prefix, in order (at most kMaxMarks).
  std::vector<Mark> m_marks;
};

}  // namespace qx
