#pragma once
// The file-system types that a backup process does not ask for details
// (block size, usage) when the job says to skip non-local mounts: network
// file systems, whose server may be slow or gone. One object per process.

#include <string>

class skipFS {
 public:
  // The process's object, made on first use and never freed.
  static skipFS* getInstance();

  // A copy of the text naming the types to skip, blank-separated. A type is
  // skipped when its name occurs in this text.
  std::string GetIgnoreFSTypes() const { return m_ignoreFSTypes; }

 private:
  skipFS();
  skipFS(const skipFS&) = delete;
  skipFS& operator=(const skipFS&) = delete;

  std::string m_ignoreFSTypes;
};
