// The API server process. Start-up is assembled here as the modules land.
#include <cstdio>

int main() {
  std::puts("oskren-api: nothing to serve yet");
  return 0;
}
