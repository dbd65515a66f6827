// A backend started the way the executable starts it, on a fresh application data folder and an
// ephemeral port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "api/start.hpp"
#include "preview_ws/preview_ws.hpp"
#include "support/assert_ok.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::api {

// Whether the count of open preview connections reaches `n`: returns as soon as it does; the
// bound of a minute only matters on a slow machine.
inline bool wait_for_connections(size_t n) {
  for (int i = 0; i < 12000; ++i) {
    if (preview_ws::preview_connection_count() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class BackendTest : public ::testing::Test {
 protected:
  // Tests adjust the configuration before calling start().
  void start() {
    config_.app_data_path = dir_.path() / "app data";
    config_.http_port = 0;
    // Never the operating system's store: tests must not touch a developer's keyring.
    if (!config_.keyring_path) config_.keyring_path = dir_.path() / "keyring.json";
    // No example sessions unless a test asks for them: the tests count the rows they wrote.
    if (!config_.sample_documents) config_.sample_documents.emplace();
    auto started = start_kestrin(config_);
    ASSERT_OK(started);
    backend_ = std::move(*started);
  }
  void TearDown() override { backend_.reset(); }
  uint16_t port() const { return backend_->http_port(); }

  kestrin::test::TempDir dir_;
  KestrinConfig config_;
  std::unique_ptr<Backend> backend_;
};

}  // namespace kestrin::api
