#pragma once
// The platform's own modules: small shared libraries built beside the
// platform's library that hold the code calling a large client library (the
// XML parser, the PostgreSQL client), so that a process loads that library,
// and the loader resolves its symbols, only when it first uses it.

#include <string>

namespace qx {

// The table of functions the module `fileName` ("libqxxml.so") hands out
// through its one entry `entry`, loaded once per process: from the folder
// the platform's own code lies in (its library, or the program it is built
// into), by the absolute path, and only after that path is judged as a
// program the platform starts is (qx/trusted_program.h: only root or this
// user could have put or changed it). Null when the module cannot be used,
// with `why` naming it and the cause: "cannot load the module
// /opt/x/lib/libqxxml.so: the folder /opt/x/lib may be written by any
// user". A failure stays for the life of the process.
const void* loadModule(const char* fileName, const char* entry, std::string& why);

}  // namespace qx
