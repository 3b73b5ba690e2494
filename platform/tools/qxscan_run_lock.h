#pragma once
// What scripts/run asks of the programs' one judge about the root's names:
// its lock (run/lock), the last job id it gave (run/last-job-id) and the
// settings files it completes. Each answer is one line per name on
// standard output, tab-separated, for the script to read:
//   ok                     the names are sound (made when missing)
//   held  id  TEXT         the lock is taken; run/last-job-id holds TEXT
//   held  none             the lock is taken; there is no run/last-job-id
//   held  bad  REFUSAL     the lock is taken; run/last-job-id is refused
//   busy  LINE             another run holds the lock, its first line LINE,
//                          then "PID<tab>PROGRAM" for each process this
//                          system shows holding it
//   bad   PATH  REFUSAL    the entry at PATH is not used (what it is)
//   cannot  PATH  WHY      the system refused a call on PATH
//   cannot write PATH  WHY the holder's line could not be written
//   root  REFUSAL          the platform root is refused
//   file  PATH             a file named after FD LINE: a file of this
//                          user's with one name
//   none  PATH             a file named after FD LINE: nothing is there

#include <string>
#include <vector>

// qxscan --run-lock: the root judged as every program judges it (`rootRefusal`
// gives "" or why not), then its folder run/ and file run/lock made when
// missing, through the store's door, and judged. With `fd` (>= 0, open on
// run/lock) and `holderLine`: the lock taken on that descriptor (an
// exclusive BSD lock, which stays with the open file description when this
// process ends), the holder's line written there and run/last-job-id read.
// Prints the answer; returns 0 when it could be given.
// Once the lock is held, each of `files` is judged as the programs judge a
// file they read, a line each after the answer.
int runLockForm(const std::string& rootRefusal, int fd, const std::string& holderLine,
                const std::vector<std::string>& files);
