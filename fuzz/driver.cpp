/*
 * Runs a fuzz target in a plain process, either on the files named on the command line or on
 * mutated copies of the target's seeds. In the second case the seeds run unchanged first, then
 * Mutator derives one input after another until the count or the time is used up. Each input
 * passes through Run, which publishes it in a global pointer so that the abort handler and the
 * sanitizer callback can print it. Those hooks must be installed before the first input runs.
 */
#include "driver.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using Input = std::vector<std::uint8_t>;

// Limits mutated inputs only; seeds and replayed files run at their full length.
constexpr std::size_t kMaxInput = 8192;
constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1f, 0x20, 0x3b, 0x40, 0x41,
                                         0x45, 0x58, 0x5f, 0x7f, 0x80, 0x85, 0x9f, 0xa0, 0xbf, 0xc5, 0xf5, 0xff,
                                         '"',  '\\', '{',  '}',  '[',  ']',  '=',  '-',  '_',  '+',  '/'};

// The input being run, for the report when it crashes.
const Input* current = nullptr;

void PrintCurrent() {
  if (current == nullptr) return;
  std::fprintf(stderr, "\nfuzz: crashing input (%zu bytes, hex): ", current->size());
  for (std::uint8_t b : *current) std::fprintf(stderr, "%02x", b);
  std::fprintf(stderr, "\n");
}

// A property that does not hold aborts the run (fuzz::Check): the input is
// printed first, as before a sanitizer's report.
void PrintOnAbort(int sig) {
  PrintCurrent();
  // The default action is restored before raising again, so the process still dies of the signal
  // instead of returning to this handler.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The input must outlive the call, since current only points to it. Clearing the pointer
// afterwards keeps a later failure outside the target from being blamed on this input.
int Run(const Input& input) {
  current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current = nullptr;
  return 0;
}

// Every choice comes from rng_, so the seed and the order of draws fix the whole sequence. Adding,
// removing or reordering a draw changes the inputs that an old seed yields. The seed list is held
// by reference and must outlive the mutator unchanged.
class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<Input>& seeds) : rng_(seed), seeds_(seeds) {}

  // Each input starts from a fresh copy of a seed and gets 1 to 8 mutations on top of each other;
  // nothing carries over to the next. Between rounds it may exceed kMaxInput, as the cut comes
  // last.
  Input Next() {
    Input x = seeds_[Below(seeds_.size())];
    int rounds = 1 + static_cast<int>(Below(8));
    for (int i = 0; i < rounds; ++i) Mutate(x);
    if (x.size() > kMaxInput) x.resize(kMaxInput);
    return x;
  }

 private:
  // Gives 0 to n - 1, and 0 for n == 0 to avoid dividing by zero. That 0 is no valid index into an
  // empty vector, so callers that index test for emptiness first.
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  void Mutate(Input& x) {
    // The extra 1 allows the position just past the end, so insertions can append and also work on
    // an empty input.
    std::size_t at = Below(x.size() + 1);
    switch (Below(9)) {
      case 0:  // flip a bit
        if (!x.empty()) x[Below(x.size())] ^= static_cast<std::uint8_t>(1u << Below(8));
        break;
      case 1:  // a random byte
        if (!x.empty()) x[Below(x.size())] = static_cast<std::uint8_t>(rng_());
        break;
      case 2:  // a byte that means something to the parsers
        if (!x.empty()) x[Below(x.size())] = kInteresting[Below(std::size(kInteresting))];
        break;
      case 3: {  // insert a few bytes
        std::size_t n = 1 + Below(8);
        for (std::size_t i = 0; i < n; ++i)
          x.insert(x.begin() + static_cast<std::ptrdiff_t>(at), kInteresting[Below(std::size(kInteresting))]);
        break;
      }
      case 4: {  // erase a range
        if (x.empty()) break;
        // The length is bounded by what is left after from: with 10 bytes and from 7, n is 1 to 3,
        // so the range ends at the last byte at most.
        std::size_t from = Below(x.size()), n = 1 + Below(std::min<std::size_t>(16, x.size() - from));
        x.erase(x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      case 5:  // truncate
        x.resize(Below(x.size() + 1));
        break;
      case 6: {  // repeat a range
        if (x.empty()) break;
        std::size_t from = Below(x.size()), n = 1 + Below(std::min<std::size_t>(64, x.size() - from));
        // Copied out first, because a vector must not insert a range of its own elements.
        Input part(x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(from + n));
        x.insert(x.begin() + static_cast<std::ptrdiff_t>(at), part.begin(), part.end());
        break;
      }
      case 7: {  // splice in a piece of another seed
        const Input& other = seeds_[Below(seeds_.size())];
        if (other.empty()) break;
        // Unlike the ranges above, the piece has no fixed limit and may be the whole seed.
        std::size_t from = Below(other.size()), n = 1 + Below(other.size() - from);
        x.insert(x.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                 other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      default: {  // overwrite a big-endian length or count with an edge value
        static constexpr std::uint64_t kEdges[] = {0, 1, 23, 24, 255, 256, 1023, 1024, 65535, 0xFFFFFFFF, ~0ULL};
        std::uint64_t v = kEdges[Below(std::size(kEdges))];
        // The width is 1, 2, 4 or 8 bytes. Edge 256 at width 2 writes 01 00, while width 1 keeps
        // only the low byte, 00. Writing stops at the end of the input, so the size never changes.
        std::size_t width = std::size_t{1} << Below(4);
        for (std::size_t i = 0; i < width && at + i < x.size(); ++i) {
          x[at + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
        }
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  const std::vector<Input>& seeds_;
};

// Leaves value alone when the prefix differs, so defaults survive. Text that is not a number reads
// as 0, which for -runs= means no mutated inputs.
bool Flag(std::string_view arg, std::string_view name, long long& value) {
  if (arg.substr(0, name.size()) != name) return false;
  value = std::atoll(std::string(arg.substr(name.size())).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(PrintCurrent);
#endif
  std::signal(SIGABRT, PrintOnAbort);
  // A negative runs means no count was given and time decides; otherwise the count decides and
  // seconds is ignored.
  long long seconds = 10, runs = -1, seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (Flag(arg, "-max_total_time=", seconds) || Flag(arg, "-runs=", runs) || Flag(arg, "-seed=", seed)) continue;
    if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "fuzz: unknown option %s\n", argv[i]);
      return 2;
    }
    files.emplace_back(arg);
  }

  if (!files.empty()) {
    // Replay never builds the seeds. An unreadable file ends it with status 2, after the files
    // before it have already run.
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", path.c_str());
        return 2;
      }
      Run(Input(std::istreambuf_iterator<char>(in), {}));
    }
    std::printf("fuzz: replayed %zu inputs\n", files.size());
    return 0;
  }

  std::vector<Input> seeds = FuzzSeeds();
  // The empty input is tested too, and it guarantees that Mutator has at least one seed to pick
  // from.
  seeds.emplace_back();
  for (const auto& s : seeds) Run(s);

  Mutator mutator(static_cast<std::uint64_t>(seed), seeds);
  auto start = std::chrono::steady_clock::now();
  // Timing starts after the seeds have run. The deadline is looked at only between inputs, so a
  // slow one can overrun it.
  auto deadline = start + std::chrono::seconds(seconds);
  long long done = 0;
  while (runs < 0 ? std::chrono::steady_clock::now() < deadline : done < runs) {
    Run(mutator.Next());
    ++done;
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fuzz: %lld inputs from %zu seeds in %.1f s (seed %lld), no failure\n", done, seeds.size(), elapsed,
              seed);
  return 0;
}
