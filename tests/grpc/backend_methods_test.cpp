// The service as the backend serves it.
#include <gtest/gtest.h>

#include "grpc/backend_fixture.hpp"

namespace kestrin::grpc {
namespace {

// Starts a whole backend, asks its gRPC server for a health check, and then sees that the HTTP
// side of the same backend holds a port as well.
class BackendServiceTest : public GrpcBackendTest {};

TEST_F(BackendServiceTest, HealthCheckIsServedBesideTheHttpApi) {
  start_grpc();
  ::kestrin::HealthCheckResponse response;
  auto status =
      client().unary(&::kestrin::EnvManager::Stub::HealthCheck, ::kestrin::Empty(), response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status(), "OK");
  EXPECT_NE(backend_->http_port(), 0);
}

}  // namespace
}  // namespace kestrin::grpc
