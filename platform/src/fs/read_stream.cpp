#include "qx/read_stream.h"

#include <cerrno>

namespace std {

void qx_reading_ifstream::openToRead(const char* path, ios_base::openmode mode) {
  if ((static_cast<int>(mode) & kWrites) != 0) {
    setstate(ios_base::failbit);
    errno = EPERM;
    return;
  }
  basic_ifstream<char>::open(path, mode);
}

}  // namespace std
