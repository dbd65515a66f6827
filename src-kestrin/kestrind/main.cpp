// kestrind: the backend executable.
#include <cstdio>

int main() {
  std::puts("kestrind: nothing to do yet");
  return 0;
}
