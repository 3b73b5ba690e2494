// The set-up and clean-up of a PostgreSQL test binary's CTest entries:
//
//   pg_template make DIR     the template cluster its test servers are copied
//                            from (pgserver.h), made once for all its cases
//   pg_template remove DIR   removes it after the last case
//
// Exit status 0 when done, 1 with the reason on standard error.

#include <cstdio>
#include <cstring>
#include <string>

#include "kit.h"
#include "pgserver.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "make") != 0 && std::strcmp(argv[1], "remove") != 0)) {
    std::fprintf(stderr, "usage: pg_template make|remove DIR\n");
    return 1;
  }
  const std::string dir = argv[2];
  if (std::strcmp(argv[1], "remove") == 0) {
    qxtest::removeTree(dir);
    return 0;
  }
  const std::string problem = qxtest::pgMakeTemplate(dir);
  if (!problem.empty()) {
    std::fprintf(stderr, "pg_template: %s\n", problem.c_str());
    return 1;
  }
  return 0;
}
