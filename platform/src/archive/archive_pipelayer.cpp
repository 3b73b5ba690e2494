// CPipelayer: the buffer protocol of the archive pipeline. One buffer at a
// time is allocated, then written or given back; misuse is recorded as a
// violation in the file the buffer would have gone to.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "archive_internal.h"
#include "qx/archive_items.h"
#include "qx/frame.h"
#include "qx/platform.h"

namespace {

std::string hexType(unsigned type) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%X", type);
  return buf;
}

}  // namespace

CPipelayer::CPipelayer()
    : m_path(qx::archiveDirectory() + "/pipelayer-" + std::to_string(::getpid()) + ".qxa") {}

CPipelayer::CPipelayer(const std::string& path) : m_path(path) {}

CPipelayer::~CPipelayer() = default;

char* CPipelayer::AllocateDataBuffer(unsigned size, unsigned* granted, bool flag) {
  (void)flag;  // handed on by callers; the local service treats all buffers alike
  return allocate(size, granted, false);
}

bool CPipelayer::SendBuffer(unsigned type, unsigned size, _PipelineDataHdr*) {
  return send(type, size, true, "SendBuffer", "archive.write") == 0;
}

int CPipelayer::FreeBuffer() { return release("FreeBuffer") == 0 ? 0 : -1; }

char* CPipelayer::GetCurrentTagDataPtr() {
  return m_state == BufferState::Outstanding ? m_buffer.data() : nullptr;
}

char* CPipelayer::allocate(unsigned size, unsigned* granted, bool command) {
  if (granted) *granted = 0;
  if (m_state == BufferState::Outstanding) {
    violation(0, std::string(command ? "command buffer" : "buffer") + " of " +
                     std::to_string(size) + " bytes requested while a buffer of " +
                     std::to_string(m_granted) + " bytes is outstanding");
    return nullptr;
  }
  // A buffer whose write failed is dropped by the next allocation.
  m_state = BufferState::None;
  if (qx::knob::countedRefuses(command ? "archive.cmdAlloc" : "archive.alloc")) {
    m_lastError = FXErrorUtil::ErrorInt(QX_CODE_LOCATION, qx::kArchiveRefused, "allocation of a %s of %u bytes refused",
                                        command ? "command buffer" : "buffer", size);
    return nullptr;
  }
  unsigned grant = size;
  long long floor = qx::knob::number("archive.grantMin", -1);
  if (floor > 0 && static_cast<unsigned long long>(floor) > grant)
    grant = static_cast<unsigned>(std::min<unsigned long long>(floor, 0xFFFFFFFFu));
  long long cap = qx::knob::number("archive.grant", -1);
  if (cap >= 0 && static_cast<unsigned long long>(cap) < grant) grant = static_cast<unsigned>(cap);
  // At least one byte, so a zero-length buffer still has an address. The
  // storage is reused from buffer to buffer; its contents are the caller's.
  if (m_buffer.size() < grant || m_buffer.empty()) m_buffer.resize(grant ? grant : 1);
  m_granted = grant;
  m_state = BufferState::Outstanding;
  if (granted) *granted = grant;
  return m_buffer.data();
}

int CPipelayer::send(unsigned type, unsigned size, bool writable, const char* call,
                     const char* knob) {
  auto what = [&] {
    return std::string(call) + " of type " + hexType(type) + ", " + std::to_string(size) + " bytes";
  };
  if (m_state != BufferState::Outstanding) {
    violation(type, what() + ", with no buffer allocated");
    return qx::kArchiveProtocol;
  }
  if (!writable) {
    violation(type, what() + ", with no open archive file");
    m_state = BufferState::Failed;
    return qx::kArchiveProtocol;
  }
  if (size > m_granted) {
    violation(type, what() + ", larger than the " + std::to_string(m_granted) + " bytes granted");
    m_state = BufferState::Failed;
    return qx::kArchiveProtocol;
  }
  if (qx::knob::countedRefuses(knob)) {
    m_state = BufferState::Failed;
    m_lastError = FXErrorUtil::ErrorInt(QX_CODE_LOCATION, qx::kArchiveRefused, "%s refused", what().c_str());
    return qx::kArchiveRefused;
  }
  const int rc = writeRecord(m_path, qx::QX_FRAME_BUFFER, type, m_buffer.data(), size);
  if (rc != 0) {
    m_state = BufferState::Failed;
    m_lastError = FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, -rc, "%s could not be written to %s", what().c_str(),
                                          m_path.c_str());
    return qx::kArchiveIo;
  }
  m_state = BufferState::None;
  return 0;
}

// An item's records (from its signature or header on), its end record
// included, wait in the process, so the items of many small files go to the
// file in one write. A record outside an item goes at once and takes them
// with it, and so do a restart context, a commit, a close and a reader of
// the file in this process. The items that have ended go before anything
// the process tells another (qx::writeAll), and once they are a second old,
// whatever the next item does (qx::FrameAppender::hold).
int CPipelayer::writeRecord(const std::string& path, uint32_t kind, uint32_t type, const void* payload, size_t length) {
  const bool opensItem = kind == qx::QX_FRAME_BUFFER ? type == qx::kItemHeader
                                                      : kind == qx::QX_FRAME_CONTROL && type == qx::QX_CTL_SIGNATURE;
  const bool itemRecord = kind == qx::QX_FRAME_BUFFER ||
                          (kind == qx::QX_FRAME_CONTROL &&
                           (type == qx::QX_CTL_SIGNATURE || type == qx::QX_CTL_SINGLE_INSTANCE));
  const bool endsItem = kind == qx::QX_FRAME_BUFFER && (type == qx::kItemEnd || type == qx::kItemEndFailed);
  if (opensItem) m_itemOpen = true;
  const bool waits = itemRecord && (m_itemOpen || endsItem);
  if (endsItem) m_itemOpen = false;
  return waits ? m_out.hold(path, kind, type, payload, length, endsItem)
               : m_out.append(path, kind, type, payload, length);
}

int CPipelayer::release(const char* call) {
  if (m_state == BufferState::None) {
    violation(0, std::string(call) + " with nothing allocated");
    return qx::kArchiveProtocol;
  }
  m_state = BufferState::None;
  return 0;
}

void CPipelayer::violation(uint32_t type, const std::string& text) {
  m_lastError = FXErrorUtil::ErrorInt(QX_CODE_LOCATION, qx::kArchiveProtocol, "%s", text.c_str());
  m_out.append(m_path, qx::QX_FRAME_VIOLATION, type, text.data(), text.size());
}
