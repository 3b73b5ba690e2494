#pragma once
// qx::ReadStream: the file stream that only reads, the one file stream of
// the engine, the platform and their programs (the build refuses
// std::ifstream, std::fstream and the file buffers there:
// include/banned_calls.h, cmake/check_imports.sh).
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
//
// It is a std::istream for everything else (lines, positions, state), and
// the same type with the same layout in every source that includes this
// header, whatever the flags it is compiled with.

#include <fstream>
#include <string>

namespace qx {

namespace detail {
// Called only where a mode that writes is known when compiling.
__attribute__((__error__("opens a file stream with a mode that writes: it changes files around the platform; "
                         "use fopen_utf or qx::replaceFile (qx/files.h, qx/platform.h)"))) void
fileStreamWrites();
}  // namespace detail

class ReadStream : public std::basic_ifstream<char> {
 public:
  ReadStream() = default;
  explicit ReadStream(const char* path, std::ios_base::openmode mode = std::ios_base::in) { open(path, mode); }
  explicit ReadStream(const std::string& path, std::ios_base::openmode mode = std::ios_base::in) {
    open(path.c_str(), mode);
  }
  ~ReadStream();
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;

  __attribute__((__always_inline__)) void open(const char* path, std::ios_base::openmode mode = std::ios_base::in) {
    if (__builtin_constant_p(static_cast<int>(mode)) && (static_cast<int>(mode) & kWrites) != 0)
      detail::fileStreamWrites();
    openToRead(path, mode);
  }
  void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::in) { open(path.c_str(), mode); }

  std::basic_streambuf<char>* rdbuf() const { return std::basic_ios<char>::rdbuf(); }
  bool is_open() const;
  void close();

 private:
  static constexpr int kWrites = static_cast<int>(std::ios_base::out | std::ios_base::app | std::ios_base::trunc);
  // Opens `path` as std::ifstream::open does when `mode` writes nothing,
  // else fails (failbit, errno EPERM) with the file untouched.
  void openToRead(const char* path, std::ios_base::openmode mode);
  // The buffer over the descriptor the store's door opened; null for a
  // path outside the store.
  std::basic_streambuf<char>* m_door = nullptr;
};

}  // namespace qx
