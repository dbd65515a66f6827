// The metadata file at its worst for the reader: one very long environment key above a large
// array. Reading it at start must cost memory in proportion to the file, not to the key's length
// times the array's. This executable counts the bytes it has allocated to tell.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "fixture.hpp"
#include "metadata/loader.hpp"
#include "metadata/store.hpp"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted(std::size_t n, std::align_val_t align = std::align_val_t{0}) {
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc takes a size that is a multiple of the alignment.
  void* p = a == 0 ? std::malloc(n == 0 ? 1 : n)
                   : std::aligned_alloc(a, (n + a - 1) / a * a + a * (n == 0));
  if (p == nullptr) throw std::bad_alloc();
  size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void* counted_or_null(std::size_t n, std::align_val_t align = std::align_val_t{0}) noexcept {
  try {
    return counted(n, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// Every form is replaced, the non-throwing and aligned ones too: a library that allocates through
// a form left out would get the runtime's own allocator, and its memory would come back here.
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_or_null(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_or_null(n); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_or_null(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_or_null(n, a);
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { uncounted(p); }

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

// A lookup in a registry of 3,000 projects that has not changed since it was last read or
// written does not parse it again: it allocates far less than the file's own size, where a parse
// takes several times that.
TEST_F(WorstCaseTest, ALookupInAnUnchangedLargeRegistryDoesNotParseIt) {
  EnvData d;
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "project-" + std::to_string(i) + "-1f2e3d4c5b6a79880123456789ab";
    d.environments[id] = research_project_environment(dir_, id);
  }
  write_env_metadata(d);
  const size_t file_size = fs::file_size(file());
  ASSERT_GT(file_size, 500'000u);
  auto allocated_by = [](const std::function<void()>& body) {
    const size_t before = g_live.load();
    g_peak.store(before);
    body();
    return g_peak.load() - before;
  };
  // Right after this process wrote it, and once more after a read.
  EXPECT_LT(allocated_by([] {
              EXPECT_EQ(get_env_type("project-7-1f2e3d4c5b6a79880123456789ab"),
                        EnvType::ResearchSession);
            }),
            file_size / 10);
  EXPECT_LT(allocated_by([] { EXPECT_EQ(get_env_type("absent"), std::nullopt); }), file_size / 10);
  // A change of one entry does not parse it either, nor write the text anew: the entry's text is
  // taken out of the one written last.
  EXPECT_LT(allocated_by(
                [] { remove_environment_from_metadata("project-9-1f2e3d4c5b6a79880123456789ab"); }),
            file_size / 10);
  // A file another process changed is parsed again, and then no more.
  EXPECT_EQ(reap(run_in_child([] {
              remove_environment_from_metadata("project-8-1f2e3d4c5b6a79880123456789ab");
            })),
            0);
  EXPECT_GT(allocated_by([] {
              EXPECT_EQ(get_env_type("project-8-1f2e3d4c5b6a79880123456789ab"), std::nullopt);
            }),
            file_size * 2);
  EXPECT_LT(allocated_by([] {
              EXPECT_EQ(get_env_type("project-8-1f2e3d4c5b6a79880123456789ab"), std::nullopt);
            }),
            file_size / 10);
}

}  // namespace
}  // namespace kestrin::metadata
