#pragma once
// Whether a worker's parent is gone.
//
// A worker is started by its parent, whose pid it is given ("-child"). The
// parent is gone once signal 0 no longer reaches that pid, or once the
// system names another process as the worker's parent (getppid): a parent
// that ends hands its workers to another process at once, before it is
// reaped, and a pid that another process takes later does not bring it back.
// Once found gone, the parent stays gone for the rest of the process.
//
// A worker whose parent is gone no longer works for the job: the job may
// have been run again, and even completed, meanwhile. It writes nothing more
// into the job's records (archive, journal, index, failures and results
// files, restart state): the platform's write gate (qx/write_gate.h), which
// the worker sets once it knows its parent (serveParent), drops every record
// but the invalid mark of its own archive file. Where the worker asks for
// its parent itself, it says that the parent is gone, and it ends with its
// archive file marked invalid (MerrowBase::exitHere, ClosePipeLine).

#include <cstdint>

class StopPollGate;

// Whether the parent `parentPid` of this process is gone. False for 0 (a
// process that has no parent: the parent of a job, a single process) and
// for the pid of this very process (job code run in the process that stands
// for its parent, as tests run it). With `poll`, a parent not yet found gone
// is asked about only when `poll` says an ask is due (a caller on a hot
// path); a parent found gone is gone without asking.
bool parentGone(int32_t parentPid, StopPollGate* poll = nullptr);

// Makes `parentPid` the parent this worker serves the job for: from now on
// no record of the job reaches a file once the system names another
// process as the worker's parent, whatever call writes it (the write gate,
// qx::setWriteGate, asked just before each write; it looks at the system
// when its last look is a millisecond old, and after any stop of the
// process). 0 (no parent), or the pid of this very process, lifts the gate.
void serveParent(int32_t parentPid);
