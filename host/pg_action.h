#pragma once
// The host program's answer to a standby's remote command ("-pgAction").

// Runs the remote action the command line names on this host's PostgreSQL
// server and replies to the caller. The process's exit status: 0 when it
// replied, 1 otherwise. A command line it refuses is told on standard error
// in one line.
int runPgAction(int argc, char** argv);
