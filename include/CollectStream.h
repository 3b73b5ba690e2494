#pragma once
// The collect file a worker reads in stream mode: an input file stream over a
// buffer of its own that keeps the file position of the bytes it holds, so
// that asking where the next line begins (every item asks) costs no system
// call. Everything else behaves as a qx::ReadStream opened for reading: lines,
// positioning, end of file, and a read error that sets badbit.
//
// Open and close through a CollectStream, not through a qx::ReadStream
// reference to it: those are not virtual (is_open() answers either way).

#include <sys/types.h>

#include <fstream>
#include <streambuf>
#include <string>
#include <vector>

#include "qx/read_stream.h"

class CollectFileBuf : public std::streambuf {
 public:
  CollectFileBuf() = default;
  CollectFileBuf(const CollectFileBuf&) = delete;
  CollectFileBuf& operator=(const CollectFileBuf&) = delete;
  ~CollectFileBuf() override { close(); }

  bool open(const std::string& path);
  bool is_open() const { return m_fd >= 0; }
  // False when nothing was open.
  bool close();

 protected:
  int_type underflow() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  // Empties the buffer so that the next read starts at `position`.
  void restartAt(off_t position);

  int m_fd = -1;
  off_t m_bufferStart = 0;  // file position of the first byte held
  std::vector<char> m_buffer;
};

class CollectStream : public qx::ReadStream {
 public:
  CollectStream();

  void open(const std::string& path, std::ios_base::openmode mode = std::ios_base::in);
  bool is_open() const { return m_buffer.is_open(); }
  void close();

 private:
  CollectFileBuf m_buffer;
};
