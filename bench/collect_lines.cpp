// Measures collect-line decoding: plain, escaped and kind-prefixed lines.
//   bench_collect_lines [lines]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CollectLine.h"

// Times DecodeCollectLine over three fixed lines taken in turn, stops with status 1 at the first
// line it refuses, and prints the rate. The options, the result and the error text are made once
// before the clock starts, so the loop reuses them.
int main(int argc, char** argv) {
  const int count = argc > 1 ? atoi(argv[1]) : 1000000;
  const std::vector<std::string> samples = {
      "/home/user/projects/engine/src/collect_line_syntax.cpp",
      "/var/lib/data/a%20file%20with%20blanks.txt",
      "/srv/share/deeply/nested/directory/structure/with/many/components/file.bin",
  };
  CollectLineOptions options;
  DecodedCollectLine decoded;
  std::string error;
  size_t total = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    // The remainder picks the sample: i = 0, 1, 2 take each once, and i = 3 starts over.
    const std::string& line = samples[static_cast<size_t>(i) % samples.size()];
    if (DecodeCollectLine(line, options, decoded, error) != 0) {
      fprintf(stderr, "decode failed: %s\n", error.c_str());
      return 1;
    }
    total += decoded.entry.size();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%d lines: %.3f s, %.2f M lines/s (%zu entry bytes)\n", count, seconds, count / seconds / 1e6, total);
  return 0;
}
