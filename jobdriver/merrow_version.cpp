// Names the engine library's build for the host program.
#include "jobdriver/merrow_version.h"

const char* merrowVersion() { return "0.1"; }
