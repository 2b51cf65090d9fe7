// The API server process.
#include <cstdio>
#include <ctime>
#include <string>

#include "kernel/config.hpp"

namespace {

// Start-up failures before the process logger exists: one line on standard
// error, prefixed with the local date and time.
int FailStartup(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  return 1;
}

}  // namespace

int main() {
  const std::string path = kernel::config::FindConfigPath();
  auto cfg = kernel::config::LoadFromFile(path);
  if (!cfg) return FailStartup("load config: " + cfg.error().Message());
  if (auto valid = kernel::config::ValidateDistinctQueueURLs(cfg->SQS, cfg->FileSQS); !valid) {
    return FailStartup(valid.error().Message());
  }
  std::printf("oskren-api: configuration %s loaded and valid\n", path.c_str());
  return 0;
}
