// The metadata file at its worst for the reader: one very long environment key above a large
// array. Reading it at start must cost memory in proportion to the file, not to the key's length
// times the array's. This executable counts the bytes it has allocated to tell.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "fixture.hpp"
#include "metadata/loader.hpp"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace kestrin::metadata {
namespace {

using namespace test;

class WorstCaseTest : public AppDataTest {};

TEST_F(WorstCaseTest, ALongKeyOverALargeArrayIsReadInLittleMemory) {
  std::string text = R"({"kestrin":{"pid":1,"ssl_strategy":null},"environments":{")";
  text += std::string(100'000, 'k');
  text += R"(":{"path":"/nowhere","env_type":"project","services":[)";
  for (int i = 0; i < 20'000; ++i) text += i == 0 ? "{}" : ",{}";
  text += R"(],"borrow_venv_from":null}}})";
  put(file(), text);
  ASSERT_GT(text.size(), 140'000u);

  const size_t before = g_live.load();
  g_peak.store(before);
  auto loaded = load_metadata(dir_);
  const size_t peak = g_peak.load() - before;
  // The services are not records, so the file is rebuilt from the folders on disk (none).
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(loaded->environments.empty());
  EXPECT_LT(peak, size_t(64) << 20) << "peak of " << (peak >> 20) << " MiB";
}

}  // namespace
}  // namespace kestrin::metadata
