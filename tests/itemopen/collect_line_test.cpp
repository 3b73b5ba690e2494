// Collect lines: readers, SILO batches and the line syntax.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CollectLine.h"
#include "ItemPath.h"
#include "kit.h"
#include "qx/fsread.h"
#include "qx/read_stream.h"

namespace {

// One row of the syntax table: a line with its options, and the result expected from decoding it.
// For a row with a non-zero rc, the fields after rc are placeholders and are not compared.
struct LineCase {
  const char* name;
  // A std::string and not a C string, so that the "raw NUL" row can carry its NUL with an explicit
  // length of 5.
  std::string line;
  CollectLineOptions options;
  int rc;
  CollectLineForm form;
  const char* entry;
  int kind;
  const char* tag;
};

// The defaults describe an ordinary job: every mode off, application type 0 and offset -1.
// Arguments are positional, so opts(false, false, 128, 0) sets only the application type to 128
// and the offset to 0.
CollectLineOptions opts(bool subStore = false, bool dbLog = false, unsigned long appType = 0,
                        int64_t offset = -1, bool view = false) {
  CollectLineOptions o;
  o.subStoreMode = subStore;
  o.dbLogBackupSweep = dbLog;
  o.appType = appType;
  o.collectOffset = offset;
  o.inApplicationView = view;
  return o;
}

}  // namespace

TEST(CollectLineSyntax, LinesDecodeIntoItemPathsAndKinds) {
  const LineCase cases[] = {
      {"plain", "/home/u/f", opts(), 0, kLineItem, "/home/u/f", 0, ""},
      {"directory", "/home/u/d//", opts(), 0, kLineItem, "/home/u/d", 0, ""},
      {"escapes", "/a%20b%2fc%41", opts(), 0, kLineItem, "/a b/cA", 0, ""},
      {"escaped slash first", "%2Fetc%2Fhosts", opts(), 0, kLineItem, "/etc/hosts", 0, ""},
      {"escape not rescanned", "/x%2525", opts(), 0, kLineItem, "/x%25", 0, ""},
      {"broken escapes stay", "/x%G1%4", opts(), 0, kLineItem, "/x%G1%4", 0, ""},
      {"???", "??" "?/a", opts(), 0, kLineItem, "/a", kEntryPlain, ""},
      {"deleted file", "??d/a/f", opts(), 0, kLineItem, "/a/f", kEntryDeletedFile, ""},
      {"deleted dir", "??D/a/d", opts(), 0, kLineItem, "/a/d", kEntryDeletedDir, ""},
      {"marked", "??R/a", opts(), 0, kLineItem, "/a", kEntryMarked, ""},
      {"copy only", "?b?/a", opts(), 0, kLineItem, "/a", kEntryBackupCopyOnly, ""},
      {"snap only", "?s?/a", opts(), 0, kLineItem, "/a", kEntrySnapOnly, ""},
      {"pseudo", "?f?/a", opts(), 0, kLineItem, "/a", kEntryPseudo, ""},
      {"pseudo root", "?f?", opts(), 0, kLineItem, "/", kEntryPseudo, ""},
      {"mount point", "?F?/mnt", opts(), 0, kLineItem, "/mnt", kEntryPseudoMountPoint, ""},
      {"empty is root", "", opts(), 0, kLineItem, "/", 0, ""},
      {"appledouble", "-/a/f", opts(), 0, kLineItem, "/a/f", 0, ""},
      {"ad hoc", "??OD/a", opts(), 0, kLineItem, "/a", 0, ""},
      {"migration", "??MA/a", opts(), 0, kLineItem, "/a", 0, ""},
      {"cache db", "??CD/x", opts(), 0, kLineItem, "/%CACHEDB%", kEntryPseudo, ""},
      {"hard link", "#12 34 56 78 /a/f", opts(), 0, kLineHardLink, "#12 34 56 78 /a/f", 0, ""},
      {"job results", "%SCFILES%/jr/f", opts(), 0, kLineItem, "/jr/f", 0, "%SCFILES%"},
      {"sf results", "%SFJOBRESULTSFILE%/jr/g", opts(), 0, kLineItem, "/jr/g", 0,
       "%SFJOBRESULTSFILE%"},
      {"gpdb", "%GPDB%/db/t:x:9", opts(), 0, kLineApplicationTag, "/db/t:x:9", 0, "%GPDB%"},
      {"table view", "%TblView%/sf/Account", opts(), 0, kLineApplicationTag, "/sf/Account", 0,
       "%TblView%"},
      {"table view file", "%TblViewFile%/sf/f:n", opts(), 0, kLineApplicationTag, "/sf/f:n", 0,
       "%TblViewFile%"},
      {"hbase incr", "%??HBASESNAPINCR%/h:a~b", opts(), 0, kLineApplicationTag, "/h:a~b", 0,
       "%??HBASESNAPINCR%"},
      {"sub-store", "/a/f|7", opts(true), 0, kLineItem, "/a/f", 0, ""},
      {"db log", "%DBLOGBKPMETADATAFILE%m", opts(false, true), 0, kLineDBLogMetadata,
       "%DBLOGBKPMETADATAFILE%m", 0, ""},
      {"storage area", "?SA1", opts(false, false, 128, 0), 0, kLineStorageAreaName, "SA1", 0, ""},
      {"view member", "Contact", opts(false, false, 0, -1, true), 0, kLineViewMember, "Contact",
       0, ""},
      {"sf deleted", "??d%TblView%/sf/x", opts(false, false, 134), 0, kLineApplicationTag,
       "/sf/x", kEntryDeletedFile, "%TblView%"},
      // Malformed lines: refused, never resolved or cut short.
      {"relative", "home/u/f", opts(), -1, kLineItem, "", 0, ""},
      {"unknown prefix", "??x/a", opts(), -1, kLineItem, "", 0, ""},
      {"two characters", "?b", opts(), -1, kLineItem, "", 0, ""},
      {"escaped NUL", "/a%00/etc/passwd", opts(), -1, kLineItem, "", 0, ""},
      {"raw NUL", std::string("/a\0/b", 5), opts(), -1, kLineItem, "", 0, ""},
      {"sub-store off", "/a/f|7", opts(), 0, kLineItem, "/a/f|7", 0, ""},
      // Only "|" and a decimal number ending the line is a sub-store suffix.
      {"bar inside the path", "/x/a|b/c", opts(true), 0, kLineItem, "/x/a|b/c", 0, ""},
      {"bar ending the line", "/x/a|", opts(true), 0, kLineItem, "/x/a|", 0, ""},
      {"bar and text", "/x/a|7b", opts(true), 0, kLineItem, "/x/a|7b", 0, ""},
      {"bar and a sign", "/x/a|-7", opts(true), 0, kLineItem, "/x/a|-7", 0, ""},
      {"number too large for an id", "/x/a|99999999999", opts(true), 0, kLineItem, "/x/a|99999999999", 0, ""},
      {"last bar counts", "/x/a|b|12", opts(true), 0, kLineItem, "/x/a|b", 0, ""},
      {"db log off", "%DBLOGBKPMETADATAFILE%m", opts(), -1, kLineItem, "", 0, ""},
      {"storage area later", "?SA1", opts(false, false, 128, 40), -1, kLineItem, "", 0, ""},
      {"sf unknown tag", "??d/sf/x", opts(false, false, 134), -1, kLineItem, "", 0, ""},
  };
  for (const LineCase& c : cases) {
    // Fresh for each row, so that a path, kind or error text from the line before can't satisfy
    // the checks.
    DecodedCollectLine out;
    std::string error;
    int rc = DecodeCollectLine(c.line, c.options, out, error);
    EXPECT_EQ(c.rc, rc) << c.name << ": " << error;
    if (rc != 0) {
      // The error names the line as a collect line the job could not take.
      EXPECT_NE(std::string::npos, error.find("collect")) << c.name << ": " << error;
      continue;
    }
    // Success must leave the error text untouched, which lets a caller print it only for refused
    // lines.
    EXPECT_TRUE(error.empty()) << c.name;
    EXPECT_EQ(c.form, out.form) << c.name;
    EXPECT_EQ(c.entry, out.entry) << c.name;
    EXPECT_EQ(c.kind, out.kind) << c.name;
    EXPECT_EQ(c.tag, out.tag) << c.name;
  }
}

// Covers the results that the table above has no columns for: the flags, the sub-store number and
// the file type bits.
TEST(CollectLineSyntax, FlagsOfPrefixesAndSuffixes) {
  DecodedCollectLine out;
  std::string error;
  ASSERT_EQ(0, DecodeCollectLine("/a/d/", opts(), out, error));
  EXPECT_TRUE(out.trailingSlash);
  ASSERT_EQ(0, DecodeCollectLine("-??OD/a", opts(), out, error));
  EXPECT_TRUE(out.dashLine && out.adHoc);
  ASSERT_EQ(0, DecodeCollectLine("??MA/a", opts(), out, error));
  EXPECT_TRUE(out.migrationAssistant);
  // The prefix is enough by itself; no path has to follow it.
  ASSERT_EQ(0, DecodeCollectLine("??CD", opts(), out, error));
  EXPECT_TRUE(out.cacheDB);
  ASSERT_EQ(0, DecodeCollectLine("/a/f|12", opts(true), out, error));
  EXPECT_TRUE(out.hasSubStore);
  // The digits after the last bar become the number, and the bar leaves the entry with them.
  EXPECT_EQ(12, out.subStoreId);
  ASSERT_EQ(0, DecodeCollectLine("??d/a", opts(), out, error));
  EXPECT_EQ(static_cast<mode_t>(S_IFREG), out.modeBits);
  ASSERT_EQ(0, DecodeCollectLine("??R/a", opts(), out, error));
  EXPECT_EQ(static_cast<mode_t>(S_IFDIR), out.modeBits);
}

TEST(CollectLineSyntax, ClassifyKeepsUnknownAndShortEntries) {
  struct Case {
    const char* entry;
    int kind;
    const char* rest;
  } cases[] = {{"??dX", kEntryDeletedFile, "X"}, {"??x/a", kEntryPlain, "??x/a"},
               {"?b", kEntryPlain, "?b"},        {"?q?/a", kEntryPlain, "?q?/a"},
               {"/??d", kEntryPlain, "/??d"}};
  for (const Case& c : cases) {
    std::string entry = c.entry;
    mode_t mode = 0;
    EXPECT_EQ(c.kind, ClassifyCollectEntry(entry, mode)) << c.entry;
    EXPECT_EQ(c.rest, entry) << c.entry;
  }
}

// Decoding happens within the caller's buffer, as the result is never longer than the input. "%41"
// becomes "A" and "%2F" becomes "/", while "%zz" isn't hexadecimal and stays.
TEST(CollectLineSyntax, BufferDecodingRefusesNulAndLeavesTheTextAlone) {
  char ok[] = "/a%41%2F%zz";
  EXPECT_TRUE(decodeEscapeChars(ok));
  EXPECT_STREQ("/aA/%zz", ok);
  char nul[] = "/a%00/b";
  EXPECT_FALSE(decodeEscapeChars(nul));
  // The text must be whole after a refusal; a NUL written at the escape would have cut the path
  // down to "/a".
  EXPECT_STREQ("/a%00/b", nul);
}

TEST(CollectLineRead, StreamSkipsEmptyLinesAndStripsTheRawDevicePrefix) {
  std::istringstream in("/a\n\n///device//dev/sdb\n/b\r\n");
  std::string line;
  // Starts at a value that is neither 0 nor 1, so the check for 0 below proves that the reader
  // sets it.
  int32_t raw = 5;
  ASSERT_EQ(1, ReadCollectLine(in, line, raw));
  EXPECT_EQ("/a", line);
  EXPECT_EQ(0, raw);
  // The empty line is passed over in the same call, and removing "///device//" from the next one
  // leaves "/dev/sdb" with the raw flag set.
  ASSERT_EQ(1, ReadCollectLine(in, line, raw));
  EXPECT_EQ("/dev/sdb", line);
  EXPECT_EQ(1, raw);
  ASSERT_EQ(1, ReadCollectLine(in, line, raw));
  EXPECT_EQ("/b\r", line);  // a carriage return stays part of the line
  // This reader clears the flag on an ordinary line, unlike the CCollectFileReader form tested
  // further down.
  EXPECT_EQ(0, raw);
  EXPECT_EQ(0, ReadCollectLine(in, line, raw));
}

TEST(CollectLineRead, FileReturnsEmptyLinesAndRefusesLinesLongerThanTheBuffer) {
  qxtest::TempDir dir;
  // With its slash it has 41 characters, too many for the 32-byte buffer below.
  std::string longName = "/" + std::string(40, 'x');
  {
    std::ofstream out(dir.file("c"));
    out << "/a\n\n" << longName << "\n///device//dev/sdc\n" << std::string(31, 'y') << "\n/z";
  }
  FILE* file = fopen(dir.file("c").c_str(), "r");
  ASSERT_NE(nullptr, file);
  // Holds 31 characters and the terminating NUL, so the line of 31 'y' characters is the longest
  // that fits.
  char buffer[32];
  int32_t raw = 0;
  struct Step {
    int rc;
    // Null marks the end-of-file step, where the buffer's content isn't compared.
    const char* text;
    int raw;
  } steps[] = {{1, "/a", 0},  {1, "", 0},  // the long line is refused whole: the next one comes
               {1, "/dev/sdc", 1}, {1, "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", 0},  // exactly fills the buffer
               {1, "/z", 0},  {0, nullptr, 0}};
  // The file has six lines but only five are returned, the overlong one being dropped without a
  // step of its own. The line after it must start cleanly, with no leftover 'x' characters before
  // "/dev/sdc".
  for (const Step& s : steps) {
    ASSERT_EQ(s.rc, ReadCollectLine(file, buffer, sizeof buffer, raw));
    if (s.text != nullptr) {
      EXPECT_STREQ(s.text, buffer);
    }
    EXPECT_EQ(s.raw, raw);
  }
  fclose(file);
}

// A hostile line between two good ones, through every reader: whatever a
// reader hands on is decoded as the item opener decodes it, and only the two
// good items may come out. A line with a NUL is refused whole, by the reader
// or by the decoder; neither its start nor the text after the NUL names an
// item.
TEST(CollectLineRead, HostileLinesNeverComeBackCutShort) {
  // Built by count, because a string made from the literal "\0" would be empty and the cases would
  // contain no NUL.
  const std::string nul(1, '\0');
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"NUL inside", "/a/b" + nul + "c"},
      {"NUL first", nul + "/etc/shadow"},
      {"NUL past the buffer of the C-file reader", "/" + std::string(40, 'x') + nul + "/etc/shadow"},
      {"NUL before what fills the buffer", "/a" + nul + std::string(40, 'x') + "/etc/shadow"},
      {"NUL in an escaped form and raw", "/a%00" + nul + "/etc/shadow"},
  };
  // The values index readerNames and bound the loop below, so both lists must keep the same order.
  enum Reader { kStream, kFile, kCollectReader, kSilo };
  const char* const readerNames[] = {"stream", "C file", "collect-file reader", "SILO"};
  for (const auto& c : cases) {
    const std::string text = "/first\n" + c.line + "\n/last\n";
    for (int r = kStream; r <= kSilo; ++r) {
      qxtest::TempRoot root;
      // A SILO line begins with three marker columns; three blanks set no marker and leave the
      // same path text as the other readers see.
      root.write("c.qxf", r == kSilo ? "   /first\n   " + c.line + "\n   /last\n" : text);
      std::vector<std::string> handed;
      int32_t raw = 0;
      std::string line;
      if (r == kStream) {
        std::istringstream in(text);
        while (ReadCollectLine(in, line, raw) == 1) handed.push_back(line);
      } else if (r == kFile) {
        FILE* file = fopen(root.file("c.qxf").c_str(), "r");
        ASSERT_NE(nullptr, file);
        // Kept at 32 bytes so that the cases with 40 filler characters overflow it, with the NUL
        // falling once before and once after the overflow.
        char buffer[32];
        while (ReadCollectLine(file, buffer, sizeof buffer, raw) == 1) handed.push_back(buffer);
        fclose(file);
      } else if (r == kCollectReader) {
        CCollectFileReader reader(root.file("c.qxf"));
        ASSERT_FALSE(reader.OpenCollectFile().IsError());
        while (ReadCollectLine(&reader, line, raw) == 1) handed.push_back(line);
      } else {
        qx::ReadStream in(root.file("c.qxf"), std::ios::binary);
        std::list<SiloPathStruct> batch;
        SiloPathStruct current, pending;
        bool stars[3];
        int64_t offset = -1;
        while (ReadSiloCollectLine(in, line, batch, current, pending, stars, offset) == 1) handed.push_back(line);
      }
      std::vector<std::string> items;
      for (const std::string& h : handed) {
        DecodedCollectLine out;
        std::string error;
        // A reader may hand on a line that contains a NUL, as long as the decoder then refuses it;
        // only what passes both steps counts as an item.
        if (DecodeCollectLine(h, opts(), out, error) == 0) items.push_back(out.entry);
      }
      // Comparing the whole list catches a shortened path as well as a good neighbour lost along
      // with the bad line.
      EXPECT_EQ((std::vector<std::string>{"/first", "/last"}), items) << c.name << ", " << readerNames[r];
    }
  }
}

TEST(CollectLineRead, ReaderSkipsEmptyLinesAndReportsReadErrors) {
  qxtest::TempRoot root;
  root.write("c.qxf", "/a\n\n///device//dev/sdd\n/b\n");
  int32_t raw = 0;
  std::string line;
  // The cast selects the overload that takes a reader pointer, which answers a null one with -22.
  EXPECT_EQ(-22, ReadCollectLine(static_cast<CCollectFileReader*>(nullptr), line, raw));

  CCollectFileReader reader(root.file("c.qxf"));
  ASSERT_FALSE(reader.OpenCollectFile().IsError());
  ASSERT_EQ(1, ReadCollectLine(&reader, line, raw));
  EXPECT_EQ("/a", line);
  ASSERT_EQ(1, ReadCollectLine(&reader, line, raw));
  EXPECT_EQ("/dev/sdd", line);
  EXPECT_EQ(1, raw);
  ASSERT_EQ(1, ReadCollectLine(&reader, line, raw));
  EXPECT_EQ("/b", line);
  EXPECT_EQ(1, raw);  // left for whoever uses it to clear
  EXPECT_EQ(0, ReadCollectLine(&reader, line, raw));

  // Makes the first GetNextLine call fail while opening still works. The failure must come back as
  // a negative value, since 0 would look like the normal end of the list.
  root.setKnobs("CCollectFileReader::GetNextLine.nth = 1\n");
  CCollectFileReader failing(root.file("c.qxf"));
  ASSERT_FALSE(failing.OpenCollectFile().IsError());
  EXPECT_LT(ReadCollectLine(&failing, line, raw), 0);
}

// The second marker column sets endOfVolume and the third volumePathLine: " * " gives only the
// former and "  *" only the latter. The path follows, then the volume path after the '?'
// separator.
TEST(SiloCollectLines, BatchesCarryPathsVolumesFlagsAndOffsets) {
  const std::vector<std::string> lines = {
      "***/a/b?/vol/V_3",     // end of volume, volume-path line
      " * /c?" "?/vol/V_3?more",  // runs of '?' are one separator; later fields ignored
      "/d/e?/vol",            // no markers: the path keeps its '/' (without it, another item)
      "   /f",                // no volume path
      "",                     // ends the batch
      "   ",                  // markers only: skipped
      "  */g?/v",
  };
  std::string text;
  std::vector<int64_t> offsets;
  for (const std::string& l : lines) {
    // Taken before the line is appended, so it is the byte offset where the line starts. The first
    // line has 16 characters and a newline, which puts the second at 17.
    offsets.push_back(static_cast<int64_t>(text.size()));
    text += l + "\n";
  }
  std::istringstream in(text);

  struct Expected {
    const char* path;
    const char* volume;
    bool endOfVolume;
    bool volumePathLine;
    int64_t offset;
  } expected[] = {
      {"/a/b", "/vol/V_3", true, true, offsets[0]}, {"/c", "/vol/V_3", true, false, offsets[1]},
      {"/d/e", "/vol", false, false, offsets[2]},   {"/f", "", false, false, offsets[3]},
      {"/g", "/v", false, true, offsets[6]},
  };
  std::list<SiloPathStruct> batch;
  SiloPathStruct current, pending;
  bool stars[3];
  int64_t offset = -1;
  std::string line;
  // Seven lines give five records. The empty line ends a batch but not the reading, so the call
  // after "/f" goes on past it and the markers-only line to "/g".
  for (const Expected& e : expected) {
    ASSERT_EQ(1, ReadSiloCollectLine(in, line, batch, current, pending, stars, offset)) << e.path;
    EXPECT_EQ(e.path, line);
    // The path is delivered twice, as the line and within the current record, and the two must
    // agree.
    EXPECT_EQ(e.path, current.path);
    EXPECT_EQ(e.volume, current.volumePath) << e.path;
    EXPECT_EQ(e.endOfVolume, current.endOfVolume) << e.path;
    EXPECT_EQ(e.volumePathLine, current.volumePathLine) << e.path;
    // The offset belongs to the record handed out by this call, even when the whole batch has been
    // read ahead of it.
    EXPECT_EQ(e.offset, offset) << e.path;
  }
  EXPECT_EQ(0, ReadSiloCollectLine(in, line, batch, current, pending, stars, offset));
}

// A record already waiting in pending is handed out before the stream's own lines, and only once:
// the second call moves on to "/x".
TEST(SiloCollectLines, PendingRecordStartsTheNextBatch) {
  std::istringstream in("   /x?/v\n");
  std::list<SiloPathStruct> batch;
  SiloPathStruct current, pending;
  pending.path = "/pending";
  bool stars[3];
  int64_t offset = -1;
  std::string line;
  ASSERT_EQ(1, ReadSiloCollectLine(in, line, batch, current, pending, stars, offset));
  EXPECT_EQ("/pending", line);
  ASSERT_EQ(1, ReadSiloCollectLine(in, line, batch, current, pending, stars, offset));
  EXPECT_EQ("/x", line);
}

TEST(SiloCollectLines, VolumePathHeaderStopsAtTheFirstFailingStep) {
  // The first three numbers are what the callbacks return, 0 meaning success. The function returns
  // 1 only when all three succeed; {0, 1, 0} stops after the header step, giving 0 and two calls.
  struct Case {
    int populate, header, eof;
    int expected;
    int calls;
  } cases[] = {{0, 0, 0, 1, 3}, {1, 0, 0, 0, 1}, {0, 1, 0, 0, 2}, {0, 0, 1, 0, 3}};
  for (const Case& c : cases) {
    struct stat st = {};
    int calls = 0;
    int rc = SendSiloVolumePathHeader(
        "/vol/V_3", st, [&] { ++calls; return c.populate; }, [&] { ++calls; return c.header; },
        [&] { ++calls; return c.eof; });
    EXPECT_EQ(c.expected, rc);
    EXPECT_EQ(c.calls, calls);
    // Octal 040700 is a directory with full rights for its owner. The caller's stat is filled in
    // whichever step fails, even when the first one does.
    EXPECT_EQ(static_cast<mode_t>(040700), st.st_mode);
    EXPECT_EQ(1u, st.st_nlink);
  }
}

// Buffer and size are passed by reference and belong together: the function replaces both when it
// has to grow, and the caller frees the last buffer with delete[].
TEST(ItemPath, NameBufferGrowsOnlyForLongerNames) {
  char* buffer = nullptr;
  int32_t size = 0;
  EXPECT_STREQ("/short", CopyIntoNameBuffer("/short", buffer, size));
  EXPECT_EQ(1024, size);
  std::string longName(2000, 'n');
  EXPECT_EQ(longName, CopyIntoNameBuffer(longName.c_str(), buffer, size));
  // The new size is the name's length plus 128, so 2000 gives 2128, whereas the first short name
  // got the minimum of 1024.
  EXPECT_EQ(2128, size);
  char* grown = buffer;
  EXPECT_STREQ("/again", CopyIntoNameBuffer("/again", buffer, size));
  // A shorter name is copied into the existing buffer, so the pointer stays the same and the size
  // doesn't shrink.
  EXPECT_EQ(grown, buffer);
  EXPECT_EQ(2128, size);
  delete[] buffer;
}

TEST(ItemPath, LongPathLimits) {
  // Builds a path of exactly total characters whose folder part has parent characters. For
  // path(959, 1023) that is 959 for the folder, one slash and a name of 63.
  auto path = [](size_t parent, size_t total) {
    std::string p = "/" + std::string(parent - 1, 'p');
    return p + "/" + std::string(total - parent - 1, 'f');
  };
  // A file counts as long when its whole path reaches 1024 characters or its folder part reaches
  // 960. A directory is measured by its own path against 960, so 959 is still short.
  struct Case {
    std::string path;
    bool directory;
    bool expected;
  } cases[] = {
      {path(959, 1023), false, false}, {path(960, 1023), false, true},
      {path(10, 1024), false, true},   {std::string(960, 'd'), true, true},
      {path(500, 959), true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, IsLongItemPath(c.path, c.directory)) << c.path.size();
}
