// Names in the job's list files: escaped so that every name is one line and
// comes back unchanged through the collect-line decoder.

#include <gtest/gtest.h>

#include <string>

#include "CollectLine.h"
#include "ItemPath.h"

TEST(ListNames, EscapedNamesStayOneLineAndDecodeBack) {
  struct Case {
    std::string name;
    std::string line;
  } cases[] = {
      {"/plain/name", "/plain/name"},
      {"/a\nb", "/a%0Ab"},
      {"/cr\rname", "/cr%0Dname"},
      {"/ends in blanks \t ", "/ends in blanks%20%09%20"},
      {"/inner blank/x", "/inner blank/x"},
      {"/100%41", "/100%2541"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string line = EscapeListName(c.name);
    EXPECT_EQ(c.line, line) << c.name;
    EXPECT_EQ(std::string::npos, line.find('\n'));
    std::string decoded = line;
    ASSERT_TRUE(decodeEscapeChars(decoded));
    EXPECT_EQ(c.name, decoded);
  }
  // An entry that is escaped already only has its line breaks escaped.
  EXPECT_EQ("/x%20y%0A", EscapeListName("/x%20y\n", false));
}
