// QuellonDb: operations kept on the class beside the dump path: the
// subclient directory lookup, closing a pipe by descriptor, creating and
// closing an archive file, and sending an optional header or a block of
// data on its own.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QuellonDb.h"
#include "qx/files.h"
#include "qx/jobmgr.h"

// Fills m_files through GetSubclientDirAndFiles and turns its code into 1 for success and 0 for
// failure, the reverse of the 0-for-success methods around it. Just -1 counts as failure; another
// non-zero code still gives 1.
int QuellonDb::getJobDirectory(unsigned long hivemarkId, unsigned long appId, int backupType) {
  if (GetSubclientDirAndFiles(hivemarkId, appId, &m_files, backupType, nullptr) == -1) {
    m_event.Error("QuellonDb::getJobDirectory", "[%lld] failed to GetSubclientDirAndFiles",
                  static_cast<long long>(EvDebug::getJobId()));
    return 0;
  }
  return 1;
}

// The descriptor is closed before the name is removed, and a failed close returns 1 at once,
// leaving the name in place. With m_fifoFd still at its initial -1, close fails and nothing is
// unlinked.
int QuellonDb::closeFifo() {
  static const char* const tag = "QuellonDb::closeFifo";
  if (close(m_fifoFd) != 0) {
    m_event.Error(tag, "close failed");
    return 1;
  }
  m_event.Debug(tag, "fifoName [%s]", m_fifoName.c_str());
  CWuError removed = FXFile::RemoveFile(m_fifoName);
  if (removed.IsError()) {
    m_event.Error(tag, "unlink failed errno = %d", removed.GetErrorCode());
    return 1;
  }
  return 0;
}

int QuellonDb::createArchieve() {
  static const char* const tag = "QuellonDb::createArchieve";
  m_event.Debug(tag, "Calling QXArchive::create()...");
  CreateArgs_t args;
  args.name = "Not named";
  args.createOption = 1;
  args.flags = 1;
  CreateRet_t ret;
  // A missing archive client takes the same path as a failed create: rc becomes -1, and the log
  // line below picks its text without touching the null pointer.
  const int rc = mArchive ? mArchive->create(&args, &ret) : -1;
  if (rc != 0) {
    m_event.Error(tag, "QXArchive::create() failed-%d: %s", rc,
                  mArchive ? mArchive->GetLastError().AsString().c_str() : "no archive client");
    return -1;
  }
  return 0;
}

int QuellonDb::closeArchieve() {
  static const char* const tag = "QuellonDb::closeArchieve";
  m_event.Debug(tag, "Closing archive file ...");
  const int rc = mArchive ? mArchive->closeAfile() : -1;
  if (rc != 0) {
    m_event.Error(tag, "QXArchive.closeAfile() failed - %d", rc);
    return 1;
  }
  return 0;
}

bool QuellonDb::sendOptHdr(const char* text) {
  static const char* const tag = "QuellonDb::sendOptHdr";
  // The terminating zero is sent too, so "abc" goes out as 4 bytes. The text must not be null,
  // since strlen reads it unchecked.
  const size_t length = strlen(text) + 1;
  m_event.Debug(tag, "allocate Buffer");
  unsigned granted = 0;
  char* buffer = allocate(static_cast<unsigned>(length), &granted, 0);
  // The header has to fit in one buffer, so a short grant is given back and refused rather than
  // split as sendToServer would do.
  if (!buffer || granted < length) {
    if (buffer) FreeBuffer();
    m_event.Error(tag, "allocate Buffer failed en");
    return false;
  }
  memcpy(buffer, text, length);
  const int rc = WriteBuffer(PL_FS_OPT_HDR, static_cast<unsigned>(length));
  if (rc != 0) {
    m_event.Error(tag, "Error - failed to write PL_FS_OPT_HDR buffer retCode=%d", rc);
    FreeBuffer();
    return false;
  }
  return true;
}

// Returns 0 once all bytes are written, 1 when the quit flag stops it and 2 on a buffer or write
// failure. Blocks already written are not taken back in either case. A length of zero or less
// sends nothing and returns 0.
int QuellonDb::sendToServer(const char* data, int length) {
  static const char* const tag = "QuellonDb::sendToServer";
  const int kChunk = 60000;
  m_event.Debug(tag, "Send %d bytes to server", length);
  while (length > 0) {
    if (mJobCtrlClient && mJobCtrlClient->checkQuitFlag()) {
      m_event.Error(tag, "jobControl QuitFlag is ON - quitting backup");
      return 1;
    }
    unsigned granted = 0;
    char* buffer = allocate(static_cast<unsigned>(std::min(length, kChunk)), &granted, 0);
    if (!buffer || granted == 0) {
      if (buffer) FreeBuffer();
      m_event.Error(tag, "unable to allocate buffer");
      return 2;
    }
    // The grant may be smaller or larger than the request, so the copy is capped by both it and
    // the bytes left. With full grants of 60000, a length of 150000 goes as 60000, 60000 and
    // 30000; a grant of 40000 just adds rounds.
    const unsigned part = std::min(granted, static_cast<unsigned>(length));
    memcpy(buffer, data, part);
    const int rc = WriteBuffer(PL_DATA, part);
    if (rc != 0) {
      m_event.Error(tag, "Error - failed to write PL_DATA buffer retCode=%d", rc);
      FreeBuffer();
      return 2;
    }
    data += part;
    length -= static_cast<int>(part);
  }
  return 0;
}
