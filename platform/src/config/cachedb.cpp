// Cache-database resource files and the source-to-logical path mapping.

#include "qx/cachedb.h"

#include <errno.h>

#include <sstream>

#include <boost/algorithm/string/trim.hpp>

#include "qx/fsread.h"
#include "qx/platform.h"

namespace {

// `path` with runs of '/' made one and a trailing '/' dropped ("/" stays).
std::string normalized(const std::string& path) {
  // A slash is copied only when the output does not already end in one, so "//a///b/" becomes
  // "/a/b/" and then loses its last slash.
  std::string out;
  for (char c : path)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// Parses into a local list and assigns m_mappings only at the end, so one bad line rejects the
// whole file and leaves the previous mappings in force.
CWuError CacheDBMgr::ReadCacheDBResourceFile(const std::string& path) {
  std::string text;
  // EIO stands in when errno is 0, so the error does not carry the code of a success.
  if (!qx::readFile(path, text)) return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno ? errno : EIO);
  std::vector<std::pair<std::string, std::string>> mappings;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    boost::algorithm::trim(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    std::string source = line.substr(0, equals), logical;
    // Only the first '=' separates: "/a = /b=c" maps "/a" to "/b=c".
    if (equals != std::string::npos) logical = line.substr(equals + 1);
    boost::algorithm::trim(source);
    boost::algorithm::trim(logical);
    if (equals == std::string::npos || source.empty() || logical.empty())
      return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EINVAL, "line %d of %s is not a mapping", number,
                                     path.c_str());
    // The source is normalized because its length is later used to cut the looked-up path; the
    // logical side is kept as written, apart from trimming.
    mappings.emplace_back(normalized(source), logical);
  }
  m_mappings = mappings;
  return CWuError::Success();
}

CWuError CacheDBMgr::MakeLogicalPathFromSourcePath(const std::string& sourcePath, std::string& logical) const {
  const std::string source = normalized(sourcePath);
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& mapping : m_mappings) {
    const int relation = ComparePath::Check(source, mapping.first);
    if (relation != ComparePath::eSamePath && relation != ComparePath::eFirstIsBelow) continue;
    // The longest matching source wins, so "/data/x" beats "/data" for "/data/x/f". Of two equal
    // sources the earlier line stays.
    if (best == nullptr || mapping.first.size() > best->first.size()) best = &mapping;
  }
  if (best == nullptr)
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EINVAL, "no cache-database mapping for %s", source.c_str());
  // With "/data" mapped to "/db", "/data/x" leaves "/x" and gives "/db/x"; the source itself
  // leaves nothing and gives "/db".
  std::string rest = source.substr(best->first.size());
  if (!rest.empty() && rest[0] != '/') rest = "/" + rest;  // below the root "/"
  logical = best->second + rest;
  return CWuError::Success();
}
