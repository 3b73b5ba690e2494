// A server's files are read only as far as what is wanted of them: a lock
// file's first line from its start, a label or configuration file whole up
// to its bound and refused, naming why, past it. Another account's sparse
// gigabyte costs it nothing to make and costs the reader no more than the
// bound.

#include "pgaccess/server_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kit.h"

namespace {

TEST(ServerFile, ReadsAServersFileOnlyAsFarAsItsBound) {
  qxtest::TempDir t;
  const std::string lock = t.file(".s.PGSQL.5999.lock");
  qxtest::writeText(lock, "4242\n/srv/data\n");
  ASSERT_EQ(0, truncate(lock.c_str(), 1LL << 30));  // sparse: a gigabyte of nothing after the lines

  std::string text, why;
  ASSERT_TRUE(readServerFileStart(lock, text, kServerLineMost));
  EXPECT_EQ(kServerLineMost, text.size());
  EXPECT_EQ(0u, text.find("4242\n/srv/data\n"));

  text = "kept";
  EXPECT_FALSE(readServerFile(lock, text, kServerConfigMost, &why));
  EXPECT_EQ("kept", text);
  EXPECT_EQ("holds more than 1048576 bytes", why);

  const std::string conf = t.file("postgresql.conf");
  const std::string lines = "port = 5999\n";
  qxtest::writeText(conf, lines);
  EXPECT_TRUE(readServerFile(conf, text));
  EXPECT_EQ(lines, text);
  // Exactly at the bound is read; one byte more is not.
  EXPECT_TRUE(readServerFile(conf, text, lines.size()));
  EXPECT_FALSE(readServerFile(conf, text, lines.size() - 1, &why));
  EXPECT_EQ("holds more than 11 bytes", why);
}

}  // namespace
