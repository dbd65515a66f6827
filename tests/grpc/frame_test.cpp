// The frame every method runs in, through the real server with a method table of the test's own:
// the hand-over to the blocking pool, a throwing method, and the end of calls when the server
// stops.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "grpc/grpc_client.hpp"
#include "grpc/server.hpp"
#include "kestrin/env_manager.pb.h"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::grpc {
namespace {

std::atomic<int> g_waiting{0};

MethodResult answer_ok(const MethodContext&, std::string_view) {
  ::kestrin::HealthCheckResponse response;
  response.set_status("OK");
  return reply(response);
}

MethodResult throws(const MethodContext&, std::string_view) {
  throw std::runtime_error("the index is gone");
}

// Waits until the server stops, as long work does.
MethodResult waits_for_stop(const MethodContext& context, std::string_view) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  ++g_waiting;
  cv.wait(lock, context.stop, [] { return false; });
  --g_waiting;
  return std::unexpected(status(::grpc::StatusCode::CANCELLED, "stopped"));
}

MethodResult not_served(const MethodContext&, std::string_view) {
  return not_available("GetSystemPrompt");
}

constexpr Method kFrameTable[] = {
    {"HealthCheck", "/kestrin.EnvManager/HealthCheck", &::kestrin::Empty::descriptor, answer_ok,
     Work::InCall, "health_check task panicked: {}"},
    {"ExpandSkills", "/kestrin.EnvManager/ExpandSkills", &::kestrin::Empty::descriptor, throws,
     Work::Blocking, "expand_skills task panicked: {}"},
    {"CompactSession", "/kestrin.EnvManager/CompactSession", &::kestrin::Empty::descriptor,
     waits_for_stop, Work::Blocking, "compact_session task panicked: {}"},
    {"GetSystemPrompt", "/kestrin.EnvManager/GetSystemPrompt", &::kestrin::Empty::descriptor,
     not_served, Work::Blocking, "get_system_prompt task panicked: {}"},
    {"ExecutePython", "/kestrin.EnvManager/ExecutePython", &::kestrin::Empty::descriptor,
     waits_for_stop, Work::Long, "execute_python task panicked: {}"},
};

class FrameTest : public ::testing::Test {
 protected:
  void start(unsigned threads) {
    auto started = GrpcServer::start(
        {.port = 0, .app_data = dir_.path(), .blocking_threads = threads, .methods = kFrameTable});
    ASSERT_TRUE(started) << started.error().display();
    server_ = std::move(*started);
    client_.emplace(server_->port(), server_->token().value());
  }

  kestrin::test::TempDir dir_{"grpc-frame"};
  std::unique_ptr<GrpcServer> server_;
  std::optional<test::GrpcClient> client_;
};

TEST_F(FrameTest, AThrowingMethodAnswersInternalWithItsTextAndTheServiceGoesOn) {
  start(2);
  for (int i = 0; i < 3; ++i) {
    test::Reply reply = client_->call("/kestrin.EnvManager/ExpandSkills", {""});
    EXPECT_EQ(reply.code, ::grpc::StatusCode::INTERNAL);
    EXPECT_EQ(reply.message, "expand_skills task panicked: the index is gone");
  }
  EXPECT_EQ(client_->call("/kestrin.EnvManager/HealthCheck", {""}).code, ::grpc::StatusCode::OK);
}

TEST_F(FrameTest, MethodsNotServedYetSayWhichOneInsteadOfAnsweringSuccess) {
  start(1);
  test::Reply reply = client_->call("/kestrin.EnvManager/GetSystemPrompt", {""});
  EXPECT_EQ(reply.code, ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(reply.message, "GetSystemPrompt is not available in this backend yet");
}

TEST_F(FrameTest, HealthCheckAnswersWhileEveryPoolThreadWaitsAndStopEndsEveryCall) {
  g_waiting = 0;
  start(2);
  // Two calls hold both threads; a third waits in the queue.
  std::vector<std::future<test::Reply>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      return client_->call("/kestrin.EnvManager/CompactSession", {""});
    }));
  }
  ASSERT_TRUE(kestrin::test::eventually([] { return g_waiting == 2; }));
  EXPECT_EQ(client_->call("/kestrin.EnvManager/HealthCheck", {""}).code, ::grpc::StatusCode::OK);

  server_->stop();
  int stopped = 0;
  for (auto& f : held) {
    test::Reply reply = f.get();
    // Each call ends: the running ones by their stop, the queued one without running; the
    // client may see the transport's cancellation first.
    EXPECT_NE(reply.code, ::grpc::StatusCode::OK);
    if (reply.code == ::grpc::StatusCode::CANCELLED && reply.message == "stopped") ++stopped;
  }
  EXPECT_LE(stopped, 2);
  EXPECT_EQ(g_waiting, 0);
}

TEST_F(FrameTest, LongCallsWaitingForTheirSlotsLeaveThePoolToTheShortOnes) {
  g_waiting = 0;
  start(2);
  // More long calls than the pool has threads, all waiting: the short ones are still answered.
  std::vector<std::future<test::Reply>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      return client_->call("/kestrin.EnvManager/ExecutePython", {""});
    }));
  }
  ASSERT_TRUE(kestrin::test::eventually([] { return g_waiting == 6; })) << g_waiting;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(client_->call("/kestrin.EnvManager/GetSystemPrompt", {""}).code,
              ::grpc::StatusCode::UNIMPLEMENTED);
  }
  // The stop ends the long calls too, and waits for their threads.
  server_->stop();
  for (auto& f : held) EXPECT_NE(f.get().code, ::grpc::StatusCode::OK);
  EXPECT_EQ(g_waiting, 0);
}

TEST(MethodTable, MethodsThatWaitForRunsInstallsOrStartsDoNotRunOnThePool) {
  for (const char* name :
       {"ActivateProject", "UpdateDependencies", "EnsurePython", "StartPreview", "ExecutePython",
        "CompactSession", "ExecuteCodeBlock", "ExecuteFlarnAppBlock"}) {
    const Method* m =
        find_method(env_manager_methods(), std::string("/kestrin.EnvManager/") + name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->work, Work::Long) << name;
  }
  for (const char* name : {"GetPreviewStatus", "StopPreview", "ListDependencies"}) {
    const Method* m =
        find_method(env_manager_methods(), std::string("/kestrin.EnvManager/") + name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->work, Work::Blocking) << name;
  }
}

}  // namespace
}  // namespace kestrin::grpc
