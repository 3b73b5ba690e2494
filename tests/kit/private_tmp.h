#pragma once
// Test kit: a /tmp of the test process's own. Every test binary takes one at
// its start when it can (kit.cpp), so its roots and the engine's marker
// files that its tests create stay out of the host's /tmp: there, a marker
// would change what every engine process on the host does while it exists.
// A test that creates markers requires one (QX_REQUIRE_PRIVATE_TMP).

#include <gtest/gtest.h>

#include <string>

namespace qxtest {

// Gives the process, once, an empty /tmp of its own: a tmpfs mounted over
// /tmp in the process's own mount namespace (mount_namespace.h), which the
// processes it starts afterwards (workers, servers) inherit. It lasts as
// long as the process; the host's /tmp is out of its sight from then on, so
// the call comes before the test makes anything under /tmp (a TempRoot, a
// server). Returns "" when the process has one, else why not; later calls
// return the first answer.
const std::string& privateTmp();

// Mounts the tmpfs over /tmp now, for a process already in a mount
// namespace of its own (a test of the kit). "" or why not.
std::string mountPrivateTmp();

}  // namespace qxtest

// Skips the current test, with the reason, when the process cannot have a
// /tmp of its own; otherwise the process has one from here on.
#define QX_REQUIRE_PRIVATE_TMP()                                                      \
  do {                                                                                \
    const std::string& qxPrivateTmpProblem_ = ::qxtest::privateTmp();                 \
    if (!qxPrivateTmpProblem_.empty()) GTEST_SKIP() << "no /tmp of its own: " << qxPrivateTmpProblem_; \
  } while (0)
