// The worker's stream status message: header and the whole payload the
// parent reads after it.

#include <cstring>

#include "ChildMsg.h"
#include "qx/files.h"

bool isStatusWithHoleTotals(uint64_t appType) {
  switch (appType) {
    case 17: case 18: case 19: case 20: case 21: case 29: case 36: case 40: case 48: case 63: case 64:
    case 74: case 134:
      return true;
    default:
      return false;
  }
}

long sendStreamStatus(int fd, int32_t type, uint64_t appType, const StreamTotals_t& totals, uint64_t holeSize,
                      uint64_t extentFiles) {
  // Header, totals and the optional hole totals go out as one record, so a
  // parent never finds a header without the payload it reads after it.
  unsigned char message[sizeof(ChildMsg_t) + sizeof(StreamTotals_t) + 2 * sizeof(uint64_t)];
  ChildMsg_t header = {type, 0};
  size_t length = 0;
  memcpy(message + length, &header, sizeof header);
  length += sizeof header;
  memcpy(message + length, &totals, sizeof totals);
  length += sizeof totals;
  if (isStatusWithHoleTotals(appType)) {
    memcpy(message + length, &holeSize, sizeof holeSize);
    length += sizeof holeSize;
    memcpy(message + length, &extentFiles, sizeof extentFiles);
    length += sizeof extentFiles;
  }
  return writeAll(fd, message, length, QX_TRANSFER_WAIT);
}
