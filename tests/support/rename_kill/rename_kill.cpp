// Preloaded into a child process (LD_PRELOAD) by a test, this library ends the process with
// SIGKILL right after the first rename into or out of an upload staging folder (a path holding
// ".uploads-") whose new name ends with the text of KESTRIN_TEST_KILL_AFTER_RENAME: the cut of a
// kill -9 at that very moment, which no timing of the test could hit. Other renames are as they
// are.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool ends_with(const char* text, const char* end) {
  const size_t n = std::strlen(text), m = std::strlen(end);
  return m <= n && std::strcmp(text + n - m, end) == 0;
}

void maybe_kill(const char* from, const char* to) {
  const char* end = std::getenv("KESTRIN_TEST_KILL_AFTER_RENAME");
  if (end == nullptr || *end == '\0') return;
  if (std::strstr(from, ".uploads-") == nullptr && std::strstr(to, ".uploads-") == nullptr) return;
  if (ends_with(to, end)) ::kill(::getpid(), SIGKILL);
}

}  // namespace

extern "C" {

int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
  static auto real =
      reinterpret_cast<int (*)(int, const char*, int, const char*)>(dlsym(RTLD_NEXT, "renameat"));
  const int r = real(olddirfd, from, newdirfd, to);
  if (r == 0) maybe_kill(from, to);
  return r;
}

}  // extern "C"
