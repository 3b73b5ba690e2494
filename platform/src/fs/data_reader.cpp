// The data reader, the cache advice and the AppleDouble companion name.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "qx/datareader.h"
#include "qx/files.h"
#include "qx/platform.h"

namespace {

// Gives backups a descriptor reader whose reads can be refused, delayed or held by knobs, advice
// to the kernel for sequential reading, and the "._" companion name of a path. The path given to
// setFd serves just the hold knob, while read works on the descriptor passed to it. The advice
// runs from start through advise to stop, and m_advised limits it to one system call per start.
const size_t kCompanionNameSize = 1024;

// Whether the read hold counts the reads of the item bound under `path`:
// every item's, or only that of the knob "DlpBackupReader::read.hold.path".
bool holdsItem(const std::string& path) {
  const std::string only = qx::knob::text("DlpBackupReader::read.hold.path");
  return only.empty() || only == path;
}

}  // namespace

DlpBackupReader* DlpBackupReader::create() { return new DlpBackupReader(); }

void DlpBackupReader::destroy(DlpBackupReader* reader) { delete reader; }

void DlpBackupReader::setFd(int fd, const char* path) {
  m_fd = fd;
  m_path = path != nullptr ? path : "";
}

int DlpBackupReader::read(int fd, char* buffer, int size) {
  if (qx::knob::countedRefuses("DlpBackupReader::read")) {
    errno = static_cast<int>(qx::knob::number("DlpBackupReader::read.errno", EIO));
    return -1;
  }
  const long long delayMs = qx::knob::number("DlpBackupReader::read.delayMs", 0);
  if (delayMs > 0) usleep(static_cast<useconds_t>(delayMs * 1000));
  if (holdsItem(m_path)) qx::knob::hold("DlpBackupReader::read.hold", 0, "the read of %s", m_path.c_str());
  // A negative size would turn into a huge count in the cast to size_t below.
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::read(fd, buffer, static_cast<size_t>(size)));
}

ReadCacheAdvise* ReadCacheAdvise::newInstance() { return new ReadCacheAdvise(); }

namespace {

// The kernel's first read-ahead window: reads within it gain nothing from
// advice.
constexpr off_t kFirstReadAhead = 128 << 10;

}  // namespace

CWuError ReadCacheAdvise::start(int fd) {
  m_fd = fd;
  m_advised = false;
  return CWuError::Success();
}

CWuError ReadCacheAdvise::advise(off_t position, size_t length) {
  // A read that ends exactly at 131072 gives no advice yet; the next byte beyond it does. Offset 0
  // with length 0 then covers the whole file.
  if (m_fd >= 0 && !m_advised && position + static_cast<off_t>(length) > kFirstReadAhead) {
    posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    m_advised = true;
  }
  return CWuError::Success();
}

CWuError ReadCacheAdvise::stop() {
  m_fd = -1;
  m_advised = false;
  return CWuError::Success();
}

// "/a/b" gives "/a/._b", and "b" gives "._b". The caller's buffer must hold 1024 bytes; a
// companion of 1024 characters or more leaves `name` empty, since the closing null would not fit.
void QX_DFMF_NAME(const char* path, char* name) {
  if (name == nullptr) return;
  name[0] = '\0';
  if (path == nullptr) return;
  const std::string text(path);
  const std::string::size_type slash = text.rfind('/');
  std::string companion;
  if (slash == std::string::npos)
    companion = "._" + text;
  else
    companion = text.substr(0, slash + 1) + "._" + text.substr(slash + 1);
  if (companion.size() >= kCompanionNameSize) return;
  std::memcpy(name, companion.c_str(), companion.size() + 1);
}
