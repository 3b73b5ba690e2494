#pragma once
// Test kit: a mount namespace of the test process's own, so that what a test
// mounts (a read-only folder, a private /tmp) is seen by the test process and
// the processes it starts afterwards, and by no other.

#include <string>

namespace qxtest {

// Moves the process into a mount namespace of its own, once: a copy of the
// mount table in which every mount is private, so nothing mounted in it
// reaches another namespace. Returns "" when the process is in one, else
// why it could not be made; later calls return the first answer. Needs the
// privilege to mount, and a process that runs one thread (the system
// refuses a namespace to a thread that shares its file-system context).
const std::string& ownMountNamespace();

// The same, made now, whatever an earlier call did: for a child process
// whose root differs from its parent's (a test of the kit in a chroot).
std::string enterOwnMountNamespace();

}  // namespace qxtest
