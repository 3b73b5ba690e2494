#pragma once
// qxscan --take-run LINE STREAMS HOST -- PROGRAM [ARGUMENT...]: how
// scripts/run takes the platform root it runs on. This process judges and
// takes the root as every program does, takes the run's lock through the
// store's door (qxscan_run_lock.h), sets the run up (qxscan_prepare_run.h),
// and then becomes PROGRAM (the script again, under the same process id)
// with what it holds:
//   descriptor 8  the root folder it took, named to every program the
//                 script starts by QX_PLATFORM_ROOT_HELD ("8:DEVICE:INODE"),
//                 so that the whole run works in that folder whatever its
//                 path leads to later;
//   descriptor 9  run/lock, locked: the lock lasts as long as any process
//                 of the run holds it;
// and the answer in QX_RUN_TAKEN, a line each, tab-separated:
//   root  REFUSAL   the platform root is refused (shown as a terminal may
//                   show it), nothing held; else
//   path  PATH      the path that leads to the root taken, without a link
//                   or "." or ".." in it,
// then those of qxscan_run_lock.h and qxscan_prepare_run.h.
// Without LINE and the rest, the form only says, by its status 0, that this
// build knows it.

#include <string>

// The form, with `rootRefusal` why the root may not be used ("" when it may,
// taken). Returns only when PROGRAM could not be run (the status to exit
// with).
int takeRunForm(int argc, char** argv, const std::string& rootRefusal);
