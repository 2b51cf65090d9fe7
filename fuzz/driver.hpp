#pragma once
// The fuzz targets' common frame. A target defines LLVMFuzzerTestOneInput,
// as libFuzzer expects, and FuzzSeeds, the valid inputs its mutations start
// from. The driver (driver.cpp) runs it:
//
//   fuzz_cbor                       mutates the seeds for 10 s
//   fuzz_cbor -max_total_time=60    for 60 s
//   fuzz_cbor -runs=100000 -seed=7  a fixed number of inputs from a fixed seed
//   fuzz_cbor crash-input.bin ...   replays the given files once each
//
// Mutation is blind (no coverage feedback, since the project's compiler has
// no libFuzzer) and deterministic for a given seed, so a failure reported by
// CI is reproduced by rerunning with the seed it printed. A crashing input is
// printed in hex before the sanitizer ends the process or a failed Check
// aborts it. Built with clang and OSKREN_LIBFUZZER, the targets run on
// libFuzzer instead (libfuzzer_seeds.cpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

std::vector<std::vector<std::uint8_t>> FuzzSeeds();

namespace fuzz {

// Ends the run as a failure when a property of the target does not hold.
inline void Check(bool ok) {
  if (!ok) std::abort();
}

// For targets that read text with one of several readers, the first byte
// picking the reader: runs it on the rest of the input (nothing for none).
using TextReader = void (*)(std::string_view text);
inline void RunPicked(const std::uint8_t* data, std::size_t size, std::initializer_list<TextReader> readers) {
  if (size == 0) return;
  readers.begin()[data[0] % readers.size()](std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
}

// The seed that gives text to the reader numbered reader.
inline std::vector<std::uint8_t> Picked(std::uint8_t reader, std::string_view text) {
  std::vector<std::uint8_t> seed{reader};
  seed.insert(seed.end(), text.begin(), text.end());
  return seed;
}

}  // namespace fuzz
