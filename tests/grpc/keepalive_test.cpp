// A client that pings to keep its connection alive, as the desktop's does every two minutes,
// with the intervals shortened: the server's ping policy keeps the connection during a long call
// that sends nothing and between calls.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "grpc/server.hpp"
#include "kestrin/env_manager.grpc.pb.h"
#include "support/temp_dir.hpp"

namespace kestrin::grpc {
namespace {

// The framework's client pings at most once a second, and the server sends a connection away at
// the third ping that comes too soon: a call and an idle time of four pings each would show it.
constexpr int kClientPingMs = 1'000;
constexpr auto kCallLength = std::chrono::milliseconds(4 * kClientPingMs + 500);

// Answers after a while without sending anything meanwhile, as long work does.
MethodResult answers_late(const MethodContext& context, std::string_view) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, context.stop, kCallLength, [] { return false; });
  ::kestrin::HealthCheckResponse response;
  response.set_status("OK");
  return reply(response);
}

constexpr Method kKeepaliveTable[] = {
    {"HealthCheck", "/kestrin.EnvManager/HealthCheck", &::kestrin::Empty::descriptor, answers_late,
     Work::Blocking, "health_check task panicked: {}"},
};

std::shared_ptr<::grpc::Channel> pinging_channel(uint16_t port) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kClientPingMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // The client's own limits would otherwise hold its pings back while no data flows.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, kClientPingMs);
  return ::grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port),
                                     ::grpc::InsecureChannelCredentials(), args);
}

TEST(KeepAlive, PingsDuringALongCallAndBetweenCallsKeepTheConnection) {
  kestrin::test::TempDir dir("grpc-keepalive");
  auto server =
      GrpcServer::start({.port = 0,
                         .app_data = dir.path(),
                         .min_ping_interval = std::chrono::milliseconds(kClientPingMs / 2),
                         .methods = kKeepaliveTable});
  ASSERT_TRUE(server) << server.error().display();
  auto channel = pinging_channel((*server)->port());
  auto stub = ::kestrin::EnvManager::NewStub(channel);
  ::grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer " + (*server)->token().value());
  ::kestrin::HealthCheckResponse response;
  ::grpc::Status status = stub->HealthCheck(&context, ::kestrin::Empty(), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status(), "OK");
  // Idle while the client goes on pinging: a connection sent away would leave the ready state.
  std::this_thread::sleep_for(kCallLength);
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
}

}  // namespace
}  // namespace kestrin::grpc
