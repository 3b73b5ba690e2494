#pragma once
// scripts/run's lock on the platform root: run/lock, made when missing
// through the store's door, locked (an exclusive BSD lock, which stays with
// the open file description for as long as any process holds a descriptor
// of it), the holder's line written in it, and run/last-job-id read now that
// no other run may change it. Each answer is a line for the script to read
// (qxscan_take_run.h), tab-separated:
//   busy  LINE           another run holds the lock, its first line LINE,
//                        then "PID<tab>PROGRAM" for each process this
//                        system shows holding it
//   bad   PATH  REFUSAL  the entry at PATH is not used (what it is)
//   cannot  PATH  WHY    the system refused a call on PATH
//   cannot write PATH  WHY  the holder's line could not be written

#include <string>

// Takes the lock; true with `lockFd` (close-on-exec) and `lastId` (the first
// line of run/last-job-id, "" when there is none) when it is held, false
// with the answer that refuses the run appended to `answer`.
bool takeRunLock(const std::string& holderLine, int& lockFd, std::string& lastId, std::string& answer);
