// Items whose path leads through a folder that another user swapped for a
// link after the scan: both item openers record them as failed items, with
// the link's owner as their reason, and never open what lies behind the link.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ErrorController.h"
#include "MerrowFile.h"
#include "item_opening_fixture.h"

using qxtest::ItemOpeningRoot;
using qxtest::OpenedItem;

namespace {

const uid_t kUser = 65534;

}  // namespace

TEST(FolderLinkOpening, ItemsBehindAnotherUsersFolderLinkFailWithTheLinksOwnerInBothModes) {
  for (const bool readerMode : {false, true}) {
    SCOPED_TRACE(readerMode ? "collect-file reader" : "collect stream");
    ItemOpeningRoot t;
    // The user's folder as the scan saw it, and a folder only root may read.
    ASSERT_EQ(0, mkdir(t.path("user").c_str(), 0755));
    ASSERT_EQ(0, chown(t.path("user").c_str(), kUser, kUser));
    qxtest::TempDir secret;
    ASSERT_EQ(0, chmod(secret.path().c_str(), 0700));
    ASSERT_EQ(0, mkdir(secret.file("inner").c_str(), 0700));
    qxtest::writeText(secret.file("file"), "root only\n");
    ASSERT_EQ(0, chmod(secret.file("file").c_str(), 0600));
    t.file("after");
    // Swapped after the scan for the user's link to root's folder.
    ASSERT_EQ(0, rename(t.path("user").c_str(), t.path("user-moved").c_str()));
    ASSERT_EQ(0, symlink(secret.path().c_str(), t.path("user").c_str()));
    ASSERT_EQ(0, lchown(t.path("user").c_str(), kUser, kUser));

    auto file = t.makeFile(true);
    ErrorController::setIgnoreENOENT(false);
    FILE* failures = fopen(t.path("failures").c_str(), "w+");
    const std::vector<std::string> lines =
        readerMode ? std::vector<std::string>{"???" + t.path("user/file"), "D??" + t.path("user/inner"),
                                              "???" + t.path("after")}
                   : std::vector<std::string>{t.path("user/file"), t.path("user/inner") + "/", t.path("after")};
    const std::vector<OpenedItem> items =
        readerMode ? t.openAllFromReader(*file, lines, failures) : t.openAll(*file, lines, failures);

    // Only the item outside the link is opened.
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(t.path("after"), items[0].name);
    EXPECT_TRUE(items[0].open);
    EXPECT_EQ(1, items[1].result);
    EXPECT_EQ(1u, file->mItemCounters[0]);
    EXPECT_EQ(1u, file->mItemCounters[1]);
    const std::string reason = " a folder on its path is a link of user 65534";
    EXPECT_EQ((std::vector<std::string>{t.path("user/file") + reason, t.path("user/inner") + reason}),
              t.resultsLines());
    EXPECT_EQ((std::vector<std::string>{t.path("user/file") + ":13", t.path("user/inner") + ":13"}),
              qxtest::failuresLines(failures));
    fclose(failures);
  }
}
