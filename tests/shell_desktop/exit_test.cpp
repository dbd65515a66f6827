// The end of the program: the backend stops first, the way it stops on its own, so that what it
// started is asked to end and given its grace period; only what is left after that is killed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "api/start.hpp"
#include "app/startup.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio {
namespace {

namespace fs = std::filesystem;

TEST(ExitTest, TheBackendEndsItsChildrenGracefullyBeforeTheTreeIsEnded) {
  kestrin::test::TempDir dir("exit");
  kestrin::api::KestrinConfig config;
  config.app_data_path = dir.path() / "app data";
  config.http_port = 0;
  config.keyring_path = dir.path() / "keyring.json";
  config.sample_documents.emplace();
  auto started = kestrin::api::start_kestrin(config);
  ASSERT_TRUE(started) << started.error().display();
  std::shared_ptr<kestrin::api::Backend> backend = std::move(*started);

  // A child that, asked to end, finishes what it does (here: writes that it was asked) and exits.
  const fs::path marker = dir.path() / "asked to end";
  const fs::path ready = dir.path() / "ready";
  kestrin::platform::ProcessSpec spec{
      .argv = {"/bin/sh", "-c",
               "trap 'echo asked > \"$0\"; exit 0' TERM; : > \"$1\"; while :; do sleep 0.05; done",
               marker.string(), ready.string()},
      .stdout_mode = kestrin::platform::Output::Discard,
      .stderr_mode = kestrin::platform::Output::Discard};
  auto pid = kestrin::platform::spawn_detached(spec, backend->children());
  ASSERT_TRUE(pid) << pid.error().display();
  ASSERT_TRUE(kestrin::test::eventually([&] { return fs::exists(ready); }));

  shell_services().set_backend(backend);
  auto ended = terminate_own_process_tree();
  shell_services().set_backend(nullptr);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(kestrin::platform::process_exists(*pid));
}

}  // namespace
}  // namespace vexora_studio
