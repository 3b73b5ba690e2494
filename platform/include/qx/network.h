#pragma once
// Remote commands between hosts: `CQxNetwork`, the channel between the
// process that sent a remote command and the process the command started on
// the other host.
//
// This platform does not carry remote commands yet: no process is started by
// one, so attaching back to a caller always fails, with a clear error.

#include "qx/error.h"

class CQxNetwork {
 public:
  CQxNetwork() {}
  ~CQxNetwork() {}
  CQxNetwork(const CQxNetwork&) = delete;
  CQxNetwork& operator=(const CQxNetwork&) = delete;

  // Connects this process to the channel of the remote command that started
  // it. Success when attached; otherwise an error made from ENOTCONN with the
  // text "not started by a remote command: no caller to attach back to",
  // which is the answer for every process here. `flag` is set to false (no
  // session was resumed). The arguments are the process's command line.
  CWuError AttachBackToCaller(int argc, char** argv, bool& flag);
};
