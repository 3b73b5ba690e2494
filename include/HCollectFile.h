#pragma once
// Hard-link collect files: hard-link collect file n lists, for collect file
// n, one entry line per item that has more than one link, so that all names
// of one inode can be recognised as one group.
//
// Format (lines ended by one line feed): the header "# /", written once into
// an empty file, then entry lines "# <inode> <device> <ctime> <size> <path>"
// (inode and device unsigned decimal, change time in seconds and size signed
// decimal, the path escaped as in collect lines, blanks allowed, up to the
// end of the line).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "HardLinkManagerException.h"
#include "qx/fsread.h"  // statBuffer_t: inode, device, status-change time and size are used
#include "qx/read_stream.h"

enum _HCOLLECTFILEMODE {
  HCOLLECTFILEMODE_READ = 0,   // the input stream is opened
  HCOLLECTFILEMODE_WRITE = 1,  // the output stream is opened for appending
};
typedef _HCOLLECTFILEMODE HCOLLECTFILEMODE;

// One entry read back from a hard-link collect file.
class HLinkGroupElement {
 public:
  HLinkGroupElement() = default;
  HLinkGroupElement(const HLinkGroupElement&) = default;
  HLinkGroupElement(HLinkGroupElement&&) = default;
  HLinkGroupElement& operator=(const HLinkGroupElement&) = default;

  // True when inode, device, change time and size are equal: two names of
  // one inode belong to one group. The path is not compared.
  bool IsSameAs(const HLinkGroupElement& other) const;

  int32_t reserved = 0;  // carried along by copies, no other use
  uint64_t inode = 0;
  int64_t device = 0;
  int64_t ctime = 0;
  uint64_t size = 0;
  std::string path;  // still escaped
};

// Entries grouped by inode (ascending), each group in file order.
typedef std::map<uint64_t, std::vector<HLinkGroupElement>> HLGroupsMap_t;

// One hard-link collect file, open for writing or for reading.
class HCollectFile {
 public:
  // Opens "<dir>/H<collectName><n><extension>" (extension with its dot):
  // write mode appends and writes the header into an empty file; read mode
  // reads from the start. Throws HardLinkManagerBaseException ("Could not
  // create the HCollectFile object properly") when the file cannot be opened.
  HCollectFile(const std::string& dir, const std::string& collectName, uint32_t n, HCOLLECTFILEMODE mode,
               const std::string& extension);
  // Flushes and closes the stream of the object's mode.
  virtual ~HCollectFile();
  HCollectFile(const HCollectFile&) = delete;
  HCollectFile& operator=(const HCollectFile&) = delete;

  // Appends the entry line of `path` (already escaped) and `st`, flushed.
  // Returns true; throws HardLinkManagerBaseException ("Could not insert
  // entry in hard link collect file.") when the line could not be written.
  // The flag is not used.
  bool InsertEntryInHCollectFile(const std::string& path, const statBuffer_t& st, bool flag);
  // Reads the file from the current position to its end and adds every
  // entry to `groups`. Returns true; throws HardLinkManagerBaseException
  // ("Could not create the HL groups map") on a read error or a malformed
  // entry, keeping what was added before it. The header, empty lines and
  // lines not starting with the field "#" are skipped.
  bool GetHLGroupsMap(HLGroupsMap_t& groups);

  HCOLLECTFILEMODE fileMode() const { return m_mode; }
  // A copy of the file's path; the argument is not used.
  std::string GetHCollectFileName(int) const { return m_path; }

  // "<dir>/H<collectName><n><extension>" and "<dir>/<collectName><n><extension>".
  static std::string GetHCollectFilePath(int32_t n, const std::string& dir, const std::string& collectName,
                                         const std::string& extension);
  static std::string GetCollectFilePath(int32_t n, const std::string& dir, const std::string& collectName,
                                        const std::string& extension);

 private:
  uint64_t m_reserved = 0;
  uint32_t m_collectNum;
  std::string m_path;
  FILE* m_out = nullptr;  // write mode: the stream appending to the file
  qx::ReadStream m_in;
  HCOLLECTFILEMODE m_mode;
  std::string m_dir;
  std::string m_extension;
};

// Splits an entry line into at most six fields, appended to `fields`:
// leading blanks are skipped, each of the first five fields ends at the next
// blank (two blanks in a row give an empty field), and the sixth is the rest
// of the line, blanks included. "# /" gives two fields; "" one empty field.
void parseHCollectLine(const std::string& line, std::vector<std::string>& fields);

// Splits `text` into the runs between runs of `delimiters` (no empty
// tokens). After the fifth token, when the delimiter that ends it is a
// blank, everything after that blank is the sixth and last token; any other
// delimiter ends the split at five. A text without delimiters is one token.
void TokenizeIncludingTokens(const std::string& text, std::vector<std::string>& tokens,
                             const std::string& delimiters);

// True for a split-configuration key that names a regular collect file: its
// first character is not "H" (an empty key counts as regular).
struct IfNotHardLinkCollectFile {
  bool operator()(const std::string& key) const { return key.empty() || key[0] != 'H'; }
};
