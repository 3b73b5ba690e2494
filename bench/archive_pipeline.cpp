// Measures the local archive pipeline on the path every item takes: a
// 1160-byte header buffer, data buffers and an end-of-file record per item.
//   bench_archive_pipeline [items] [data bytes per item] [worker]
// With "worker" the process writes as a worker of a job does: for the parent
// that started it (here the shell), each write asking whether that parent is
// still its parent (qx/write_gate.h).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ParentWatch.h"
#include "kit.h"
#include "qx/archive.h"

int main(int argc, char** argv) {
  const int items = argc > 1 ? atoi(argv[1]) : 20000;
  const unsigned dataBytes = argc > 2 ? static_cast<unsigned>(atoi(argv[2])) : 65536;
  const bool worker = argc > 3 && strcmp(argv[3], "worker") == 0;
  if (worker) serveParent(getppid());
  qxtest::TempRoot root;

  QXArchive archive(nullptr, true, nullptr);
  SetupPipelineArgs_t setup;
  setup.setupVersion = 1;
  setup.jobId = 1;
  CreateArgs_t create;
  CreateRet_t created;
  if (archive.setupPipeline(&setup, "", nullptr) != 0 || archive.create(&create, &created) != 0) {
    fprintf(stderr, "cannot set up the archive\n");
    return 1;
  }

  auto send = [&](unsigned type, unsigned size) {
    unsigned granted = 0;
    char* buffer = archive.AllocateDataBuffer(size, &granted, false);
    if (buffer == nullptr || granted < size) return false;
    memset(buffer, 'x', size);
    return archive.WriteBuffer(type, size, nullptr) == 0;
  };

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < items; ++i) {
    if (!send(0x80, 1160) || !send(0x02, dataBytes) || !send(0x82, 0)) {
      fprintf(stderr, "write failed at item %d\n", i);
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double bytes = static_cast<double>(items) * (1160.0 + dataBytes);
  printf("%d items, %u data bytes each%s: %.3f s, %.0f items/s, %.1f MB/s, %.2f us per buffer\n", items,
         dataBytes, worker ? ", as a worker" : "", seconds, items / seconds, bytes / seconds / 1e6,
         seconds * 1e6 / (3.0 * items));
  ClosePipelineArgs_t close(ClosePipelineArgs_t::kLastBuffer, 1);
  archive.closeAfile();
  archive.closePipeline(&close);
  return 0;
}
