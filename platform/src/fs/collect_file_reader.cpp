// Reader of one collect file, line by line, with byte positions.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "qx/files.h"
#include "qx/fsread.h"
#include "qx/platform.h"

CCollectFileReader::CCollectFileReader(const std::string& path)
    : m_path(path),
      m_open(false),
      m_hasStartCharacters(false),
      m_position(-1),
      m_isDirectory(false),
      m_isDeleted(false),
      m_isRecursiveDeleted(false) {}

CCollectFileReader::~CCollectFileReader() {}

CWuError CCollectFileReader::OpenCollectFile() {
  // Opening again starts over at the first line. Until the stream is open the position stays -1
  // and m_open false, so after a failed open the other methods report a closed file.
  if (m_stream.is_open()) m_stream.close();
  m_open = false;
  m_position = -1;
  m_readError = CWuError::Success();
  struct stat st;
  if (stat_utf(m_path.c_str(), &st) != 0) {
    int e = errno;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, e, "open(%s): %s", m_path.c_str(), strerror(e));
  }
  // Linux lets a folder be opened for reading and fails only at the read, so it is refused here.
  if (S_ISDIR(st.st_mode)) {
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EISDIR, "open(%s): %s", m_path.c_str(), strerror(EISDIR));
  }
  m_stream.open(m_path, std::ios::in | std::ios::binary);
  if (!m_stream.is_open()) {
    // A stream need not set errno when it fails to open, so EACCES stands in for 0.
    int e = errno ? errno : EACCES;
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, e, "open(%s): %s", m_path.c_str(), strerror(e));
  }
  m_open = true;
  m_position = 0;
  return CWuError::Success();
}

CWuError CCollectFileReader::MoveToPosition(int64_t position) {
  if (!m_open) {
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EBADF, "seek(%s, %lld): file not open", m_path.c_str(),
                                   static_cast<long long>(position));
  }
  struct stat st;
  // A position equal to the size is allowed and leaves the reader at the end of the file.
  if (position < 0 || stat_utf(m_path.c_str(), &st) != 0 || position > static_cast<int64_t>(st.st_size)) {
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EINVAL, "seek(%s, %lld): outside the file", m_path.c_str(),
                                   static_cast<long long>(position));
  }
  // A read that met the end leaves state bits set that can make a seek fail, so they are cleared
  // first.
  m_stream.clear();
  m_stream.seekg(position, std::ios::beg);
  if (m_stream.fail()) {
    // Goes back to the last good position, which m_position still holds because it is updated only
    // after a successful seek.
    m_stream.clear();
    m_stream.seekg(m_position, std::ios::beg);
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EIO, "seek(%s, %lld) failed", m_path.c_str(),
                                   static_cast<long long>(position));
  }
  m_position = position;
  return CWuError::Success();
}

bool CCollectFileReader::IsEndOfFile() {
  if (!m_open) return true;
  if (m_stream.peek() != std::char_traits<char>::eof()) return false;
  if (!m_stream.bad()) return true;
  // The look-ahead failed to read: that is no end of the data. The stream
  // goes back to the line start, so the next read meets (and reports) the
  // error itself.
  m_stream.clear();
  m_stream.seekg(m_position, std::ios::beg);
  return false;
}

CWuError CCollectFileReader::GetNextLine(std::string& line) {
  if (!m_open) {
    m_readError = FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EBADF, "read(%s): file not open", m_path.c_str());
    return m_readError;
  }
  if (qx::knob::countedRefuses("CCollectFileReader::GetNextLine")) {
    m_readError = FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EIO, "read(%s): %s", m_path.c_str(), strerror(EIO));
    return m_readError;
  }
  // The end of the file is returned as an error but not stored in m_readError, which sets it apart
  // from a failed read.
  if (IsEndOfFile()) return FXErrorUtil::ErrorWin32(QX_CODE_LOCATION, 259, "end of %s", m_path.c_str());
  std::string text;
  std::getline(m_stream, text);
  if (m_stream.bad()) {
    m_stream.clear();
    m_stream.seekg(m_position, std::ios::beg);
    m_readError = FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EIO, "read(%s): %s", m_path.c_str(), strerror(EIO));
    return m_readError;
  }
  // getline drops the newline, so it is counted here: "abc\n" advances by 4, a last "abc" without
  // one by 3. m_position thus stays the byte offset of the next line, which the error paths seek
  // back to.
  m_position += static_cast<int64_t>(text.size()) + (m_stream.eof() ? 0 : 1);
  line = text;
  parse(text);
  return CWuError::Success();
}

void CCollectFileReader::parse(const std::string& line) {
  m_isDirectory = false;
  m_isDeleted = false;
  m_isRecursiveDeleted = false;
  if (!m_hasStartCharacters) {
    m_itemName = line;
    // The slash stays in the name, and a lone "/" is not marked as a directory.
    m_isDirectory = line.size() > 1 && line.back() == '/';
    return;
  }
  // Too short to hold the three start characters: the name is emptied and the flags stay false.
  if (line.size() < 3) {
    m_itemName.clear();
    return;
  }
  // The first character gives the kind and the third the deletion; the second is not looked at.
  // "D-d/home" is a deleted directory named "/home", while 'D' in third place marks a recursive
  // deletion and leaves m_isDeleted false.
  m_isDirectory = line[0] == 'D';
  m_isDeleted = line[2] == 'd';
  m_isRecursiveDeleted = line[2] == 'D';
  m_itemName = line.substr(3);
}
