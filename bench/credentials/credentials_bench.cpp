// Reading a chunked project record of 100 secrets through the credential file store (target:
// under 2 ms), and a sign-in token read served from the cache (target: under 1 us).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>

#include "auth/token_store.hpp"
#include "common/logging.hpp"
#include "credentials/credentials.hpp"
#include "credentials/scope.hpp"
#include "fakes/fake_secret_store.hpp"
#include "platform/file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrin;

void BM_ReadChunkedRecordFromFiles(benchmark::State& state) {
  log::set_stderr_enabled(false);
  auto made = platform::create_private_temp_dir(fs::temp_directory_path(), "kestrin-bench-creds-");
  if (!made) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = *made;
  credentials::CredentialStore store{credentials::EntryStore(dir / "keyring.json")};
  const std::string account = credentials::project_credential_scope("bench-project");
  std::map<std::string, std::string> secrets;
  for (int i = 0; i < 100; ++i) {
    secrets["SECRET_" + std::to_string(i)] = std::string(32, static_cast<char>('a' + i % 26));
  }
  if (!store.set_credential(credentials::kProjectService, account, secrets)) {
    state.SkipWithError("could not write the record");
    fs::remove_all(dir);
    return;
  }
  // The marker and its chunk files.
  size_t entries = 0;
  const fs::path service_dir =
      dir / "credentials" / credentials::escape_file_name(credentials::kProjectService);
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(service_dir)) ++entries;
  for (auto _ : state) {
    auto names = store.list_credential_names(credentials::kProjectService, account);
    if (names.size() != 100) state.SkipWithError("names lost");
    benchmark::DoNotOptimize(names);
  }
  state.counters["entries"] = static_cast<double>(entries);
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadChunkedRecordFromFiles)->Unit(benchmark::kMicrosecond);

void BM_CachedAccessTokenRead(benchmark::State& state) {
  log::set_stderr_enabled(false);
  auto os = std::make_shared<fakes::FakeSecretStore>();
  auth::TokenStore store(os);
  if (!store.store_access_token(std::string(900, 't'))) {
    state.SkipWithError("could not store the token");
    return;
  }
  os->reset_counts();
  for (auto _ : state) {
    auto r = store.get_access_token();
    benchmark::DoNotOptimize(r);
  }
  if (os->calls(fakes::FakeSecretStore::Op::Get) != 0) state.SkipWithError("the store was read");
}
BENCHMARK(BM_CachedAccessTokenRead)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
