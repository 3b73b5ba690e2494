#pragma once
// Content mappers: translate item paths between the place a collect file
// names (the "proxy" side of the map: a client's path, a snapshot source
// path) and the place this process reads it (the "host" side: a proxy share,
// a mounted snapshot or replica).
//
// The base class serves proxy backups whose subclient content gives each
// path pair on one content line, "<collect path>|<local path>" ('|' is
// `mDelimiter`); the snapshot, database-snapshot, wildcard and
// consistency-point mappers derive from it and fill the same map their own
// way. Translation picks the most specific base: of the keys "/" and "/home"
// both present, "/home/u/f" is translated through "/home". Bases match at
// component boundaries only ("/home" does not cover "/homer").
//
// One thread per process uses a mapper; nothing here locks.

#include <list>
#include <map>
#include <string>

#include "PathPrefix.h"
#include "qx/log.h"

class ApplicationId;

class ContentMapper {
 public:
  ContentMapper();
  virtual ~ContentMapper();
  ContentMapper(const ContentMapper&) = delete;
  ContentMapper& operator=(const ContentMapper&) = delete;

  // Prepares the mapper from the application text "<hivemark id>:<app id>".
  // For the proxy-host application types (25, 40, 87) it reads the
  // subclient's content pairs (initProxyHostAppType) and is enabled when at
  // least one pair was read; any other type disables it. Returns the new
  // enabled state (1 or 0). A text that names no application returns 0 and
  // leaves the state unchanged. A second call adds to the map.
  virtual int initialize(const char* text);

  // Local path of a collect path, through the key that covers it: the key's
  // value followed by the rest of the path. Returns 0; -2 when the mapper is
  // not enabled, an argument is null or empty, no key covers the path, or
  // the result does not fit `size` bytes: `out` is then empty (when it
  // holds at least one byte) and mLastError says why.
  virtual int MakeProxyPathFromHostPath(const char* host, char* out, int size);
  virtual int MakeHostPathFromProxyPath(const char* proxy, char* out, int size);
  // The same on strings: the collect path of a local path (through the
  // value that covers it) and the local path of a collect path (through the
  // key that covers it). On -2 the out string is empty.
  virtual int MakeProxyPathFromHostPath(const std::string& host, std::string& proxy);
  virtual int MakeHostPathFromProxyPath(const std::string& proxy, std::string& host);

  // Replaces the map by a copy of `map` / returns the map.
  virtual void SetSourceToLocalMap(const std::map<std::string, std::string>& map);
  virtual const std::map<std::string, std::string>& GetSourceToLocalMap();

  // Adds the pairs of content lines "<collect path>|<local path>"; lines
  // without the delimiter are skipped. Returns the number of pairs added,
  // -1 for a null list.
  virtual int SetProxyToHostMap(std::list<std::string>* lines);
  // Appends the collect-side paths (keys), whose directory changes the
  // index records. Returns 0, -1 for a null list.
  virtual int GetHostPathsForDirChange(std::list<std::string>* out);

  // Appends the local paths (values), in key order. Returns 0, -1 for a
  // null list.
  virtual int GetHostPathList(std::list<std::string>* out);
  // Appends the collect-side paths (keys), in key order. Returns 0, -1 for a
  // null list.
  virtual int GetProxyPathList(std::list<std::string>* out);

  virtual bool IsEnabled() { return mEnabled; }

  // The pair whose local path (value) covers `path`: 0 with `host` = the
  // value and `proxy` = the key; -1 (outputs unchanged) when none does.
  virtual int GetHostAndProxyFromHostPath(std::string path, std::string& host, std::string& proxy);
  // The pair whose collect path (key) covers `path`: 0 with `host` = the
  // value and `proxy` = the key; -1 (outputs unchanged) when none does.
  virtual int GetHostAndProxyFromProxyPath(std::string path, std::string& host, std::string& proxy);

  // Reads the application's subclient content and adds one pair per line
  // that holds `mDelimiter` (one trailing '/' of each part removed; a line
  // with an empty part is skipped). True when at least one pair was added.
  virtual bool initProxyHostAppType(ApplicationId* app);
  // Reads one line from the descriptor into `buffer` (at most size - 1
  // bytes, NUL-terminated, without its line feed; longer lines are cut).
  // Returns the line's length (0 for an empty line or at the end of the
  // input), -1 on a read error or a bad argument.
  virtual int ProxyReadLine(int fd, char* buffer, int size);
  // Removes the line feeds and carriage returns at the end of `line`;
  // returns the new length.
  virtual int ProxyStripEOL(std::string& line);

  void setHivemarkId(int id) { mHivemarkId = id; }
  void setClientId(int id) { mClientId = id; }
  int HivemarkId() const { return mHivemarkId; }
  int ClientId() const { return mClientId; }

  // Why the last translation failed.
  const std::string& lastError() const { return mLastError; }

 protected:
  // Adds one content pair (both parts already cleaned). An existing key is
  // overwritten.
  void addPair(const std::string& collectPath, const std::string& localPath);
  // The pair whose key (kBaseIsKey) or value (kBaseIsValue) covers `path`
  // most specifically: 0 with `host` = its value and `proxy` = its key; -1
  // (outputs unchanged) when none does.
  int pairCovering(const std::string& path, PathBaseSide side, std::string& host,
                   std::string& proxy) const;
  // Hands a translation (`rc` and `result` of a string form) to a caller's
  // buffer of `size` bytes: `rc`, or -2 when the result does not fit. On
  // any non-zero answer the buffer holds an empty text (when it has a byte).
  int handOut(int rc, const std::string& result, char* out, int size);
  // The pair whose local path (value) covers `path` most specifically, with
  // the length of the covered part; end() when none does.
  std::map<std::string, std::string>::const_iterator findByLocalPath(const std::string& path,
                                                                     size_t* prefixLength) const;

  EvDebug mLog;
  // Collect-side path -> local path, byte order of keys.
  std::map<std::string, std::string> mProxyToHostMap;
  bool mEnabled;
  int mHivemarkId;
  int mClientId;
  char mDelimiter;
  std::string mLastError;
};
