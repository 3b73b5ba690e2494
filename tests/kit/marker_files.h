#pragma once
// Test kit: marker files made at a name the way another user could make
// them, and the log line of a marker the platform ignored.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qxtest {

// The user whom the tests give planted markers ("nobody" on most systems).
constexpr uid_t kOtherUser = 65534;

// What is made at a marker's name.
enum class Planted {
  kOwnFile,       // an empty file of this process's user
  kOwnDirectory,  // a directory of this process's user
  kOtherUser,     // an empty file of kOtherUser
  kLink,          // a symbolic link to the target, a file of this process's user
  kDanglingLink,  // a symbolic link to the target's name, with nothing there
  kSecondName,    // a second name (hard link) of the target
};

// What `how` makes, in words, for test messages.
const char* describe(Planted how);

// Makes `how` at `path`; `target` is the file a link or second name leads
// to (made, holding "keep\n", unless the link dangles). Fails the current
// test when it cannot.
void plantMarker(const std::string& path, Planted how, const std::string& target);

// The log lines saying that the marker at `path` was ignored and naming the
// owner `owner`.
size_t ignoredMarkerLines(const std::string& path, uid_t owner);

}  // namespace qxtest
