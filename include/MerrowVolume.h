#pragma once
// Block-level volume items: a per-file backup object that streams a volume
// image as synthetic items. The host builds the object on a pipelayer and
// drives it itself: it formats each item's header, sends it, sends the
// volume's extents as data and ends the item; it publishes the volume's two
// hidden views (a volume view and an extent view) under the view root. The
// per-item backup loop never calls these operations, and the object keeps
// no volume state between calls.
//
// Failures are answered with false and logged; nothing is retried and
// nothing already sent is taken back. Every sending operation answers false
// on an object built without a pipelayer (except a header handed to an
// indexing connection, which needs none).

#include <cstdint>
#include <map>
#include <string>

#include "KXFileHeader.h"
#include "MerrowFile.h"

class IndexingConnection;

// The hidden directory directly below "/" under which block-level volumes
// publish their views and archived database tables theirs, and the two
// view directories of a volume below it.
constexpr const char kViewRoot[] = "{20d03aa2-7726-42d8-8381-fdda7a8a1c47}";
constexpr const char kVolumeViewDir[] = "VOLUMEVIEW";
constexpr const char kExtentViewDir[] = "EXTENTVIEW";

class MerrowVolume : public MerrowFile {
 public:
  // Longest item name a header holds: h_filename keeps 1024 characters here.
  static constexpr size_t kMaxNameLength = 1023;
  // Extents go out in whole multiples of this many bytes; only the last
  // buffer of an extent may be shorter.
  static constexpr unsigned kExtentUnit = 4096;

  // No transport: every sending operation answers false.
  MerrowVolume();
  // On a pipelayer (not owned); see MerrowFile(CPipelayer*, QxEvent*, bool).
  MerrowVolume(CPipelayer* pipelayer, QxEvent* event, bool flag);
  ~MerrowVolume() override;

  // Fills `header` in host byte order after zeroing it: version 3, magic
  // 0x50C0, h_namelen = strlen(name) (without the NUL), h_datasize =
  // dataSize, separator '/', h_flags 3, h_os_id the client's operating-
  // system id; a regular file (mode 0x8000), or with `mountPoint` a
  // directory (0x4000) with h_filesize = size and the mount-path flag
  // 0x100000000000. False (header untouched) when header or name is null or
  // the name is longer than kMaxNameLength.
  bool FormatFileHeader(const char* name, uint64_t dataSize, uint64_t size, bool mountPoint,
                        KXFileHeader* header);
  // Sends a header made by FormatFileHeader. With a connection the header
  // goes, in host byte order, to IndexingConnection::sendFileInfo and
  // nothing enters the pipeline; true when the connection took it. Without
  // one it goes as a PL_FS_HDR buffer in network order, 133 + h_namelen
  // bytes long. False when the header is null, its h_namelen passes the
  // name field, no pipelayer or no (large enough) buffer is had, or the
  // write fails.
  bool SendFileHeader(KXFileHeader* header, IndexingConnection* connection);
  // Sends an empty end record: PL_FS_EOF for status 1, PL_FS_EOF_FAILED
  // for any other value. True when sent.
  bool SendEOF(int status);
  // Sends `length` bytes as PL_DATA buffers, each requested at kExtentUnit
  // bytes and filled as far as the grant allows in kExtentUnit steps.
  // `count` names the extent in log lines only. True when all were sent
  // (at once for length 0); false when a buffer is refused, granted below
  // kExtentUnit, or a write fails (bytes already sent stay sent).
  bool SendExtent(const char* data, uint32_t length, uint64_t count);
  // Publishes the view directories and the item in both views, six headers
  // without end records: "/", the view root, its VOLUMEVIEW and EXTENTVIEW
  // directories (hidden in browse, not countable), then the view root's
  // EXTENTVIEW and VOLUMEVIEW paths followed directly by `name` as mount-
  // point directories of the volume's data size and size. True after the
  // sixth; the first failure answers false with the headers before it sent.
  bool SendAlternativeView(const std::string& name, uint64_t dataSize, uint64_t size,
                           IndexingConnection* connection);
  // Returns 0 and leaves the map unchanged.
  int PopulateDeviceMap(const std::string& name, std::map<std::string, uint64_t>& devices);

 private:
  // A buffer of at least `size` bytes (granted size in *granted), timed
  // under `label`; null, logged, when none is granted.
  char* allocateTimed(const char* label, unsigned size, unsigned* granted);
  // Writes the current buffer as `type` with `size` bytes, timed under
  // `label`; a buffer not sent is given back. The write's result.
  int writeTimed(const char* label, uint32_t type, uint32_t size);
};
