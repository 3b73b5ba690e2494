// The file stream of the engine and the platform (qx::ReadStream) reads
// with every mode that writes nothing, and with any mode that writes fails
// its open and leaves the file, or its absence, as it was.

#include "qx/read_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <type_traits>

#include "kit.h"

// Its buffer has no open of its own to reach around the check.
static_assert(std::is_same<decltype(std::declval<qx::ReadStream&>().rdbuf()),
                           std::basic_streambuf<char>*>::value,
              "the stream hands out its file buffer");
// It is a type of its own, named by its name: no macro turns the standard
// library's stream into it in a source that includes the header.
namespace standard = std;
static_assert(std::is_same<standard::ifstream, std::basic_ifstream<char>>::value &&
                  !std::is_same<standard::ifstream, qx::ReadStream>::value,
              "the standard file stream is renamed");

TEST(ReadStream, ReadsWithModesThatWriteNothingAndRefusesEveryOtherLeavingTheFileAsItWas) {
  qxtest::TempDir work;
  const std::string file = work.file("kept"), missing = work.file("missing");
  qxtest::writeText(file, "first line\nsecond\n");
  ASSERT_EQ(0, chmod(file.c_str(), 0444));
  const struct {
    int mode;  // read at run time, as a mode a compiler cannot see
    bool reads;
  } cases[] = {
      {std::ios::in, true},
      {std::ios::in | std::ios::binary, true},
      {std::ios::binary, true},
      {std::ios::in | std::ios::ate, true},
      {std::ios::out, false},
      {std::ios::in | std::ios::out, false},
      {std::ios::in | std::ios::out | std::ios::trunc, false},
      {std::ios::out | std::ios::trunc | std::ios::binary, false},
      {std::ios::app, false},
      {std::ios::in | std::ios::app, false},
      {std::ios::trunc, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    const volatile int asked = c.mode;
    const std::ios::openmode mode = static_cast<std::ios::openmode>(asked);
    for (const std::string& path : {file, missing}) {
      SCOPED_TRACE(path);
      errno = 0;
      qx::ReadStream in(path, mode);
      const int error = errno;
      std::string line;
      if (c.reads && path == file) {
        EXPECT_TRUE(in.is_open());
        if (!(c.mode & std::ios::ate)) {
          EXPECT_TRUE(std::getline(in, line));
          EXPECT_EQ("first line", line);
        }
      } else {
        EXPECT_FALSE(in.is_open());
        EXPECT_TRUE(in.fail());
        if (!c.reads) {
          EXPECT_EQ(EPERM, error);
        }
      }
      qx::ReadStream later;
      later.open(path, mode);
      EXPECT_EQ(c.reads && path == file, later.is_open());
    }
    EXPECT_EQ("first line\nsecond\n", qxtest::readText(file));
    EXPECT_NE(0, access(missing.c_str(), F_OK)) << "made by the open";
  }
}
