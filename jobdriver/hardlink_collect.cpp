// Hard-link collect files: writing entry lines, reading them back grouped by
// inode, splitting entry lines, and the file names.

#include "HCollectFile.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "qx/files.h"
#include "qx/log.h"

namespace {

// Keeps a text record of hard-linked files, one line per path, and rebuilds the groups from it. An
// object opened for writing appends and flushes entries; one opened for reading splits each line
// into fields, checks the numbers and files the result under its inode. The mode is fixed at
// construction, so writing and reading back take separate objects. Failures to open, write or read
// are logged and thrown as HardLinkManagerBaseException with one of these texts.
const char kCannotCreate[] = "Could not create the HCollectFile object properly";
const char kCannotInsert[] = "Could not insert entry in hard link collect file.";
const char kCannotMap[] = "Could not create the HL groups map";

// A whole field as an unsigned or signed decimal number; false for an empty
// field, a sign on an unsigned field, trailing characters or overflow.
bool toUnsigned(const std::string& text, uint64_t& out) {
  // strtoull would itself skip leading blanks and accept a minus sign, turning "-1" into
  // 18446744073709551615, so the first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(text.c_str(), &end, 10);
  // errno catches overflow, and a leftover character catches input such as "12x". The output is
  // untouched on failure.
  if (errno != 0 || *end != '\0') return false;
  out = value;
  return true;
}

// Unlike toUnsigned, this lets a leading sign through, so "-5" is valid.
bool toSigned(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || end == text.c_str()) return false;
  out = value;
  return true;
}

}  // namespace

// The path is left out on purpose: two names of one file must compare equal. Device is included
// because inode numbers repeat across file systems.
bool HLinkGroupElement::IsSameAs(const HLinkGroupElement& other) const {
  return inode == other.inode && device == other.device && ctime == other.ctime && size == other.size;
}

// The "H" prefix keeps this file apart from the plain collect file of the same number: "/d",
// "col", 3 and ".txt" give "/d/Hcol3.txt" here and "/d/col3.txt" from GetCollectFilePath.
std::string HCollectFile::GetHCollectFilePath(int32_t n, const std::string& dir, const std::string& collectName,
                                              const std::string& extension) {
  return dir + "/H" + collectName + std::to_string(n) + extension;
}

std::string HCollectFile::GetCollectFilePath(int32_t n, const std::string& dir, const std::string& collectName,
                                             const std::string& extension) {
  return dir + "/" + collectName + std::to_string(n) + extension;
}

HCollectFile::HCollectFile(const std::string& dir, const std::string& collectName, uint32_t n,
                           HCOLLECTFILEMODE mode, const std::string& extension)
    : m_collectNum(n), m_mode(mode), m_dir(dir), m_extension(extension) {
  const int64_t jobId = EvDebug::getJobId();
  bool opened = true;
  try {
    m_path = GetHCollectFilePath(static_cast<int32_t>(n), dir, collectName, extension);
    if (mode == HCOLLECTFILEMODE_WRITE) {
      // Append mode keeps the entries already in the file when it is opened again.
      m_out = fopen_utf(m_path.c_str(), "a");
      if (m_out == nullptr) {
        QX_LOG(2, jobId, "+++++++Failed to open  output stream for hColFilePath %s ++++++++++.", m_path.c_str());
        opened = false;
      } else {
        // The position right after opening for append is not reliable, so seek to the end first.
        // Only an empty file then reports 0 and gets the "# /" header, which therefore appears
        // once.
        opened = fseek(m_out, 0, SEEK_END) == 0;
        if (opened && ftell(m_out) == 0) opened = fputs("# /\n", m_out) >= 0 && fflush(m_out) == 0;
      }
    } else if (mode == HCOLLECTFILEMODE_READ) {
      m_in.open(m_path.c_str(), std::ios::in);
      if (!m_in.is_open()) {
        QX_LOG(2, jobId, "+++++++Failed to open  input stream for hColFilePath %s ++++++++++.", m_path.c_str());
        opened = false;
      }
    }
  } catch (const std::exception&) {
    opened = false;
  }
  if (!opened) {
    // The destructor does not run for an object whose constructor throws, so the C stream must be
    // closed here; m_in closes itself.
    if (m_out != nullptr) fclose(m_out);
    QX_LOG(-1, jobId, "HCollectFile DEBUG:Could not create the HCollectFile object properly");
    throw HardLinkManagerBaseException(kCannotCreate);
  }
}

HCollectFile::~HCollectFile() {
  if (m_mode == HCOLLECTFILEMODE_WRITE) {
    if (m_out != nullptr) fclose(m_out);
  } else if (m_mode == HCOLLECTFILEMODE_READ) {
    if (m_in.is_open()) m_in.close();
  }
}

// Writes inode, device, ctime, size and path, as in "# 12 2049 1700000000 4096 /a b". The path
// comes last so that its blanks survive parsing. Flushing per entry makes a failed write show up
// here and not at close.
bool HCollectFile::InsertEntryInHCollectFile(const std::string& path, const statBuffer_t& st, bool) {
  const bool written =
      m_out != nullptr &&
      fprintf(m_out, "# %llu %llu %lld %lld %s\n", static_cast<unsigned long long>(st.st_ino),
              static_cast<unsigned long long>(st.st_dev), static_cast<long long>(st.st_ctime),
              static_cast<long long>(st.st_size), path.c_str()) >= 0 &&
      fflush(m_out) == 0;
  if (!written) {
    QX_LOG(-1, EvDebug::getJobId(), "HCollectFile DEBUG:Could not insert entry in hard link collect file.");
    throw HardLinkManagerBaseException(kCannotInsert);
  }
  return true;
}

// Adds to the caller's map without clearing it, and reads on from the current stream position, so
// a second call on the same object finds nothing more. When it throws, the groups gathered so far
// stay in the map.
bool HCollectFile::GetHLGroupsMap(HLGroupsMap_t& groups) {
  const int64_t jobId = EvDebug::getJobId();
  QX_LOG(2, jobId, "HCollectFile DEBUG %s", m_path.c_str());
  bool failed = false;
  std::string line;
  while (!failed && !m_in.eof() && m_in.good()) {
    if (!std::getline(m_in, line)) {
      // Nothing more to read is the end; any other failure is a read error,
      // never taken for the end of the file.
      failed = !m_in.eof() || m_in.bad();
      break;
    }
    if (line.empty()) continue;

    std::vector<std::string> fields;
    parseHCollectLine(line, fields);
    QX_LOG(2, jobId, "HCollectFile DEBUG SIZE %d\n", static_cast<int>(fields.size()));
    // Reading fields[0] needs no size check because parseHCollectLine adds at least one field, an
    // empty one for a line of blanks. Lines skipped here are harmless, whereas a malformed "#"
    // line below fails the whole read.
    if ((fields.size() == 2 && fields[0] == "#" && fields[1] == "/") || fields[0] != "#") {
      QX_LOG(2, jobId, "HCollectFile DEBUG Name:[%s] don't have identifier in the string [%s]", m_path.c_str(),
             line.c_str());
      continue;
    }
    // Six fields are the marker, four numbers and the path.
    if (fields.size() < 6) {
      QX_LOG(-1, jobId, "HCollectFile DEBUG Name:[%s] Line:[%s] does not contain expected fields", m_path.c_str(),
             line.c_str());
      failed = true;
      break;
    }
    HLinkGroupElement element;
    if (!toUnsigned(fields[1], element.inode) || !toSigned(fields[2], element.device) ||
        !toSigned(fields[3], element.ctime) || !toUnsigned(fields[4], element.size)) {
      QX_LOG(-1, jobId, "HCollectFile DEBUG Name:[%s] Line:[%s] does not contain expected fields", m_path.c_str(),
             line.c_str());
      failed = true;
      break;
    }
    element.path = fields[5];
    // The key is the inode alone, so one group can hold files from different devices; IsSameAs
    // tells those apart.
    groups[element.inode].push_back(element);
  }
  if (failed || m_in.bad()) {
    QX_LOG(-1, jobId, "HCollectFile DEBUG:Could not create the HL groups map");
    throw HardLinkManagerBaseException(kCannotMap);
  }
  return true;
}

// Cuts at the first five blanks after any leading ones and keeps the rest whole, so "# 12 2049
// 1700000000 4096 /a b" yields six fields ending in "/a b". Two blanks in a row give an empty
// field, which the number checks refuse.
void parseHCollectLine(const std::string& line, std::vector<std::string>& fields) {
  size_t position = 0;
  while (position < line.size() && line[position] == ' ') ++position;
  size_t start = position;
  int taken = 0;
  for (; position < line.size() && taken < 5; ++position) {
    if (line[position] != ' ') continue;
    fields.push_back(line.substr(start, position - start));
    ++taken;
    start = position + 1;
  }
  fields.push_back(start < line.size() ? line.substr(start) : std::string());
}

// Differs from parseHCollectLine in treating a run of delimiters as one. Text without a delimiter
// comes back as a single token, even when empty, and text made only of delimiters gives none.
void TokenizeIncludingTokens(const std::string& text, std::vector<std::string>& tokens,
                             const std::string& delimiters) {
  try {
    if (text.find_first_of(delimiters) == std::string::npos) {
      tokens.push_back(text);
      return;
    }
    size_t taken = 0;
    size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
      size_t end = text.find_first_of(delimiters, start);
      tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) return;
      if (++taken == 5) {
        // After five tokens the remainder is kept unsplit, but only if a blank ended the fifth: "a
        // b c d e f g" cut at blanks ends in "f g".
        if (text[end] == ' ') tokens.push_back(text.substr(end + 1));
        return;
      }
      start = text.find_first_not_of(delimiters, end);
    }
  } catch (const std::exception&) {
    // The exception stops here, and the caller keeps the tokens collected so far.
    QX_LOG(-1, EvDebug::getJobId(), "33HCollectFile DEBUG SIZE %d\n", static_cast<int>(tokens.size()));
  }
}
