// Job error-decision rules: loading from a rules file, a rules text and the
// job manager; decisions for one item, a failures file and lines in memory;
// the stored decision; the quit flag.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kit.h"
#include "qx/jobmgr.h"
#include "qx/message.h"
#include "workers/QxErrorControl.h"

using qxtest::TempDir;
using qxtest::TempRoot;

namespace {

typedef QxErrorControl QEC;

// The rules every form below expresses, one range each, in load order.
struct RuleSpec {
  // Patterns reach the rules as written here, and the answers are expected to name them in this
  // spelling, even where matching works on a converted form.
  const char* pattern;
  // Holds a QEC decision value. messageRule writes it as a plain number, and the rules file spells
  // the same values as 0 for SKIP, 1 for CWE and 2 for FAIL.
  int decision;
  bool allErrors;
  // Both ends belong to the range: 13 to 13 covers exactly code 13. The rows with allErrors set
  // leave both at 0.
  long from, to;
};
const RuleSpec kRules[] = {
    {"*.tmp", QEC::DECISION_SKIP, true, 0, 0},
    {"/data/*", QEC::DECISION_CWE, false, 1, 100},
    {"core", QEC::DECISION_CWE, true, 0, 0},
    {"/esc/50%", QEC::DECISION_FAIL, true, 0, 0},
    {"/esc/a?b", QEC::DECISION_FAIL, true, 0, 0},
    {"/**", QEC::DECISION_FAIL, false, 13, 13},
};

// kRules as a rules file, pretty-printed and without a grammar.
const char kRulesXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<App_JobErrorDecisionRuleList>\n"
    "  <ruleList pattern=\"*.tmp\" jobDecision=\"0\">\n"
    "    <errors allErrorCodes=\"1\" fromValue=\"0\" toValue=\"0\"/>\n"
    "  </ruleList>\n"
    "  <ruleList pattern=\"/data/*\" jobDecision=\"1\" isEnabled=\"1\">\n"
    "    <errors allErrorCodes=\"0\" fromValue=\"1\" toValue=\"100\"/>\n"
    "  </ruleList>\n"
    "  <ruleList pattern=\"core\" jobDecision=\"1\"><e allErrorCodes=\"yes\" fromValue=\"0\" toValue=\"0\"/></ruleList>\n"
    "  <group>\n"
    "    <ruleList pattern=\"/esc/50%\" jobDecision=\"2\"><e allErrorCodes=\"1\" fromValue=\"0\" toValue=\"0\"/></ruleList>\n"
    "  </group>\n"
    "  <ruleList pattern=\"/esc/a?b\" jobDecision=\"2\"><e allErrorCodes=\"1\" fromValue=\"0\" toValue=\"0\"/></ruleList>\n"
    "  <ruleList pattern=\"/**\" jobDecision=\"2\"><e allErrorCodes=\"0\" fromValue=\"13\" toValue=\"13\"/></ruleList>\n"
    "</App_JobErrorDecisionRuleList>\n";

// A rule of the message form. `enabled` -1 leaves field 7 out.
App::JobErrorDecisionRule messageRule(const RuleSpec& spec, int enabled = 1,
                                      bool skipFromReporting = false, bool field3 = true) {
  App::JobErrorDecisionRule rule;
  rule.setstring(1, 1, spec.pattern);
  // The accessor points into the rule, so the values set through it become part of the message
  // without being stored back. One range is built per rule, which is all a RuleSpec can express.
  App::JobErrorCode* code = rule.getObjectAccessor<App::JobErrorCode>(2, 2, true);
  code->setint64(1, 1, spec.from);
  code->setint64(2, 2, spec.to);
  code->setint64(3, 3, spec.allErrors ? 1 : 0);
  code->setint64(4, 4, skipFromReporting ? 1 : 0);
  // What matters here is that the field is present, not its value: a rule built without it is
  // expected to be dropped when the text is loaded.
  if (field3) rule.setint64(3, 3, 0);
  rule.setint64(6, 6, spec.decision);
  // With 0 the rule is expected to be dropped as disabled. With the field left out it is expected
  // to load just as with 1, so the three values of `enabled` cover three different inputs.
  if (enabled >= 0) rule.setint64(7, 7, enabled);
  return rule;
}

// Serializes the rules in the order given, which becomes the order they are tried in. A test can
// therefore put a rule in front of others to see whether it takes effect.
std::string rulesText(const std::vector<App::JobErrorDecisionRule>& rules) {
  App::JobErrorDecisionRuleList list;
  CNMessageList* items = list.getlistobject<App::JobErrorDecisionRule>(1, 1, true);
  for (const auto& r : rules) items->append(r);
  return list.serialize();
}

// A function in spite of its constant-like name: it builds kRules anew in the message form at each
// call, with every rule enabled and field 3 present.
std::string kRulesText() {
  std::vector<App::JobErrorDecisionRule> rules;
  for (const RuleSpec& spec : kRules) rules.push_back(messageRule(spec));
  return rulesText(rules);
}

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.file(name);
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the path is handed to a reader. Opening truncates, which lets the loops
  // reuse one file name for case after case. A failed write is not reported here.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

struct ItemCase {
  const char* path;
  long code;
  int decision;
  // The pattern of the rule that decided, or "" where no rule matches.
  const char* pattern;
};
const ItemCase kItemCases[] = {
    {"/x/y/a.tmp", 5, QEC::DECISION_SKIP, "*.tmp"},  // "*.tmp" in any directory
    {"/a.tmp", 5, QEC::DECISION_SKIP, "*.tmp"},
    {"/x/a.tmp", 13, QEC::DECISION_SKIP, "*.tmp"},  // the first matching rule wins
    {"/data/f", 7, QEC::DECISION_CWE, "/data/*"},
    {"/data/f", 200, QEC::DECISION_NONE, ""},  // outside the range
    {"/data/sub/f", 7, QEC::DECISION_NONE, ""},  // "*" stays in one directory
    {"/data/sub/f", 13, QEC::DECISION_FAIL, "/**"},
    {"core", 9, QEC::DECISION_CWE, "core"},  // no wildcard: used as written
    {"/x/core", 9, QEC::DECISION_NONE, ""},
};

// Shared by the tests of the three ways to load rules. The ASSERT leaves only this function, not
// the calling test, so a caller's later statements still run after a failure here.
void expectItemDecisions(QxErrorControl& control) {
  ASSERT_TRUE(control.RulesLoaded());
  for (const ItemCase& c : kItemCases) {
    SCOPED_TRACE(std::string(c.path) + ":" + std::to_string(c.code));
    // Starting from a leftover value shows that the query overwrites the pattern even when nothing
    // matches: those rows expect "" and not "stale".
    std::string pattern = "stale";
    EXPECT_EQ(c.decision, control.GetJobDecisionFor(c.path, c.code, pattern));
    EXPECT_EQ(c.pattern, pattern);
  }
}

TEST(ErrorControlRules, PatternsNamingNoDirectoryMatchInAnyDirectory) {
  TempRoot root;
  struct Case {
    const char* pattern;
    QEC::PathType type;
    const char* path;
    bool matches;
  };
  // Only patterns with a wildcard and no directory are widened to any directory. "core" has no
  // wildcard and stays an exact path, while the comma in "a,b" and the bracket in "x]" are enough
  // to have those two widened. Windows patterns ignore letter case, and a path type outside the
  // known values falls back to the Unix rules.
  const Case cases[] = {
      {"*.tmp", QEC::PATH_UNIX, "/a/b/x.tmp", true},
      {"*.tmp", QEC::PATH_UNIX, "x.tmp", false},  // now "/**/*.tmp"
      {"/data/*.tmp", QEC::PATH_UNIX, "/other/x.tmp", false},
      {"core", QEC::PATH_UNIX, "/x/core", false},
      {"a,b", QEC::PATH_UNIX, "/x/a,b", true},
      {"x]", QEC::PATH_UNIX, "/d/x]", true},
      {"*.TMP", QEC::PATH_WINDOWS, "C:\\d\\x.tmp", true},
      {"C:\\d\\*.TMP", QEC::PATH_WINDOWS, "C:\\e\\x.tmp", false},
      {"*.TMP", static_cast<QEC::PathType>(7), "/d/x.tmp", false},  // Unix style, case counts
  };
  Error_Range all;
  // Accepting every error code takes the range out of the question, so the code 1 passed below
  // always fits and the outcome depends on the pattern alone.
  all.allErrorCodes = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    Error_Tab rule(c.pattern, QEC::DECISION_CWE, std::vector<Error_Range>(1, all), c.type);
    ASSERT_TRUE(rule.is_valid());
    std::string pattern;
    EXPECT_EQ(c.matches ? QEC::DECISION_CWE : QEC::DECISION_NONE, rule.match(c.path, 1, pattern));
    EXPECT_EQ(c.matches ? c.pattern : "", pattern);  // as given, not as converted
  }
  // The bracket is never closed, so the pattern does not compile. Such a rule can still be
  // queried, but it matches nothing, not even a path spelled exactly like the pattern.
  Error_Tab broken("/a/[bc", QEC::DECISION_FAIL, std::vector<Error_Range>(1, all), QEC::PATH_UNIX);
  EXPECT_FALSE(broken.is_valid());
  std::string pattern;
  EXPECT_EQ(QEC::DECISION_NONE, broken.match("/a/[bc", 1, pattern));
}

TEST(ErrorControlRules, RulesFileWithoutGrammarGivesEachItemItsDecision) {
  TempRoot root;
  TempDir dir;
  QxErrorControl control(writeFile(dir, "rules.xml", kRulesXml), QEC::PATH_UNIX);
  // The full count shows that the rule nested inside the group element is found as well, and that
  // range elements may be named "errors" or "e". The item checks then cover the value "yes":
  // "core" with code 9 gets CWE only if "yes" means all codes, since its range is 0 to 0.
  ASSERT_EQ(sizeof kRules / sizeof kRules[0], control.Rules().size());
  expectItemDecisions(control);
}

TEST(ErrorControlRules, MalformedRulesAndRangesAreDroppedOneByOne) {
  TempRoot root;
  TempDir dir;
  const char xml[] =
      "<app_joberrordecisionrulelist>\n"  // the root's letter case does not matter
      "  <ruleList pattern=\"/off/*\" jobDecision=\"2\" isEnabled=\"0\">"
      "<e allErrorCodes=\"1\" fromValue=\"0\" toValue=\"0\"/></ruleList>\n"
      "  <ruleList pattern=\"/noto/*\" jobDecision=\"2\"><e allErrorCodes=\"0\" fromValue=\"1\"/></ruleList>\n"
      "  <ruleList jobDecision=\"2\"><e allErrorCodes=\"1\" fromValue=\"0\" toValue=\"0\"/></ruleList>\n"
      "  <ruleList pattern=\"/nodecision\"><e allErrorCodes=\"1\" fromValue=\"0\" toValue=\"0\"/></ruleList>\n"
      "  <ruleList pattern=\"/nochildren\" jobDecision=\"2\">text</ruleList>\n"
      "  <ruleList pattern=\"/bad/[x\" jobDecision=\"2\"><e allErrorCodes=\"1\" fromValue=\"0\" toValue=\"0\"/></ruleList>\n"
      "  <ruleList pattern=\"/keep/*\" jobDecision=\"1\">\n"
      "    <e allErrorCodes=\"0\" fromValue=\"1\"/>\n"
      "    <e allErrorCodes=\"0\" fromValue=\"5\" toValue=\"5\"/>\n"
      "  </ruleList>\n"
      "  <ruleList pattern=\"/ok\" jobDecision=\"x\"><e allErrorCodes=\"0\" fromValue=\"-3\" toValue=\"-1\"/></ruleList>\n"
      "</app_joberrordecisionrulelist>\n";
  QxErrorControl control(writeFile(dir, "rules.xml", xml), QEC::PATH_UNIX);
  ASSERT_TRUE(control.RulesLoaded());
  std::vector<std::string> patterns;
  for (const auto& rule : control.Rules()) patterns.push_back(rule->pattern());
  // Six of the eight rules go: one is disabled, one has only a range without an upper end, one has
  // no pattern, one no decision, one no range element and one a pattern that does not compile. The
  // survivors keep their file order.
  EXPECT_EQ((std::vector<std::string>{"/keep/*", "/ok"}), patterns);

  std::string pattern;
  EXPECT_EQ(QEC::DECISION_CWE, control.GetJobDecisionFor("/keep/f", 5, pattern));
  // The range that starts at 1 but has no end is dropped alone, leaving 5 to 5 as the rule's only
  // range. Code 1 therefore finds nothing, while code 5 above still gets CWE.
  EXPECT_EQ(QEC::DECISION_NONE, control.GetJobDecisionFor("/keep/f", 1, pattern));
  // Ranges may be negative: -2 lies within -3 to -1.
  EXPECT_EQ(QEC::DECISION_SKIP, control.GetJobDecisionFor("/ok", -2, pattern));  // "x" reads as 0
  EXPECT_EQ(QEC::DECISION_NONE, control.GetJobDecisionFor("/off/f", 1, pattern));
}

TEST(ErrorControlRules, UnusableSourceLoadsNothingAndEveryQueryDefers) {
  TempRoot root;
  TempDir dir;
  // This line would get CWE under kRules, so a deferred answer below comes from the missing rules
  // and not from an item that no rule covers.
  const std::string failures = writeFile(dir, "failures", "/data/f:7\n");
  struct Case {
    const char* name;
    const char* xml;  // null: no file
  };
  // In the last row each entity repeats the one before it ten times: 10 characters for a, 100 for
  // b, 1,000 for c, 10,000 for d and 100,000 for e. A file whose pattern expands like that is
  // expected to load no rules at all.
  const Case cases[] = {
      {"missing file", nullptr},
      {"not well-formed", "<App_JobErrorDecisionRuleList><ruleList pattern=\"*\""},
      {"other root", "<Rules><ruleList pattern=\"*\" jobDecision=\"1\"><e allErrorCodes=\"1\" "
                     "fromValue=\"0\" toValue=\"0\"/></ruleList></Rules>"},
      {"no rules", "<App_JobErrorDecisionRuleList/>"},
      {"no usable rule", "<App_JobErrorDecisionRuleList><ruleList pattern=\"*\" jobDecision=\"1\"/>"
                         "</App_JobErrorDecisionRuleList>"},
      {"entity bomb",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
       "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
       "<App_JobErrorDecisionRuleList><ruleList pattern=\"&e;\" jobDecision=\"1\">"
       "<e allErrorCodes=\"1\" fromValue=\"0\" toValue=\"0\"/></ruleList></App_JobErrorDecisionRuleList>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.xml ? writeFile(dir, "bad.xml", c.xml) : dir.file("absent.xml");
    QxErrorControl control(path, QEC::PATH_UNIX);
    EXPECT_FALSE(control.RulesLoaded());
    std::string pattern, file;
    // Starts as false so that the check below proves the query sets it: without a decision the
    // item is still to be reported.
    bool report = false;
    EXPECT_EQ(QEC::DECISION_NONE, control.GetJobDecisionFor("/data/f", 7, pattern));
    EXPECT_EQ(QEC::DECISION_NONE, control.GetJobDecisionFor("/data/f", 7, pattern, report));
    EXPECT_TRUE(report);
    // NONE here differs from the SKIP that a failures file gets when rules are loaded but none of
    // its lines match. Callers can thus tell "no rules" from "no rule applied".
    EXPECT_EQ(QEC::DECISION_NONE, control.GetJobDecisionFor(failures, pattern, file, ':'));
    EXPECT_EQ(QEC::DECISION_NONE,
              control.GetJobDecisionFor(std::vector<std::string>{"/data/f:7"}, pattern, file, ':'));
  }
}

TEST(ErrorControlRules, RulesTextGivesTheSameDecisionsAsTheRulesFile) {
  TempRoot root;
  std::vector<App::JobErrorDecisionRule> rules;
  // Placed ahead of the real rules on purpose: were it loaded, it would match "/data/f" first and
  // turn the expected CWE for code 7 into FAIL. The next rule works the same way for the absent
  // field 3.
  rules.push_back(messageRule({"/data/f", QEC::DECISION_FAIL, true, 0, 0}, 0));  // disabled
  rules.push_back(messageRule({"/data/f", QEC::DECISION_FAIL, true, 0, 0}, 1, false, false));  // no field 3
  rules.push_back(messageRule({"/bad/[x", QEC::DECISION_FAIL, true, 0, 0}));  // does not compile
  for (const RuleSpec& spec : kRules) rules.push_back(messageRule(spec, -1));  // field 7 absent: enabled
  QxErrorControl control(rulesText(rules), nullptr, QEC::PATH_UNIX);
  EXPECT_EQ(sizeof kRules / sizeof kRules[0], control.Rules().size());
  expectItemDecisions(control);

  for (const char* bad : {"", "<msg family=\"30\" type=\"352\"></msg>", "<msg family=\"30\" type=\"354\"></msg>"}) {
    SCOPED_TRACE(bad);
    QxErrorControl none(bad, nullptr, QEC::PATH_UNIX);
    EXPECT_FALSE(none.RulesLoaded());
  }
}

TEST(ErrorControlRules, FetchedRulesAreWrittenBesideTheJobAndLoaded) {
  TempRoot root;
  TempDir dir;
  const std::string text = kRulesText();
  // The 7 and 29 in the name correspond to the arguments 7 and 29 of the constructor call below,
  // so this file is what the fetch is answered with. The copy in the job's directory must equal it
  // to the last line feed.
  root.write("config/errorrules_7_29.xml", text + "\n");

  QxErrorControl fetched(nullptr, 3, 7, 29, dir.path(), QEC::PATH_UNIX);
  EXPECT_EQ(text + "\n", qxtest::readText(dir.file("ErrorControlRules.xml")));
  expectItemDecisions(fetched);

  // A fresh directory keeps the ErrorControlRules.xml written by the first fetch out of reach, so
  // rules found here could only come from the second fetch.
  TempDir other;
  QxErrorControl none(nullptr, 3, 7, 30, other.path(), QEC::PATH_UNIX);  // no rules for type 30
  EXPECT_FALSE(none.RulesLoaded());
  EXPECT_TRUE(none.Rules().empty());
  std::string pattern;
  EXPECT_EQ(QEC::DECISION_NONE, none.GetJobDecisionFor("/x/a.tmp", 5, pattern));
  EXPECT_EQ("", qxtest::readText(other.file("ErrorControlRules.xml")));

  // A directory that cannot hold the file: nothing is loaded.
  QxErrorControl unwritable(nullptr, 3, 7, 29, writeFile(dir, "plain", "x"), QEC::PATH_UNIX);
  // Rules for 7 and 29 do exist, as the first fetch showed, so it is the plain file standing in
  // the directory's place that prevents the load.
  EXPECT_FALSE(unwritable.RulesLoaded());
}

TEST(ErrorControlDecisions, FailuresFileAnswersTheMostSevereLine) {
  TempRoot root;
  TempDir dir;
  QxErrorControl control(kRulesText(), nullptr, QEC::PATH_UNIX);
  struct Case {
    const char* name;
    std::string lines;
    int decision;
    const char* file;
    const char* pattern;
  };
  // FAIL outranks CWE, which outranks SKIP, and among equals the later line replaces the earlier,
  // hence "/y/b.tmp" in the second row. FAIL ends the reading, so there the first one is named.
  // Percent escapes are decoded a single time after the split: "/esc/50%25" becomes "/esc/50%" and
  // matches, while "/esc/50%2525" becomes "/esc/50%25" and does not.
  const Case cases[] = {
      {"SKIP, CWE, SKIP", "/x/a.tmp:5\n/data/f:7\n/y/b.tmp:5\n", QEC::DECISION_CWE, "/data/f", "/data/*"},
      {"SKIP only", "/x/a.tmp:5\n/y/b.tmp:6\n", QEC::DECISION_SKIP, "/y/b.tmp", "*.tmp"},
      {"FAIL answers at once", "/x/a.tmp:5\n/z/f:13\n/data/f:7\n/z/g:13\n", QEC::DECISION_FAIL, "/z/f", "/**"},
      {"split at the last delimiter", "/a:b/c:13\n", QEC::DECISION_FAIL, "/a:b/c", "/**"},
      {"nothing matches", "/data/sub/f:7\n", QEC::DECISION_SKIP, "", ""},
      {"blank, CR and undelimited lines", "\n\r\nno code\n/data/f:7\r\n", QEC::DECISION_CWE, "/data/f", "/data/*"},
      {"escaped percent", "/esc/50%25:7\n", QEC::DECISION_FAIL, "/esc/50%", "/esc/50%"},
      {"escaped line feed", "/esc/a%0Ab:7\n", QEC::DECISION_FAIL, "/esc/a\nb", "/esc/a?b"},
      {"decoded once", "/esc/50%2525:7\n", QEC::DECISION_SKIP, "", ""},  // the path is "/esc/50%25"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pattern = "stale", file = "stale";
    EXPECT_EQ(c.decision,
              control.GetJobDecisionFor(writeFile(dir, "failures", c.lines), pattern, file, ':'));
    EXPECT_EQ(c.file, file);
    EXPECT_EQ(c.pattern, pattern);
  }
  std::string pattern, file;
  // A failures file that cannot be read gives NONE even with rules loaded, unlike a readable one
  // without a match, which gives SKIP.
  EXPECT_EQ(QEC::DECISION_NONE, control.GetJobDecisionFor(dir.file("absent"), pattern, file, ':'));
}

// Splits like the file form and counts the lines it is given.
class CountingParser : public QxErrorControlCallback {
 public:
  // Both outputs are set only on success; a line without the delimiter returns an error and leaves
  // them alone. std::stol throws when no number follows the delimiter, so a test line that
  // contains the delimiter needs a code after it.
  CWuError ParseFailedFileEntry(const std::string& line, char delim, std::string& file,
                                long& errorCode) override {
    // Counted before the split, so lines that fail to parse are included.
    ++calls;
    const size_t at = line.rfind(delim);
    if (at == std::string::npos) return CWuError(-22);
    file = line.substr(0, at);
    errorCode = std::stol(line.substr(at + 1));
    return CWuError::Success();
  }
  int calls = 0;
};

TEST(ErrorControlDecisions, AttachedLineParserSplitsTheLinesAndFailStopsReading) {
  TempRoot root;
  TempDir dir;
  QxErrorControl control(kRulesText(), nullptr, QEC::PATH_UNIX);
  // The test keeps its own reference to the parser so that it can read the call count after the
  // queries.
  boost::shared_ptr<CountingParser> parser(new CountingParser);
  control.SetLineParser(parser);
  std::string pattern, file;
  const std::string failures = writeFile(dir, "failures", "bad line\n/z/f:13\n/data/f:7\n");
  // "bad line" makes the parser return an error, which passes over that line only; the reading
  // goes on to "/z/f:13".
  EXPECT_EQ(QEC::DECISION_FAIL, control.GetJobDecisionFor(failures, pattern, file, ':'));
  EXPECT_EQ("/z/f", file);
  EXPECT_EQ(2, parser->calls);  // the line after FAIL is not read
}

TEST(ErrorControlDecisions, LinesInMemoryAreTakenAsGiven) {
  TempRoot root;
  QxErrorControl control(kRulesText(), nullptr, QEC::PATH_UNIX);
  std::string pattern, shown;
  const std::vector<std::string> lines = {"/x/a.tmp:5", "", "no code", "/data/f:13", "/esc/50%25:7"};
  EXPECT_EQ(QEC::DECISION_CWE, control.GetJobDecisionFor(lines, pattern, shown, ':'));
  // The in-memory form shows the system's text for the error in place of its number: 13 becomes
  // "Permission denied".
  EXPECT_EQ("/data/f:Permission denied", shown);
  EXPECT_EQ("/data/*", pattern);

  // A list in which nothing matches gives SKIP and clears both strings left from the query before,
  // whereas an empty list gives NONE.
  EXPECT_EQ(QEC::DECISION_SKIP,
            control.GetJobDecisionFor(std::vector<std::string>{"/q:1"}, pattern, shown, ':'));
  EXPECT_EQ("", pattern);
  EXPECT_EQ("", shown);
  EXPECT_EQ(QEC::DECISION_NONE,
            control.GetJobDecisionFor(std::vector<std::string>{}, pattern, shown, ':'));
}

TEST(ErrorControlDecisions, StoredDecisionKeepsTheMostSevereAndTheLatestOfEqualRank) {
  TempRoot root;
  struct Step {
    const char* path;
    long code;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int stored;
    const char* file;
  };
  const Case cases[] = {
      {"CWE then SKIP", {{"/data/f", 7}, {"/x/a.tmp", 5}}, QEC::DECISION_CWE, "/data/f"},
      {"SKIP then CWE", {{"/x/a.tmp", 5}, {"/data/f", 7}}, QEC::DECISION_CWE, "/data/f"},
      {"FAIL then lower", {{"/z/f", 13}, {"/data/f", 7}, {"/x/a.tmp", 5}}, QEC::DECISION_FAIL, "/z/f"},
      {"latest of equals", {{"/data/f", 7}, {"/data/g", 8}}, QEC::DECISION_CWE, "/data/g"},
      {"no match stores nothing", {{"/q", 7}}, QEC::DECISION_NONE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored decision builds up inside the object over its queries, so each case needs a new
    // one; otherwise a FAIL from one case would outrank everything in the next.
    QxErrorControl control(kRulesText(), nullptr, QEC::PATH_UNIX);
    std::string pattern;
    bool report = false;
    for (const Step& s : c.steps) control.GetJobDecisionFor(s.path, s.code, pattern, report);
    // Left unset on purpose of the check below, which reads it even when the call returns false:
    // the call has to write NONE itself in that case.
    QEC::DecisionType decision;
    std::string file = "stale";
    long code = 99;
    report = false;
    EXPECT_EQ(c.stored != QEC::DECISION_NONE,
              control.GetStoredJobDecision(decision, pattern, file, code, report));
    EXPECT_EQ(c.stored, decision);
    EXPECT_EQ(c.file, file);
    EXPECT_TRUE(report);
    if (c.stored == QEC::DECISION_NONE) {
      EXPECT_EQ(0, code);
    }
  }
}

TEST(ErrorControlDecisions, SkipFromReportingRuleClearsTheReportFlag) {
  TempRoot root;
  std::vector<App::JobErrorDecisionRule> rules;
  rules.push_back(messageRule({"/quiet/*", QEC::DECISION_SKIP, true, 0, 0}, 1, true));
  rules.push_back(messageRule({"*.tmp", QEC::DECISION_SKIP, true, 0, 0}));
  QxErrorControl control(rulesText(rules), nullptr, QEC::PATH_UNIX);

  std::string pattern;
  // Each query sets the flag in both directions: the quiet rule turns true into false here, and
  // the "*.tmp" rule turns it back to true further down.
  bool report = true;
  EXPECT_EQ(QEC::DECISION_SKIP, control.GetJobDecisionFor("/quiet/f", 2, pattern, report));
  EXPECT_FALSE(report);
  // Asks the same question without a report argument, and also fills in the pattern of the rule
  // that matched.
  EXPECT_TRUE(control.IsSkipFromReporting("/quiet/f", 2, pattern));
  EXPECT_EQ("/quiet/*", pattern);

  EXPECT_EQ(QEC::DECISION_SKIP, control.GetJobDecisionFor("/x/a.tmp", 2, pattern, report));
  EXPECT_TRUE(report);
  EXPECT_FALSE(control.IsSkipFromReporting("/x/a.tmp", 2, pattern));

  QEC::DecisionType decision;
  std::string file;
  long code = 0;
  ASSERT_TRUE(control.GetStoredJobDecision(decision, pattern, file, code, report));
  EXPECT_EQ("/x/a.tmp", file);  // the latest SKIP, with its own report flag
  EXPECT_TRUE(report);
}

TEST(ErrorControlDecisions, QuitFlagAnswersQuitAtTheFirstLineWithAnErrorCode) {
  TempRoot root;
  TempDir dir;
  root.setKnobs("jobctrl.checkQuitFlag.after = 0\n");
  QXJobCtrlClient jobControl(0);
  ASSERT_TRUE(jobControl.Init2(41, "m", 1, 4, "", nullptr));
  // The control is given a pointer to the job client. Being declared after the client, it is
  // destroyed before it, so the pointer stays valid throughout.
  QxErrorControl control(kRulesText(), &jobControl, QEC::PATH_UNIX);

  std::string pattern = "kept", file = "kept";
  EXPECT_EQ(QEC::DECISION_QUIT,
            control.GetJobDecisionFor(writeFile(dir, "failures", "no code\n/x/a.tmp:5\n"), pattern,
                                      file, ':'));
  // "/z/f:13" would otherwise get FAIL, so the quit flag takes precedence over the rules. The line
  // without a code does not stop the query from reaching it.
  EXPECT_EQ(QEC::DECISION_QUIT,
            control.GetJobDecisionFor(std::vector<std::string>{"no code", "/z/f:13"}, pattern, file,
                                      ':'));
  // On QUIT the file output keeps the caller's value, in contrast to a query without a match,
  // which clears it.
  EXPECT_EQ("kept", file);
}

}  // namespace
