// Names the engine library's build for the host program.
#include "merrow_version.h"

const char* merrowVersion() { return "0.1"; }
