#pragma once
// A file made immutable for a test (the flag that `chattr +i` sets): no
// process, root's included, may write, rename or remove it until the flag
// is cleared again, which the object does when it goes.

#include <string>

namespace qxtest {

class ImmutableFile {
 public:
  ImmutableFile() = default;
  ~ImmutableFile();
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  // "" once the file at `path` is immutable, else why it cannot be made so
  // here (a file system that keeps no such flag).
  std::string set(const std::string& path);

 private:
  std::string m_path;
};

}  // namespace qxtest
