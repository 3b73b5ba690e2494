// merrow: the host program of the backup engine.
#include <cstdio>

#include "merrow_version.h"
#include "qx/platform.h"

int main() {
  printf("merrow %s, platform root %s\n", merrowVersion(), qx::platformRoot().c_str());
  return 0;
}
