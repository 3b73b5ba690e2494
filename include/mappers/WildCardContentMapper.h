#pragma once
// The wildcard proxy mapper: proxy backups whose subclient content pairs
// ("<first>|<second>", '|' being mDelimiter) may end in a wildcard pattern.
//
// For the proxy-host application types (25, 40, 87) it reads the content
// pairs. A pair whose last components are the same pattern (for example
// "/h/dir/a*|/p/dir/a*") is expanded: the directory named by the second
// part's parent (/p/dir) is scanned, and every entry the pattern matches
// adds a pair (/h/dir/a1 -> /p/dir/a1), as does the parent pair itself
// (/h/dir -> /p/dir). Any other pair is kept as given. Keys are the first
// parts (the collect side), values the second (the local side), as in the
// base class. When an output stream is given, each pair recorded from a
// content line (the parent pair of an expansion excepted) is written to it
// as "<key>\x15<value>\n".
//
// Translation is by whole-component prefix, through the most specific
// pair: MakeProxyPathFromHostPath turns a local path (matched against the
// values) into a collect path, MakeHostPathFromProxyPath a collect path
// (matched against the keys) into a local path. Failures answer -2 with the
// reason in lastError().
//
// One instance per process (ContentManagerHelper), used by one thread.

#include <dirent.h>

#include <cstdio>
#include <list>
#include <map>
#include <string>

#include "mappers/ContentMapper.h"

class EvEvent;

// True when `text` holds '*' or '?', or both '[' and ']'.
bool hasWildCard(const std::string& text);

class WildCardContentMapper : public ContentMapper {
 public:
  WildCardContentMapper();
  // Output lines go to `outFile` (not owned; written, never flushed or
  // closed). Null: nothing is written.
  explicit WildCardContentMapper(FILE* outFile);
  ~WildCardContentMapper() override;

  // Reads the content pairs of the application "<hivemark id>:<app id>"
  // (types 25, 40, 87; any other type disables the mapper). Returns the new
  // enabled state: 1 when at least one content line held the delimiter. A
  // text that names no application returns 0 and leaves the state as it
  // was. A second call adds to the map.
  int initialize(const char* idText) override;

  // Local path -> collect path. 0 with `out` set; -2 when the mapper is not
  // enabled, an argument is null, the path is empty, no pair covers it, or
  // the result does not fit `size` bytes: `out` then holds the input (cut
  // to fit; always terminated).
  int MakeProxyPathFromHostPath(const char* in, char* out, int size) override;
  // Collect path -> local path. 0 with `out` set; -2 as above, and for a
  // path holding '*', '?' or '['. When the mapper is not enabled or an
  // argument is null, `out` is left as it was; otherwise on -2 it holds the
  // input (cut to fit; always terminated).
  int MakeHostPathFromProxyPath(const char* in, char* out, int size) override;
  // The same on strings; on -2 `out` is the input.
  int MakeProxyPathFromHostPath(const std::string& in, std::string& out) override;
  int MakeHostPathFromProxyPath(const std::string& in, std::string& out) override;

  // The first pair in key order whose value (GetPathFromHost) or key
  // (GetPathFromProxy) covers `path`, the whole of it or a folder above it:
  // 0 with the pair's value and key; -1 (outputs
  // unchanged) when none does, and for GetPathFromProxy when `path` holds
  // '*', '?' or '['.
  virtual int GetPathFromHost(std::string path, std::string& value, std::string& key);
  virtual int GetPathFromProxy(std::string path, std::string& value, std::string& key);
  // Reads the application's content lines and maps each pair that holds the
  // delimiter (CheckIfContentIsWithWildChars). True when at least one line
  // held it, whether or not its pair could be mapped.
  virtual bool initProxyHostAppTypeForWildCards(ApplicationId* app);

  // Maps one content pair (`first` and `second` with one trailing '/'
  // removed; `wildcard` set when either holds a wildcard). Returns 0; -2
  // (nothing added) when a part has no path component left once its
  // backslashes and trailing '/' are removed, a component before the last
  // holds a wildcard, or the two patterns disagree.
  int CheckIfContentIsWithWildChars(std::string first, std::string second, std::map<std::string, std::string>& map,
                                    bool wildcard);
  // Appends "<parent>/<name>" for every entry of the directory `parent` ("/"
  // when empty) other than "." and ".." whose name `pattern` matches, in
  // directory order. Returns 0; -1 when the pattern does not compile or the
  // directory cannot be opened or read (mDirErrno says why).
  int wcDirnames(std::string& parent, std::string& pattern, std::list<std::string>& found, EvEvent* log);
  // The next entry name of the directory being scanned; null at the end or
  // on an error (mDirErrno set to errno).
  char* wcDirnameRead(EvEvent* log);

 private:
  // The first pair in key order covering `path` on one side; false when
  // none.
  bool coveringPair(const std::string& path, bool byValue, std::string& value, std::string& key);
  // Writes one output line when there is an output stream.
  void writePair(const std::string& key, const std::string& value);
  // The translation both string forms share: `key`/`value` of the covering
  // pair joined with the rest of `in`.
  static std::string joinBase(const std::string& base, const std::string& in, size_t covered);

  FILE* mOutFile;
  DIR* mDir;
  struct dirent* mDirEntry;
  int mDirErrno;
};
