// The item-error filter: the registry list, the ENOENT switches, and the
// answers before and after initialisation.

#include <gtest/gtest.h>

#include <cerrno>

#include "job_fixture.h"

using jobtest::JobRoot;

namespace {

// The key has to be in registry.ini before initialize runs, because the ignore list is built from
// it. A second call rewrites the file, but the list from the first call stays in force.
void initializeWith(JobRoot& root, const char* value) {
  root.write("registry.ini", std::string("[FileSystemAgent]\nbackupDoNotReportFileError = ") + value + "\n");
  ErrorController::initialize(33, nullptr, 12, 29, "/results");
}

}  // namespace

TEST(ErrorController, RegistryListDecidesTheErrnoQuestion) {
  JobRoot root;
  // The value is split at commas and each piece is read as a number: the empty piece adds nothing,
  // and " 5x" loses its blank and its trailing letter, which leaves 13, 2 and 5.
  initializeWith(root, "13,,2, 5x");
  EXPECT_EQ(1, jobtest::countLog("Will ignore these errors: 13 2 5"));
  ErrorController::setIgnoreENOENT(false);  // so ENOENT falls back to the list
  const struct {
    int err;
    bool reported;
  } cases[] = {{EACCES, false}, {ENOENT, false}, {EIO, false}, {EPERM, true}, {EISDIR, true}};
  for (const auto& c : cases) EXPECT_EQ(c.reported, ErrorController::shouldReportError(c.err)) << c.err;
  // The path question never consults the list.
  EXPECT_TRUE(ErrorController::shouldReportError("/data/a", EACCES));
}

TEST(ErrorController, UnexpectedValuesAreLoggedAndSkipped) {
  JobRoot root;
  // Values outside the 32-bit range would wrap into real errno values
  // (4294967309 into 13, EACCES).
  initializeWith(root, "0,abc,4294967309,99999999999999999999999,-5");
  for (const char* value : {"0", "abc", "4294967309", "99999999999999999999999", "-5"})
    EXPECT_EQ(1, jobtest::countLog(std::string("Unexpected value '") + value +
                                   "' in registry key backupDoNotReportFileError"))
        << value;
  // The summary line is logged even when no value survives.
  EXPECT_EQ(1, jobtest::countLog("Will ignore these errors:"));
  EXPECT_TRUE(ErrorController::shouldReportError(EACCES));
}

TEST(ErrorController, EnoentIsPassedOverOnlyWhileBothSwitchesAreOn) {
  JobRoot root;
  // The list holds 13 but not ENOENT (2), so the two switches alone decide below. With 2 listed,
  // the errno question would answer false even with ignoring switched off.
  initializeWith(root, "13");
  const struct {
    bool ignore, tolerated, reported;
  } cases[] = {{true, true, false}, {false, true, true}, {true, false, true}, {false, false, true}};
  for (const auto& c : cases) {
    ErrorController::setIgnoreENOENT(c.ignore);
    ErrorController::setErrorsTolerated(c.tolerated);
    EXPECT_EQ(c.reported, ErrorController::shouldReportError(ENOENT));
    EXPECT_EQ(c.reported, ErrorController::shouldReportError("/data/gone", ENOENT));
  }
}

TEST(ErrorController, FirstInitializationKeepsItsList) {
  JobRoot root;
  initializeWith(root, "13");
  initializeWith(root, "5");
  EXPECT_FALSE(ErrorController::shouldReportError(EACCES));
  // EIO is 5, the value of the second call; it is still reported because that call did not replace
  // the list.
  EXPECT_TRUE(ErrorController::shouldReportError(EIO));
}

TEST(ErrorController, BeforeInitializationEverythingIsReportedAndOneComplaintLogged) {
  JobRoot root;
  ErrorController::setErrorsTolerated(false);
  for (int err : {EACCES, ENOENT, EIO}) EXPECT_TRUE(ErrorController::shouldReportError(err));
  // The setter and three questions have run by now, yet the complaint is in the log once, not once
  // per call.
  EXPECT_EQ(1, jobtest::countLog("not initialized"));
  EXPECT_EQ(nullptr, ErrorController::GetQxErrorControl());
}
