// qxdump: shows a person what the local platform holds.
//   qxdump                 the platform root and its layout
//   qxdump FILE            the records of an archive or index file, or a journal
#include <cstdio>
#include <string>
#include <vector>

#include "qx/frame.h"
#include "qx/platform.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("platform root: %s\n", qx::platformRoot().c_str());
    printf("  registry.ini          registry values by section\n");
    printf("  platform.ini          installation facts\n");
    printf("  knobs.ini             calls made to refuse (absent: all succeed)\n");
    printf("  log/                  the process log\n");
    printf("  jobs/<jobId>/journal  job-manager journal of a job\n");
    printf("  archive/              archive files and their catalog\n");
    printf("  index/                index records\n");
    return 0;
  }
  std::vector<qx::QxFrame> frames;
  std::string error;
  bool ok = qx::readFrames(argv[1], frames, &error);
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& h = frames[i].header;
    printf("%6zu kind=%u type=0x%X pid=%u length=%llu\n", i, h.kind, h.type, h.pid,
           static_cast<unsigned long long>(h.length));
  }
  if (!ok) {
    fprintf(stderr, "qxdump: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
