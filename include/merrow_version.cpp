// Gives the engine library one translation unit of its own, so it links
// before any subsystem has sources, and names its build for the host program.
#include "merrow_version.h"

const char* merrowVersion() { return "0.1"; }
