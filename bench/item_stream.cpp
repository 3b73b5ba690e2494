// Measures one item's way through the file reader and the data sender into
// the archive, beside `cat FILE > /dev/null` and `tar -cf` of the same file
// in the same run: a large file of data, and a sparse file whose holes must
// cost nothing (`tar --sparse` for it).
//   bench_item_stream [work directory] [large MiB] [sparse GiB] [sparse data MiB] [read KiB] [rounds]
// The work directory (default: the system temporary directory) holds the
// files, tar's archives and the platform root, so every writer writes to the
// same file system. Each figure is the best of the rounds, page cache warm,
// each timed run started after a sync.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CFileReader.h"
#include "MerrowFile.h"
#include "archive_setup.h"
#include "kit.h"
#include "qx/archive.h"

namespace {

const uint64_t MiB = 1024 * 1024;

double seconds(const std::function<bool()>& run) {
  const auto start = std::chrono::steady_clock::now();
  if (!run()) {
    fprintf(stderr, "run failed\n");
    exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool shell(const std::string& command) { return system(command.c_str()) == 0; }

// Writes `size` bytes of varied, never-zero data.
bool writeLarge(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(MiB);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(1 + (i * 131 + i / 4093) % 251);
  for (uint64_t done = 0; done < size; done += block.size()) {
    block[0] = static_cast<char>(1 + (done / MiB) % 200);
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return false;
  }
  return close(fd) == 0;
}

// `apparent` bytes with `data` bytes of data in 1 MiB extents spread evenly.
bool writeSparse(const std::string& path, uint64_t apparent, uint64_t data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(MiB, 'x');
  const uint64_t extents = std::max<uint64_t>(data / MiB, 1);
  const uint64_t stride = apparent / extents;
  for (uint64_t i = 0; i < extents; ++i)
    if (pwrite(fd, block.data(), block.size(), static_cast<off_t>(i * stride + stride / 2)) != static_cast<ssize_t>(MiB))
      return false;
  return ftruncate(fd, static_cast<off_t>(apparent)) == 0 && close(fd) == 0;
}

// One item through the reader and the data sender into a new archive file.
bool sendThroughEngine(const std::string& path, uint64_t readKB, uint64_t jobId) {
  QXArchive archive(nullptr, true, nullptr);
  if (qxtest::openArchiveFile(archive, jobId) == 0) return false;
  MerrowFile file(&archive, nullptr, nullptr, nullptr);
  file.m_ReadBufSizeFromSubclient = readKB;
  if (lstat(path.c_str(), &file._statResults) != 0) return false;
  file._mapped_name = file._print_name = file.mActualPath = path;
  strncpy(file.fileHeader.h_filename, path.c_str(), sizeof(file.fileHeader.h_filename) - 1);
  file.fileHeader.h_offset = 1;
  if (file.mFileReader->initialize(path.c_str(), &file._statResults, false, false) != 0) return false;
  if (file.PopulateHeader(nullptr, nullptr) != 0 || file.SendHeader(nullptr) != 0) return false;
  if (file.ReadAndSendFileData(nullptr) != 0 || file.SendEndOfFileMessage(1) != 0) return false;
  archive.closeAfile();
  ClosePipelineArgs_t close(ClosePipelineArgs_t::kLastBuffer, 1);
  archive.closePipeline(&close);
  return true;
}

uint64_t allocatedBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

void measure(const char* label, const std::string& path, uint64_t apparent, bool sparse, uint64_t readKB, int rounds,
             const std::string& work) {
  const std::string tarFile = work + "/bench.tar";
  const std::string tar = std::string("tar ") + (sparse ? "--sparse " : "") + "-cf " + tarFile + " -C / " +
                          path.substr(1);
  double cat = 1e9, tarTime = 1e9, engine = 1e9;
  uint64_t archiveBytes = 0;
  shell("cat " + path + " > /dev/null");  // warm the page cache
  // Every timed run starts with no dirty pages left by the one before, and
  // tar and the engine take turns going first.
  auto runTar = [&] {
    sync();
    tarTime = std::min(tarTime, seconds([&] { return shell(tar); }));
    unlink(tarFile.c_str());
  };
  auto runEngine = [&](int round) {
    qxtest::TempRoot root;
    sync();
    engine = std::min(engine, seconds([&] { return sendThroughEngine(path, readKB, 100 + round); }));
    archiveBytes = allocatedBytes(qx::archiveFilePath(1));
  };
  for (int round = 0; round < rounds; ++round) {
    cat = std::min(cat, seconds([&] { return shell("cat " + path + " > /dev/null"); }));
    if (round % 2 == 0) {
      runTar();
      runEngine(round);
    } else {
      runEngine(round);
      runTar();
    }
  }
  const double mb = static_cast<double>(apparent) / 1e6;
  printf("%-28s %8.0f MB apparent, %8.0f MB allocated\n", label, mb, allocatedBytes(path) / 1e6);
  printf("  cat > /dev/null   %8.3f s  %9.1f MB/s\n", cat, mb / cat);
  printf("  tar -cf%s   %8.3f s  %9.1f MB/s\n", sparse ? " --sparse" : "         ", tarTime, mb / tarTime);
  printf("  reader + archive  %8.3f s  %9.1f MB/s  (%.2fx tar, %.2fx cat; archive %.0f MB)\n", engine, mb / engine,
         engine / tarTime, engine / cat, archiveBytes / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  const std::string work = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  const uint64_t largeMiB = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
  const uint64_t sparseGiB = argc > 3 ? strtoull(argv[3], nullptr, 10) : 4;
  const uint64_t sparseDataMiB = argc > 4 ? strtoull(argv[4], nullptr, 10) : 64;
  const uint64_t readKB = argc > 5 ? strtoull(argv[5], nullptr, 10) : 1024;
  const int rounds = argc > 6 ? atoi(argv[6]) : 5;

  char templ[4096];
  snprintf(templ, sizeof templ, "%s/bench_item_stream.XXXXXX", work.c_str());
  if (mkdtemp(templ) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = templ;
  setenv("TMPDIR", dir.c_str(), 1);  // the platform roots go beside the files
  const std::string large = dir + "/large";
  const std::string sparse = dir + "/sparse";
  if (!writeLarge(large, largeMiB * MiB) || !writeSparse(sparse, sparseGiB * 1024 * MiB, sparseDataMiB * MiB)) {
    fprintf(stderr, "cannot write the files in %s\n", dir.c_str());
    qxtest::removeTree(dir);
    return 1;
  }
  printf("read size %llu KiB, best of %d rounds, files in %s\n", static_cast<unsigned long long>(readKB), rounds,
         dir.c_str());
  measure("large file", large, largeMiB * MiB, false, readKB, rounds, dir);
  measure("sparse file", sparse, sparseGiB * 1024 * MiB, true, readKB, rounds, dir);
  qxtest::removeTree(dir);
  return 0;
}
