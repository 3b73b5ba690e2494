// Tagged messages: the text form round-trips every field kind, bad text is
// refused without touching the message, nested access creates and checks.
#include <gtest/gtest.h>

#include <string>

#include "index_reader.h"
#include "kit.h"
#include "qx/message.h"

namespace {

// One message is filled with each kind of field, written as text and read back twice: by
// unserialize, compared with ==, and by the test kit's own parser. The second reader is needed
// because a mistake made alike in writing and reading would still compare equal.
TEST(MessageText, RoundTripKeepsEveryFieldKindAndText) {
  // Each entry strains the text form differently. An XML parser turns a literal CR LF into LF, so
  // the carriage return survives only if written in another form. The entry with a NUL gives its
  // length, 3 + 1 + 6 = 10, because a plain literal would end at the NUL.
  const std::string texts[] = {
      "",
      "plain",
      "a & b < c > d \"e\" 'f'",
      "]]> <![CDATA[ x ]]>",
      "  leading and trailing  ",
      "tab\there\nline\r\ncr",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",  // UTF-8
      "latin1 caf\xE9",                                        // not UTF-8
      std::string("nul\0inside", 10),
      "control \x01\x1F",
      "\xEF\xBF\xBE",  // U+FFFE, not an XML character
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    IdxMetadata::IdxMetaData m;
    // Field and tag numbers differ here, so swapping them would show. INT64_MIN catches a reader
    // that parses the digits first and negates afterwards: 9223372036854775808 does not fit an
    // int64_t.
    m.setint64(1, 2, INT64_MIN);
    m.setint32(3, 3, INT32_MIN);
    m.setint64(4, 7, INT64_MAX);
    m.setstring(5, 9, t);
    m.setliststring(6, 6, t);
    // A second call on the same field adds to the list instead of replacing it; the kit's reader
    // expects both texts, in this order.
    m.setliststring(6, 6, "second");
    CNMessageBase* srm = m.getObjectAccessor(10, 10, 101, 28, true);
    ASSERT_NE(srm, nullptr);
    CNMessageBase* fs = srm->getObjectAccessor(1, 1, 101, 26, true);
    ASSERT_NE(fs, nullptr);
    fs->setstring(4, 10, t);
    CNMessageList* list = m.getlistobject<Indexing::CreateIndexExtendedParameters_NAS_mapElement>(
        41, 41, true);
    ASSERT_NE(list, nullptr);
    Indexing::CreateIndexExtendedParameters_NAS_mapElement e;
    e.setstring(1, 1, t);
    ASSERT_NE(list->append(e), nullptr);
    // The same object is appended again after field 2 is set, so the reader looks for the 7 in the
    // element at index 1.
    e.setint64(2, 2, 7);
    ASSERT_NE(list->append(e), nullptr);
    m.getlistobject(42, 42, 48, 28, true);  // an empty list survives too

    std::string xml;
    ASSERT_EQ(m.serialize(xml, false), 0);
    // One of the texts holds newlines itself, so a value's newline must not be written raw either.
    EXPECT_EQ(xml.find('\n'), std::string::npos) << "the text form is one line";

    IdxMetadata::IdxMetaData back;
    std::string error;
    ASSERT_EQ(back.unserialize(xml, &error), 0) << error << "\n" << xml;
    EXPECT_TRUE(back == m) << xml;
    EXPECT_EQ(back.getstring(5, 9), t);
    ASSERT_NE(back.getObjectAccessor<IdxMetadata::SrmData>(10, 10), nullptr);

    // The independent reader of the test kit sees the same values.
    qxtest::KitMessage k;
    ASSERT_TRUE(qxtest::parseMessageXml(xml, k, &error)) << error;
    // The test never sets 101 and 93: they come from the message class, and the malformed cases
    // below use the same pair in their root element.
    EXPECT_EQ(k.family, 101);
    EXPECT_EQ(k.type, 93);
    EXPECT_EQ(k.number(1), INT64_MIN);
    EXPECT_EQ(k.field(1)->tag, 2);
    EXPECT_EQ(k.field(3)->kind, "int32");
    EXPECT_EQ(k.number(4), INT64_MAX);
    EXPECT_EQ(k.text(5), t);
    EXPECT_EQ(k.field(6)->texts, (std::vector<std::string>{t, "second"}));
    ASSERT_NE(k.sub(10), nullptr);
    ASSERT_NE(k.sub(10)->sub(1), nullptr);
    EXPECT_EQ(k.sub(10)->sub(1)->text(4), t);
    EXPECT_EQ(k.sub(10)->sub(1)->field(4)->tag, 10);
    ASSERT_EQ(k.field(41)->messages.size(), 2u);
    EXPECT_EQ(k.field(41)->messages[0].text(1), t);
    EXPECT_EQ(k.field(41)->messages[1].number(2), 7);
    EXPECT_TRUE(k.field(42)->messages.empty());
  }
}

// The codes separate three failures: text the XML parser rejects, well-formed XML that breaks the
// message format, and a proper message of another type. Each case starts from a message that
// already holds a field, to show that a refusal leaves it as it was.
TEST(MessageText, MalformedTextIsRefusedWithAClearErrorAndTheMessageKept) {
  std::string deep;
  // These 200 levels are well-formed and sit in a root of the right type, so the nesting depth is
  // what the case puts to the test.
  for (int i = 0; i < 200; ++i) deep += "<msg field=\"1\" tag=\"1\" family=\"1\" type=\"1\">";
  for (int i = 0; i < 200; ++i) deep += "</msg>";
  deep = "<msg family=\"101\" type=\"93\">" + deep + "</msg>";
  // Fully expanded, &c; would be only 8 x 10 x 10 = 800 characters, yet the text must be refused.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE msg [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<msg family=\"101\" type=\"93\"><string field=\"1\" tag=\"1\">&c;</string></msg>";
  const std::string head = "<msg family=\"101\" type=\"93\">";
  std::string tall = head + "<string field=\"1\" tag=\"1\">";
  // Unlike the nested messages above, these are unknown elements inside a string field. At 100000
  // levels, a reader that recursed into them without a limit could run out of stack.
  for (int i = 0; i < 100000; ++i) tall += "<a>";
  for (int i = 0; i < 100000; ++i) tall += "</a>";
  tall += "</string></msg>";
  // Where a number is tried, a lenient conversion would hide the error: 4294967296 is 2^32, which
  // cut to 32 bits gives 0, and "12a" read up to the first bad character gives 12.
  const struct {
    const char* what;
    std::string text;
    int rc;
  } cases[] = {
      {"empty", "", CNMessageBase::PARSE_NOT_XML},
      {"not xml", "hello", CNMessageBase::PARSE_NOT_XML},
      {"unclosed", head + "<int64 field=\"1\" tag=\"1\">5</int64>", CNMessageBase::PARSE_NOT_XML},
      {"bad utf-8", head + "<string field=\"1\" tag=\"1\">\xE9</string></msg>",
       CNMessageBase::PARSE_NOT_XML},
      {"other root", "<message family=\"101\" type=\"93\"/>", CNMessageBase::PARSE_BAD_FORM},
      {"no family", "<msg type=\"93\"/>", CNMessageBase::PARSE_BAD_FORM},
      {"no field", head + "<int64 tag=\"1\">5</int64></msg>", CNMessageBase::PARSE_BAD_FORM},
      {"bad number", head + "<int64 field=\"1\" tag=\"1\">12a</int64></msg>",
       CNMessageBase::PARSE_BAD_FORM},
      {"int32 overflow", head + "<int32 field=\"1\" tag=\"1\">4294967296</int32></msg>",
       CNMessageBase::PARSE_BAD_FORM},
      {"odd hex", head + "<string field=\"1\" tag=\"1\" enc=\"hex\">abc</string></msg>",
       CNMessageBase::PARSE_BAD_FORM},
      {"unknown kind", head + "<float field=\"1\" tag=\"1\">1</float></msg>",
       CNMessageBase::PARSE_BAD_FORM},
      {"field twice",
       head + "<int64 field=\"1\" tag=\"1\">1</int64><int64 field=\"1\" tag=\"1\">2</int64></msg>",
       CNMessageBase::PARSE_BAD_FORM},
      {"stray text", head + "words</msg>", CNMessageBase::PARSE_BAD_FORM},
      {"list of another type",
       head + "<msgs field=\"1\" tag=\"1\" family=\"48\" type=\"28\">"
              "<msg family=\"48\" type=\"29\"/></msgs></msg>",
       CNMessageBase::PARSE_BAD_FORM},
      {"nested too deep", deep, CNMessageBase::PARSE_BAD_FORM},
      {"elements nested past what is read", tall, CNMessageBase::PARSE_BAD_FORM},
      {"entity expansion", laughs, CNMessageBase::PARSE_BAD_FORM},
      {"another message", "<msg family=\"30\" type=\"354\"/>", CNMessageBase::PARSE_WRONG_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IdxMetadata::IdxMetaData m;
    m.setstring(7, 7, "kept");
    // The copy is taken before parsing. In the "field twice" case the first int64 is valid, so a
    // reader that stored fields as it went would leave field 1 behind and fail the comparison.
    const IdxMetadata::IdxMetaData before = m;
    std::string error;
    EXPECT_EQ(m.unserialize(c.text, &error), c.rc);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(m == before);
  }

  qxtest::TempDir dir;
  IdxMetadata::IdxMetaData m;
  std::string error;
  EXPECT_EQ(m.readXmlFromFile(dir.file("missing.xml"), &error), CNMessageBase::PARSE_NO_FILE);
  EXPECT_FALSE(error.empty());
}

TEST(MessageFields, GenericMessageTakesTheTypeOfItsText) {
  App::JobErrorDecisionRuleList rules;
  App::JobErrorDecisionRule rule;
  rule.setstring(1, 1, "*.tmp");
  rule.setint64(7, 7, 1);
  rules.getlistobject<App::JobErrorDecisionRule>(1, 1, true)->append(rule);

  // The base class is used directly, with no family or type given. It must accept the 30/354 text
  // that a typed IdxMetaData refuses above.
  CNMessageBase generic;
  ASSERT_EQ(generic.unserialize(rules.serialize()), 0);
  EXPECT_EQ(generic.getFamily(), 30);
  EXPECT_EQ(generic.getType(), 354);
  CNMessageList* list = generic.getlistobject<App::JobErrorDecisionRule>(1, 1);
  ASSERT_NE(list, nullptr);
  App::JobErrorDecisionRule* typed = list->get<App::JobErrorDecisionRule>(0);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->getstring(1), "*.tmp");
  EXPECT_EQ(list->get<App::JobErrorCode>(0), nullptr) << "another type is no view of it";
}

TEST(MessageFields, NestedAccessCreatesOnDemandAndRefusesOtherKinds) {
  qxtest::TempRoot root;
  IdxMetadata::IdxMetaData m;
  EXPECT_EQ(m.getObjectAccessor(1, 1, 101, 1, false), nullptr) << "absent without create";
  IdxMetadata::IndexingData* idx = m.getObjectAccessor<IdxMetadata::IndexingData>(1, 1, true);
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(m.getObjectAccessor<IdxMetadata::IndexingData>(1, 1, true), idx) << "made once";
  // Asking for creation must not replace what the field already holds: a mismatch in type, tag or
  // kind gives null, and idx stays valid for the copy check below.
  EXPECT_EQ(m.getObjectAccessor(1, 1, 101, 0, true), nullptr) << "holds another message type";
  EXPECT_EQ(m.getObjectAccessor(1, 5, 101, 1, true), nullptr) << "holds another tag";
  m.setstring(2, 2, "text");
  EXPECT_EQ(m.getObjectAccessor(2, 2, 101, 9, true), nullptr) << "holds a text";
  EXPECT_EQ(m.getlistobject(2, 2, 101, 9, true), nullptr) << "holds a text";
  // The 5 is a marker: a refused read returns false and leaves the caller's variable alone.
  int64_t n = 5;
  EXPECT_FALSE(m.getint64(2, 2, n));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(m.getstring(2, 3), "") << "tag must match when given";
  EXPECT_EQ(m.getstring(2), "text") << "-1 matches any tag";

  // A copy is deep.
  idx->setstring(13, 16, "object");
  IdxMetadata::IdxMetaData copy = m;
  copy.getObjectAccessor<IdxMetadata::IndexingData>(1, 1)->setstring(13, 16, "changed");
  EXPECT_EQ(idx->getstring(13, 16), "object");

  // The knob refuses the second creation only.
  root.setKnobs("CNMessageBase::getObjectAccessor.nth = 2\n");
  IdxMetadata::IdxMetaData k;
  // Creating idx earlier does not count. Field 23 is the first creation, field 11 the second and
  // refused, and the same call repeated is the third and succeeds, so the refusal leaves nothing
  // in field 11 that blocks a retry.
  EXPECT_NE(k.getObjectAccessor(23, 23, 101, 55, true), nullptr);
  EXPECT_EQ(k.getObjectAccessor(11, 11, 101, 37, true), nullptr);
  EXPECT_NE(k.getObjectAccessor(11, 11, 101, 37, true), nullptr);
  // Lists have a knob of their own; with nth = 1 the very first creation fails and the identical
  // call after it works.
  root.setKnobs("CNMessageBase::getlistobject.nth = 1\n");
  EXPECT_EQ(k.getlistobject(3, 3, 101, 1, true), nullptr);
  EXPECT_NE(k.getlistobject(3, 3, 101, 1, true), nullptr);
}

}  // namespace
