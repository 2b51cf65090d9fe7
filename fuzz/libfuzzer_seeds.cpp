// The fuzz targets' frame under libFuzzer (OSKREN_LIBFUZZER): libFuzzer runs
// LLVMFuzzerTestOneInput with its own main and options, and this hands it the
// target's FuzzSeeds. Run without a corpus directory or input files, a target
// starts from its seeds, written to a directory of its own that is removed
// when the run ends; given directories or files, libFuzzer uses those alone.
//
//   fuzz_cbor -max_total_time=60      coverage-guided from the seeds for 60 s
//   fuzz_cbor crash-input.bin         replays an input
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver.hpp"

namespace {

std::string g_seed_dir;
std::vector<char*> g_argv;

void RemoveSeeds() {
  std::error_code ec;
  std::filesystem::remove_all(g_seed_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if ((*argv)[i][0] != '-') return 0;  // a corpus or an input was named
  }
  std::string dir = (std::filesystem::temp_directory_path() / "oskren-fuzz-seeds-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 0;
  g_seed_dir = dir;
  std::atexit(RemoveSeeds);
  int n = 0;
  for (const auto& seed : FuzzSeeds()) {
    std::ofstream(g_seed_dir + "/seed-" + std::to_string(n++), std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  }
  g_argv.assign(*argv, *argv + *argc);
  g_argv.push_back(g_seed_dir.data());
  g_argv.push_back(nullptr);
  *argc += 1;
  *argv = g_argv.data();
  return 0;
}
