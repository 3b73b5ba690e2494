// Application-manager requests answered from the configuration files, and
// physical paths of links.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit.h"
#include "qx/appmanager.h"
#include "qx/files.h"

namespace {

// A create-instance request for client `client` naming instance `name`.
std::string request(const std::string& client, const std::string& name) {
  // The tree is request, then instance, then entity. Passing true asks for each level to be made
  // on the way down: the request starts empty and the results are used without a null check.
  App::CreateInstanceRequest req;
  CNMessageBase* instance = req.getObjectAccessor(1, 1, 30, 231, true);
  CNMessageBase* entity = instance->getObjectAccessor(1, 1, 18, 8, true);
  entity->setstring(8, 20, client);
  entity->setint64(4, 10, 125);
  entity->setstring(1, 1, name);
  instance->getObjectAccessor(16, 25, 30, 230, true)->setstring(5, 17, "5432");
  return req.serialize();
}

TEST(XMLHandler, AnswersCreateInstanceRequestsAndRefusesOthers) {
  qxtest::TempRoot root;
  root.write("platform.ini", "[Platform]\nClientName = db01\nClientId = 42\n");
  struct Case {
    std::string text;
    int exchange;      // result of handleXMLReq
    int64_t code;      // error code of the answer
    bool stored;       // a new instance file exists afterwards
  };
  // Order matters, as the cases share one root: the fifth stores db01_5432, so the same request
  // sent again is refused with code 4.
  const Case cases[] = {
      {"not a message", 1, 0, false},
      {App::CreateInstanceResponse().serialize(), 1, 0, false},
      {request("nobody", "x_5432"), 0, 3, false},
      {request("db01", ""), 0, 2, false},
      {request("db01", "db01_5432"), 0, 0, true},
      {request("db01", "db01_5432"), 0, 4, false},  // the name is taken now
  };
  // Stays 0 through the refused cases and is 1 from the fifth on, so instance_1.ini must appear
  // exactly then and instance_2.ini in no case.
  int stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // handleXMLReq writes its answer over the text it is given, so it gets a copy and c.text stays
    // for the comparison.
    std::string text = c.text, error;
    ASSERT_EQ(c.exchange, XMLHandler().handleXMLReq(1, "key", text, error, "", 0));
    // A refused exchange carries no answer to parse: the text must be as it was sent, with the
    // reason in error.
    if (c.exchange != 0) {
      EXPECT_EQ(c.text, text);
      EXPECT_NE("", error);
      continue;
    }
    App::CreateInstanceResponse answer;
    ASSERT_EQ(0, answer.unserialize(text));
    ASSERT_NE(nullptr, answer.getObjectAccessor(1, 1));
    EXPECT_EQ(c.code, answer.getObjectAccessor(1, 1)->getint64(6));
    if (c.stored) ++stored;
    EXPECT_EQ(stored == 1, access(root.file("config/instance_1.ini").c_str(), F_OK) == 0);
    EXPECT_NE(0, access(root.file("config/instance_2.ini").c_str(), F_OK));
  }
  std::vector<uint64_t> ids;
  std::vector<std::string> names;
  // 42 is the ClientId of platform.ini and 125 the number the request put in its entity; client 77
  // is unknown, so its list fails.
  ASSERT_EQ(0, ClientApplicationList().getInstanceList(42, 125, ids, names, nullptr, 1));
  EXPECT_EQ(std::vector<uint64_t>{1}, ids);
  EXPECT_EQ(std::vector<std::string>{"db01_5432"}, names);
  EXPECT_NE(0, ClientApplicationList().getInstanceList(77, 125, ids, names, nullptr, 1));
}

TEST(UnixSymbolicLink, ResolvesEveryLinkOfThePath) {
  qxtest::TempDir tmp;
  mkdir(tmp.file("real").c_str(), 0700);
  symlink("real", tmp.file("rel").c_str());
  // One link has an absolute target and the other a relative one, so "real" must be resolved
  // against the directory of the link that holds it.
  symlink(tmp.file("rel").c_str(), tmp.file("abs").c_str());
  // The temporary directory may itself lie below a link, so the expected path starts from its
  // physical form.
  char* base = realpath(tmp.path().c_str(), nullptr);
  const std::string real = std::string(base) + "/real";
  free(base);

  std::string physical;
  bool isLink = true;
  std::vector<std::string> chain;
  EXPECT_FALSE(UnixSymbolicLink::getPhysicalPath(tmp.file("abs"), physical, isLink, chain, true, false).IsError());
  EXPECT_EQ(real, physical);
  EXPECT_TRUE(isLink);
  // The chain holds each link's target as stored, in the order followed, so the relative "real" is
  // not expanded.
  EXPECT_EQ((std::vector<std::string>{tmp.file("rel"), "real"}), chain);
  EXPECT_FALSE(UnixSymbolicLink::getPhysicalPath(tmp.file("real"), physical, isLink, chain, true, false).IsError());
  EXPECT_FALSE(isLink);
  physical = "unchanged";
  EXPECT_TRUE(UnixSymbolicLink::getPhysicalPath(tmp.file("missing"), physical, isLink, chain, true, false).IsError());
  EXPECT_EQ("unchanged", physical);
}

}  // namespace
