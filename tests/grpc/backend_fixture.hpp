// A whole backend with its gRPC server on an ephemeral port, and a client carrying its token, for
// the methods that work on the backend's real stores, databases and processes.
#pragma once

#include <optional>

#include "api/backend_fixture.hpp"
#include "grpc/call_token.hpp"
#include "grpc/grpc_client.hpp"

namespace kestrin::grpc {

class GrpcBackendTest : public api::BackendTest {
 protected:
  // The data folders of tests that run uv often share the machine's warm cache, which a prune at
  // every start would thin out under other runs; the prune's own tests switch it back on.
  GrpcBackendTest() { config_.prune_uv_cache = false; }
  // Tests adjust config_ before calling start_grpc().
  void start_grpc() {
    config_.grpc_port = 0;
    start();
    if (HasFatalFailure()) return;
    client_.emplace(backend_->grpc_port(), backend_->grpc_token()->value());
  }
  void TearDown() override {
    client_.reset();
    api::BackendTest::TearDown();
  }
  test::GrpcClient& client() { return *client_; }

  std::optional<test::GrpcClient> client_;
};

}  // namespace kestrin::grpc
