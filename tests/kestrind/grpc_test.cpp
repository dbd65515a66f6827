// kestrind with its gRPC server: the announced port serves HealthCheck to a client holding the
// token from the data folder, the start and end of serving are written to standard output, and a
// gRPC port that cannot be bound ends the whole start.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "kestrin/env_manager.grpc.pb.h"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

using test::TempDir;

// Polls the backend's standard output for its announcement, up to 1000 times with 10 ms between,
// so about ten seconds. Gives 0 when the line never comes; callers check for that before they
// connect.
uint16_t announced_grpc_port(const std::filesystem::path& stdout_file) {
  static constexpr std::string_view kLine = "grpc listening on 127.0.0.1:";
  for (int i = 0; i < 1000; ++i) {
    std::string out = test::slurp_file(stdout_file);
    // The line counts only once its newline is there: read half written, a port of 43210 could
    // pass for 432.
    if (auto at = out.find(kLine); at != std::string::npos && out.find('\n', at) != out.npos) {
      // stoi stops at the first character that is no digit, here the newline, so later output does
      // not disturb the number.
      return static_cast<uint16_t>(std::stoi(out.substr(at + kLine.size())));
    }
    usleep(10'000);
  }
  return 0;
}

TEST(KestrindGrpc, ServesHealthCheckOnTheAnnouncedPortToHoldersOfTheToken) {
  TempDir scratch;
  auto app = scratch / "app";
  // Port 0 has the system pick a free port, so the real one is known only from the announcement.
  // The debug level is for the request line looked for in the log below.
  test::Running backend(scratch.path(), {"--app-data", app.string(), "--grpc-port", "0"},
                        {.env = std::vector<std::string>{"KESTRIN_LOG=debug"},
                         .stderr_file = scratch / "running-stderr.txt"});
  ASSERT_NE(backend.port(), 0);
  uint16_t port = announced_grpc_port(scratch / "running-stdout.txt");
  ASSERT_NE(port, 0) << test::slurp_file(scratch / "running-stdout.txt");
  std::string token = test::slurp_file(app / ".grpc-token");
  ASSERT_FALSE(token.empty());

  auto stub = ::kestrin::EnvManager::NewStub(::grpc::CreateChannel(
      fmt::format("127.0.0.1:{}", port), ::grpc::InsecureChannelCredentials()));
  // The right token and a wrong one go through the same stub, so the refusal rests on the metadata
  // of the call and not on the connection.
  for (std::string authorization : {"Bearer " + token, std::string("Bearer nope")}) {
    ::grpc::ClientContext context;
    context.AddMetadata("authorization", authorization);
    ::kestrin::HealthCheckResponse response;
    auto status = stub->HealthCheck(&context, ::kestrin::Empty(), &response);
    if (authorization == "Bearer nope") {
      EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
    } else {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(response.status(), "OK");
    }
  }
  // The backend is ended before its output is read, since the shutdown line compared below is
  // written at the end of serving.
  backend.end(SIGTERM);
  std::string log = test::slurp_file(scratch / "running-stderr.txt");
  EXPECT_NE(log.find("gRPC: Incoming request POST"), std::string::npos) << log;
  // Even at debug level, with the request logged, the token must stay out of the log.
  EXPECT_EQ(log.find(token), std::string::npos);
  const std::string address = fmt::format("127.0.0.1:{}", port);
  // The whole output is compared, so an extra, missing or reordered line fails. The attempt names
  // port 0 as asked for; the announcement and the shutdown name the port that was bound.
  EXPECT_EQ(test::slurp_file(scratch / "running-stdout.txt"),
            fmt::format("🔧 [GRPC SERVER] Starting Kestrin gRPC server...\n"
                        "✅ [GRPC SERVER] Attempting to bind and serve on: 127.0.0.1:0\n"
                        "listening on http://127.0.0.1:{}\n"
                        "grpc listening on {}\n"
                        "✅ [GRPC SERVER] Server at {} has shut down gracefully\n",
                        backend.port(), address, address));
}

TEST(KestrindGrpc, AGrpcPortThatCannotBeBoundEndsTheStart) {
  TempDir scratch;
  boost::asio::io_context io;
  // Binds and listens at once on a port the system picks, and holds it to the end of the test, so
  // that kestrind's own bind to it must fail.
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto r = test::run_kestrind(scratch.path(),
                              {"--app-data", (scratch / "app").string(), "--grpc-port",
                               std::to_string(taken.local_endpoint().port())},
                              {});
  const std::string address = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());
  EXPECT_NE(r.code, 0);
  EXPECT_NE(
      r.err.find("✗ ERROR: Failed to start gRPC server on " + address + ": Address already in use"),
      std::string::npos)
      << r.err;
  // The error has to follow the attempt directly, on standard output as well as in the standard
  // error checked above.
  EXPECT_NE(r.out.find("✅ [GRPC SERVER] Attempting to bind and serve on: " + address + "\n" +
                       "❌ [GRPC SERVER] ERROR: Failed to start gRPC server on " + address +
                       ": Address already in use\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("grpc listening"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kestrin
