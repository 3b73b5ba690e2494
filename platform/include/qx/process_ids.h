#pragma once
// This process's id and effective user, asked of the system once and again
// in the child of each fork: a job asks them at every journal line and every
// judgement of a name of the store.

#include <sys/types.h>

namespace qx {

// getpid(2), as the system answers it now.
pid_t processId();

// geteuid(2) as this process (or the child of a fork) first asked it: the
// user the store is judged for. A process that changes its effective user
// does so before it judges a name (a child starting as another account); one
// that changes it for a moment (an item's times put back as its owner) goes
// on judging as the store's user.
uid_t storeUser();

}  // namespace qx
