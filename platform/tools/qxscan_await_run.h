#pragma once
// qxscan --await-run WAIT STOP SCRIPT: how scripts/run waits for the
// processes of its run before it ends. They are the processes that hold the
// run's lock (descriptor 9, run/lock: the job's parent and every worker keep
// it), this process, its parent and the script (pid SCRIPT) aside. It waits up to WAIT seconds
// for them to end; then, when STOP is not 0, it asks each that still holds
// the lock to end (SIGTERM) and waits up to STOP seconds more. A line
// "PID<tab>PROGRAM" for each process of the run that still runs then.
//
// Exit status: 0 when none runs any more, 1 when some still run, 2 for a
// bad command line or no lock on descriptor 9.

// The form; argv[1] is "--await-run".
int awaitRunForm(int argc, char** argv);
