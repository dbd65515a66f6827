// The gRPC service through the real server on an ephemeral loopback port, with the framework's
// own client: the generic stub for raw request bytes, the generated stub for typed calls.
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "grpc/grpc_client.hpp"
#include "grpc/server.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::grpc {
namespace {

class GrpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = GrpcServer::start({.port = 0, .app_data = dir_.path()});
    ASSERT_TRUE(started) << started.error().display();
    server_ = std::move(*started);
    client_.emplace(server_->port(), server_->token().value());
  }

  std::string bearer() const { return client_->bearer(); }
  test::Reply call(const std::string& path, const std::vector<std::string>& messages,
                   std::optional<std::string> authorization = std::nullopt,
                   std::vector<std::pair<std::string, std::string>> extra = {}, bool gzip = false) {
    return client_->call(path, messages, std::move(authorization), std::move(extra), gzip);
  }

  kestrin::test::TempDir dir_{"grpc"};
  std::unique_ptr<GrpcServer> server_;
  std::optional<test::GrpcClient> client_;
};

constexpr std::string_view kHealth = "/kestrin.EnvManager/HealthCheck";
constexpr std::string_view kUpdateEnvVars = "/kestrin.EnvManager/UpdateEnvVars";
constexpr std::string_view kSetCredentials = "/kestrin.EnvManager/SetCredentials";

TEST_F(GrpcServerTest, HealthCheckAnswersOkThroughTheGeneratedStub) {
  ::kestrin::HealthCheckResponse response;
  auto status =
      client_->unary(&::kestrin::EnvManager::Stub::HealthCheck, ::kestrin::Empty(), response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status(), "OK");
}

TEST_F(GrpcServerTest, HealthCheckIgnoresWellFormedFieldsAndServesTheFirstOfTwoMessages) {
  // Field 1 as a string, field 2 as a varint: unknown to Empty, skipped.
  test::Reply reply = call(std::string(kHealth), {std::string("\x0a\x01x\x10\x05", 5), ""});
  ASSERT_EQ(reply.code, ::grpc::StatusCode::OK) << reply.message;
  EXPECT_EQ(reply.body, std::string("\x0a\x02OK", 4));
}

TEST_F(GrpcServerTest, CallsWithoutTheTokenAreRefusedBeforeAnythingElse) {
  const std::string wrong = "Bearer " + std::string(server_->token().value().size(), '0');
  const struct {
    std::string name;
    std::string path;
    std::optional<std::string> authorization;
  } cases[] = {
      {"missing", std::string(kHealth), ""},
      {"wrong token", std::string(kHealth), wrong},
      {"token without scheme", std::string(kHealth), server_->token().value()},
      {"token with a suffix", std::string(kHealth), bearer() + "x"},
      {"unknown path", "/kestrin.EnvManager/NoSuchMethod", wrong},
      {"other service", "/other.Service/HealthCheck", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No message at all: a refusal must not depend on the request, which it never reads.
    test::Reply reply = call(c.path, {}, c.authorization);
    EXPECT_EQ(reply.code, ::grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(reply.message, "missing or invalid call token");
  }
}

TEST_F(GrpcServerTest, PathsOutsideTheMethodTableAreUnimplemented) {
  for (std::string path : {"/kestrin.EnvManager/NoSuchMethod", "/kestrin.EnvManager/healthcheck",
                           "/kestrin.EnvManager/HealthCheck/", "/kestrin.EnvManager//HealthCheck",
                           "/other.Service/HealthCheck"}) {
    SCOPED_TRACE(path);
    test::Reply reply = call(path, {""});
    EXPECT_EQ(reply.code, ::grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(reply.message, "");
  }
}

TEST_F(GrpcServerTest, MalformedRequestsGetTheirDecodeTexts) {
  const std::string prefix = "failed to decode Protobuf message: ";
  std::string deep_groups;
  for (int i = 0; i < 99; ++i) deep_groups += "\x0b";  // field 1, StartGroup
  std::string deep_close = "\x08\x01";
  for (int i = 0; i < 99; ++i) deep_close += "\x0c";  // field 1, EndGroup
  std::string too_deep(101, '\x0b');
  const struct {
    std::string name;
    std::string_view path;
    std::vector<std::string> messages;
    ::grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"no message", kHealth, {}, ::grpc::StatusCode::INTERNAL, "Missing request message."},
      {"string not UTF-8",
       kUpdateEnvVars,
       {std::string("\x0a\x02\xc3\x28", 4)},
       ::grpc::StatusCode::INTERNAL,
       prefix + "EnvVarsUpdate.env_name: invalid string value: data is not UTF-8 encoded"},
      {"varint for a string",
       kUpdateEnvVars,
       {std::string("\x08\x01", 2)},
       ::grpc::StatusCode::INTERNAL,
       prefix + "EnvVarsUpdate.env_name: invalid wire type: Varint (expected LengthDelimited)"},
      {"nested value past the message",
       kSetCredentials,
       // credentials (3) holds an entry whose field 2 claims 9 bytes of the 1 left.
       {std::string("\x1a\x03\x12\x09x", 5)},
       ::grpc::StatusCode::INTERNAL,
       prefix + "CredentialEntry.value: SetCredentialsRequest.credentials: buffer underflow"},
      {"nested value past its element",
       kSetCredentials,
       {std::string("\x1a\x02\x12\x02xy", 6)},
       ::grpc::StatusCode::INTERNAL,
       prefix + "SetCredentialsRequest.credentials: delimited length exceeded"},
      {"tag 0",
       kHealth,
       {std::string("\x00\x01", 2)},
       ::grpc::StatusCode::INTERNAL,
       prefix + "invalid tag value: 0"},
      {"wire type 7",
       kHealth,
       {std::string("\x0f", 1)},
       ::grpc::StatusCode::INTERNAL,
       prefix + "invalid wire type value: 7"},
      {"key above 32 bits",
       kHealth,
       {std::string("\x80\x80\x80\x80\x80\x01", 6)},
       ::grpc::StatusCode::INTERNAL,
       prefix + "invalid key value: 34359738368"},
      {"eleven-byte varint",
       kHealth,
       {std::string("\x08") + std::string(10, '\xff') + "\x01"},
       ::grpc::StatusCode::INTERNAL,
       prefix + "invalid varint"},
      {"tenth varint byte 2",
       kHealth,
       {std::string("\x08") + std::string(9, '\x80') + "\x02"},
       ::grpc::StatusCode::INTERNAL,
       prefix + "invalid varint"},
      {"stray end group",
       kHealth,
       {std::string("\x0c", 1)},
       ::grpc::StatusCode::INTERNAL,
       prefix + "unexpected end group tag"},
      {"groups 99 deep", kHealth, {deep_groups + deep_close}, ::grpc::StatusCode::OK, ""},
      {"groups 101 deep",
       kHealth,
       {too_deep},
       ::grpc::StatusCode::INTERNAL,
       prefix + "recursion limit reached"},
      {"bad second message",
       kHealth,
       {"", std::string("\x00", 1)},
       ::grpc::StatusCode::INTERNAL,
       prefix + "invalid tag value: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Reply reply = call(std::string(c.path), c.messages);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.message, c.message);
  }
}

// A message of 4 MiB is served; one byte more is refused by the service in its own words, also
// as a later message of the request.
TEST_F(GrpcServerTest, RequestMessagesOverFourMebibytesAreRefusedWithTheirLength) {
  // An unknown length-delimited field of `size` bytes in all, which an Empty request skips.
  auto message_of = [](size_t size) {
    std::string length;
    size_t n = size - 5;
    for (; n >= 0x80; n >>= 7) length += static_cast<char>(0x80 | (n & 0x7f));
    length += static_cast<char>(n);
    EXPECT_EQ(length.size(), 4u);  // so the key, the length and the bytes make `size`
    return "\x0a" + length + std::string(size - 5, 'x');
  };
  constexpr size_t kLimit = 4194304;
  const std::string too_large =
      "Error, decoded message length too large: found {} bytes, the limit is: 4194304 bytes";
  const struct {
    std::string name;
    std::vector<std::string> messages;
    ::grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"exactly the limit", {message_of(kLimit)}, ::grpc::StatusCode::OK, ""},
      {"one byte over",
       {message_of(kLimit + 1)},
       ::grpc::StatusCode::OUT_OF_RANGE,
       fmt::format(fmt::runtime(too_large), kLimit + 1)},
      {"a later message over",
       {"", message_of(6000000)},
       ::grpc::StatusCode::OUT_OF_RANGE,
       fmt::format(fmt::runtime(too_large), 6000000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Reply reply = call(std::string(kHealth), c.messages);
    EXPECT_EQ(reply.code, c.code) << reply.message;
    EXPECT_EQ(reply.message, c.message);
    EXPECT_EQ(reply.body, c.code == ::grpc::StatusCode::OK ? std::string("\x0a\x02OK", 4) : "");
  }
}

// The framework refuses a coding it has not enabled before the service sees the call, in its own
// words (the README says so).
TEST_F(GrpcServerTest, CompressedRequestsAreRefusedAndIdentityIsAccepted) {
  test::Reply identity =
      call(std::string(kHealth), {""}, std::nullopt, {{"grpc-encoding", "identity"}});
  EXPECT_EQ(identity.code, ::grpc::StatusCode::OK) << identity.message;
  // Refused by the coding named in the header, whether or not the frames are compressed.
  test::Reply header_only =
      call(std::string(kHealth), {""}, std::nullopt, {{"grpc-encoding", "gzip"}});
  EXPECT_EQ(header_only.code, ::grpc::StatusCode::UNIMPLEMENTED) << header_only.message;
  test::Reply gzip = call(std::string(kHealth), {std::string(64, '\0')}, std::nullopt, {}, true);
  EXPECT_EQ(gzip.code, ::grpc::StatusCode::UNIMPLEMENTED) << gzip.message;
  EXPECT_EQ(gzip.body, "");
  for (const test::Reply* refused : {&header_only, &gzip}) {
    EXPECT_EQ(refused->message, "Compression algorithm 'gzip' is disabled.");
  }
}

TEST_F(GrpcServerTest, ConcurrentCallsAreServedIndependently) {
  std::vector<std::future<test::Reply>> replies;
  for (int i = 0; i < 8; ++i) {
    replies.push_back(
        std::async(std::launch::async, [&] { return call(std::string(kHealth), {""}); }));
  }
  for (auto& r : replies) EXPECT_EQ(r.get().code, ::grpc::StatusCode::OK);
}

// Calls at every stage when the server stops: each ends, and the stop starts no operation of a
// call on a queue it has shut down, which the framework answers by ending the process.
TEST(GrpcServerStop, CallsInFlightEndWithTheStop) {
  kestrin::test::TempDir dir("grpc-stop");
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto server = GrpcServer::start({.port = 0, .app_data = dir.path()});
    ASSERT_TRUE(server) << server.error().display();
    test::GrpcClient client((*server)->port(), (*server)->token().value());
    constexpr int kCalls = 24;
    struct Open {
      ::grpc::ClientContext context;
      ::grpc::CompletionQueue cq;
      std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> stream;
    };
    ::grpc::GenericStub stub(client.channel());
    std::vector<std::unique_ptr<Open>> open;
    for (int i = 0; i < kCalls; ++i) {
      auto o = std::make_unique<Open>();
      o->context.AddMetadata("authorization", client.bearer());
      o->stream = stub.PrepareCall(&o->context, std::string(kHealth), &o->cq);
      o->stream->StartCall(reinterpret_cast<void*>(1));
      open.push_back(std::move(o));
    }
    void* tag = nullptr;
    bool ok = false;
    // Some calls send their message and end their stream, some only send it, some nothing.
    for (int i = 0; i < kCalls; ++i) {
      Open& o = *open[i];
      ASSERT_TRUE(o.cq.Next(&tag, &ok));
      if (i % 3 == 2) continue;
      ::grpc::Slice slice("", 0);
      ::grpc::ByteBuffer buffer(&slice, 1);
      o.stream->Write(buffer, reinterpret_cast<void*>(2));
      ASSERT_TRUE(o.cq.Next(&tag, &ok));
      if (i % 3 == 0) {
        o.stream->WritesDone(reinterpret_cast<void*>(3));
        ASSERT_TRUE(o.cq.Next(&tag, &ok));
      }
    }
    (*server)->stop();
    for (auto& o : open) {
      // An answer that came before the stop is read first: the status waits for it.
      ::grpc::ByteBuffer in;
      o->stream->Read(&in, reinterpret_cast<void*>(4));
      ASSERT_TRUE(o->cq.Next(&tag, &ok));
      ::grpc::Status status;
      o->stream->Finish(&status, reinterpret_cast<void*>(5));
      ASSERT_TRUE(o->cq.Next(&tag, &ok));
      o->stream.reset();
      o->cq.Shutdown();
      while (o->cq.Next(&tag, &ok)) {
      }
    }
  }
}

TEST(GrpcTokenFile, HoldsTheTokenForThisUserAloneAndChangesAtEveryStart) {
  kestrin::test::TempDir dir("grpc-token");
  std::string first;
  for (int i = 0; i < 2; ++i) {
    auto server = GrpcServer::start({.port = 0, .app_data = dir.path()});
    ASSERT_TRUE(server) << server.error().display();
    auto path = dir / ".grpc-token";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, (*server)->token().value());
    EXPECT_EQ(text.size(), 64u);
    if (i == 0)
      first = text;
    else
      EXPECT_NE(text, first);
  }
}

TEST(GrpcServerStart, ATakenPortIsAnErrorNotASharedPort) {
  kestrin::test::TempDir dir("grpc-port");
  auto first = GrpcServer::start({.port = 0, .app_data = dir.path()});
  ASSERT_TRUE(first) << first.error().display();
  auto token_file = [&] {
    std::ifstream in(dir / ".grpc-token");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  auto second = GrpcServer::start({.port = (*first)->port(), .app_data = dir.path()});
  EXPECT_FALSE(second);
  // The start that could not bind leaves the running server's token for its clients.
  EXPECT_EQ(token_file(), (*first)->token().value());
  // A clean stop takes the token away with the server.
  (*first)->stop();
  EXPECT_FALSE(std::filesystem::exists(dir / ".grpc-token"));
}

}  // namespace
}  // namespace kestrin::grpc
