// The remote-command channel: no process here is started by a remote command.

#include "qx/network.h"

#include <errno.h>

CWuError CQxNetwork::AttachBackToCaller(int, char**, bool& flag) {
  flag = false;
  return FXErrorUtil::ErrorErrNo(QX_CODE_LOCATION, ENOTCONN,
                                 "not started by a remote command: no caller to attach back to");
}
