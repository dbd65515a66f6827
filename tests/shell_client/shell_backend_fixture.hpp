// A real backend with its gRPC server, uv replaced by the recording stand-in (its plan.json can
// make calls fail), and the shell's client pointed at it with the backend's call token.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "grpc/backend_fixture.hpp"
#include "kestrin_client/client.hpp"

namespace vexora_studio::test {

namespace fs = std::filesystem;

class ShellBackendTest : public kestrin::grpc::GrpcBackendTest {
 protected:
  void start_backend() {
    sidecar_ = dir_.path() / "sidecar";
    fs::create_directories(sidecar_);
    fs::copy_file(fs::path(KESTRIN_BUILD_DIR) / "test-resources" / "fake-uv" / "uv",
                  sidecar_ / "uv");
    config_.sidecar_path = sidecar_;
    start_grpc();
    if (HasFatalFailure()) return;
    token_ = backend_->grpc_token()->value();
    shell_.emplace(settings());
    shell_->set_backend_grpc_port(backend_->grpc_port());
  }
  void TearDown() override {
    shell_.reset();
    GrpcBackendTest::TearDown();
  }
  kestrin_client::ClientSettings settings() {
    kestrin_client::ClientSettings s;
    s.token = [this] { return token_; };
    return s;
  }
  fs::path app_data() const { return config_.app_data_path; }
  kestrin_client::KestrinClient& shell() { return *shell_; }

  fs::path sidecar_;
  std::string token_;
  std::optional<kestrin_client::KestrinClient> shell_;
};

}  // namespace vexora_studio::test
