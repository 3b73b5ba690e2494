#pragma once
// A file stream that only reads: what a std::ifstream is in every source
// of the project.
//
// A std::ifstream takes any mode, and std::ios::out or trunc opens its
// file to write (made when missing, emptied with trunc) as an ofstream
// would. This one opens only with a mode that writes nothing: a mode with
// out, app or trunc known when compiling with optimization is refused then
// ("opens a file stream with a mode that writes"), and any such mode makes
// the open fail (failbit set, errno EPERM, the file untouched). Its buffer
// is handed out as a plain stream buffer, which has no open.
//
// A name of the store (qx/store_door.h) is opened through the store's door,
// from its held folder, never through a link, never waiting on a pipe put
// there, and read only when it is a file of the store's own; the stream
// then reads that descriptor. Any other path is opened as std::ifstream
// opens it.

#include <fstream>
#include <string>

namespace std {

// Called only where a mode that writes is known when compiling.
__attribute__((__error__("opens a file stream with a mode that writes: it changes files around the platform; "
                         "use fopen_utf or qx::replaceFile (qx/files.h, qx/platform.h)"))) void
qx_file_stream_writes();

class qx_reading_ifstream : public basic_ifstream<char> {
 public:
  qx_reading_ifstream() = default;
  explicit qx_reading_ifstream(const char* path, ios_base::openmode mode = ios_base::in) { open(path, mode); }
  explicit qx_reading_ifstream(const string& path, ios_base::openmode mode = ios_base::in) {
    open(path.c_str(), mode);
  }
  ~qx_reading_ifstream();
  qx_reading_ifstream(const qx_reading_ifstream&) = delete;
  qx_reading_ifstream& operator=(const qx_reading_ifstream&) = delete;

  __attribute__((__always_inline__)) void open(const char* path, ios_base::openmode mode = ios_base::in) {
    if (__builtin_constant_p(static_cast<int>(mode)) && (static_cast<int>(mode) & kWrites) != 0)
      qx_file_stream_writes();
    openToRead(path, mode);
  }
  void open(const string& path, ios_base::openmode mode = ios_base::in) { open(path.c_str(), mode); }

  basic_streambuf<char>* rdbuf() const { return basic_ios<char>::rdbuf(); }
  bool is_open() const;
  void close();

 private:
  static constexpr int kWrites = static_cast<int>(ios_base::out | ios_base::app | ios_base::trunc);
  // Opens `path` as std::ifstream::open does when `mode` writes nothing,
  // else fails (failbit, errno EPERM) with the file untouched.
  void openToRead(const char* path, ios_base::openmode mode);
  // The buffer over the descriptor the store's door opened; null for a
  // path outside the store.
  basic_streambuf<char>* m_door = nullptr;
};

}  // namespace std

// Every source of the project is compiled with this header first
// (CMakeLists.txt): std::ifstream names this one type in the engine, where
// every other open is refused, and in all that calls it.
#define ifstream qx_reading_ifstream
