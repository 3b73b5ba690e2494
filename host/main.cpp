// merrow: the host program of the backup engine. It runs one process of a
// backup job: builds the job driver, hands it the command line and enters the
// mode the command line asks for (parent of a multi-stream job with
// "-parent", worker with "-child", otherwise a single process). Every mode
// ends the process itself.

#include <limits.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "MerrowBase.h"

namespace {

// This program's absolute path, so that a parent re-executes the very same
// program as its workers whatever directory and PATH they run with. Falls
// back to argument 0 when the system cannot tell.
std::string ownPath(const char* argv0) {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return argv0 != nullptr ? argv0 : "merrow";
  path[length] = '\0';
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = ownPath(argc > 0 ? argv[0] : nullptr);
  std::vector<char*> args(argv, argv + argc);
  if (args.empty()) args.push_back(nullptr);
  args[0] = &program[0];
  args.push_back(nullptr);

  std::unique_ptr<MerrowBase> job(new MerrowBase());
  job->ParseArgs(argc > 0 ? argc : 1, args.data());
  if (job->isChild != 0) return job->child();
  if (job->isParent != 0) return job->parent();
  return job->self();
}
