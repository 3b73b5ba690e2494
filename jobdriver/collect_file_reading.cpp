// Opening, reading and positioning the collect file a worker is busy with,
// in stream mode (collectStream) or in reader mode (the companion's
// collect-file reader).

#include <cerrno>
#include <cstring>

#include <boost/make_shared.hpp>

#include "CollectLine.h"
#include "MerrowBase.h"
#include "qx/fsread.h"
#include "qx/log.h"

#include "MerrowFile.h"

namespace {

bool readerMode(const MerrowBase& job) {
  return job.unixCompanion != nullptr && job.unixCompanion->useCollectFileReader;
}

}  // namespace

bool MerrowBase::OpenCollectFile(const std::string& path) {
  if (readerMode(*this)) {
    unixCompanion->collectFileReader = boost::make_shared<CCollectFileReader>(path);
    unixCompanion->collectFileReader->SetHasStartCharacters(true);
    CWuError error = unixCompanion->collectFileReader->OpenCollectFile();
    if (merrowfile != nullptr) merrowfile->SetCollectFileReader(unixCompanion->collectFileReader);
    if (error.IsError()) {
      QX_LOG(-1, bkArgs.jobId, "open(%s) failed, error=%s", path.c_str(), error.AsString().c_str());
      return false;
    }
    return true;
  }
  collectStream.close();
  collectStream.clear();
  collectStream.open(path, std::ios::in | std::ios::binary);
  return collectStream.is_open();
}

int MerrowBase::GetLine(std::string& line) {
  // Lines are read through the per-file object when there is one, so that
  // its raw-device mark follows the line just read.
  int32_t rawDevice = 0;
  if (readerMode(*this)) {
    if (merrowfile != nullptr) return merrowfile->GetLine(unixCompanion->collectFileReader, line);
    return ReadCollectLine(unixCompanion->collectFileReader.get(), line, rawDevice);
  }

  line.clear();
  if (!collectStream.is_open()) return -EBADF;
  const int result = merrowfile != nullptr ? merrowfile->GetLine(collectStream, line)
                                           : ReadCollectLine(collectStream, line, rawDevice);
  if (result < 0) QX_LOG(-1, bkArgs.jobId, "read failed on collect file [%s]", currCollectFile.c_str());
  return result;
}

CWuError MerrowBase::SeekInCollectFile(int64_t offset) {
  if (readerMode(*this)) {
    if (!unixCompanion->collectFileReader)
      return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, EBADF, "seek(%s, %lld) failed", subclientInfo.collect,
                                     static_cast<long long>(offset));
    return unixCompanion->collectFileReader->MoveToPosition(offset);
  }
  // A stream left at its end by earlier reads must still be repositioned.
  collectStream.clear();
  errno = 0;
  collectStream.seekg(offset, std::ios::beg);
  if (collectStream.fail() || !collectStream.is_open())
    return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, errno != 0 ? errno : EINVAL, "seek(%s, %lld) failed",
                                   subclientInfo.collect, static_cast<long long>(offset));
  return CWuError::Success();
}

int64_t MerrowBase::GetCurrentCollectPosition() {
  if (readerMode(*this))
    return unixCompanion->collectFileReader ? unixCompanion->collectFileReader->GetCurrentPosition() : -1;
  // After a last line without a line feed the stream is at its end, where
  // tellg answers -1 (which a restart entry reads as "finished"): the
  // position is then asked with the state cleared, and the state put back.
  if (collectStream.eof() && !collectStream.bad()) {
    const std::ios::iostate state = collectStream.rdstate();
    collectStream.clear();
    const int64_t position = static_cast<int64_t>(collectStream.tellg());
    collectStream.clear(state);
    return position;
  }
  return static_cast<int64_t>(collectStream.tellg());
}
