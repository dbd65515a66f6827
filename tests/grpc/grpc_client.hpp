// A client of the gRPC service for tests: raw request bytes through the framework's generic stub,
// typed calls through the generated stub, both carrying the call token.
#pragma once

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrin/env_manager.grpc.pb.h"

namespace kestrin::grpc::test {

struct Reply {
  ::grpc::StatusCode code = ::grpc::StatusCode::UNKNOWN;
  std::string message;
  std::string body;
  std::multimap<std::string, std::string> trailers;
};

class GrpcClient {
 public:
  GrpcClient(uint16_t port, std::string token)
      : token_(std::move(token)),
        channel_(::grpc::CreateChannel(fmt::format("127.0.0.1:{}", port),
                                       ::grpc::InsecureChannelCredentials())),
        stub_(::kestrin::EnvManager::NewStub(channel_)) {}

  const std::string& token() const { return token_; }
  std::string bearer() const { return "Bearer " + token_; }
  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }
  ::kestrin::EnvManager::Stub& stub() { return *stub_; }

  // A context carrying the call token, for the generated stub.
  std::unique_ptr<::grpc::ClientContext> context() const {
    auto context = std::make_unique<::grpc::ClientContext>();
    context->AddMetadata("authorization", bearer());
    return context;
  }

  // Calls a method of the generated stub: `status = client.unary(&Stub::HealthCheck, request,
  // response)`.
  template <class Request, class Response>
  ::grpc::Status unary(::grpc::Status (::kestrin::EnvManager::Stub::*method)(::grpc::ClientContext*,
                                                                             const Request&,
                                                                             Response*),
                       const Request& request, Response& response) {
    auto context = this->context();
    return (stub_.get()->*method)(context.get(), request, &response);
  }

  // Sends `messages` as the request stream of `path`, then ends it, and collects the answer.
  Reply call(const std::string& path, const std::vector<std::string>& messages,
             std::optional<std::string> authorization = std::nullopt,
             std::vector<std::pair<std::string, std::string>> extra = {}, bool gzip = false) {
    ::grpc::GenericStub stub(channel_);
    ::grpc::ClientContext context;
    context.AddMetadata("authorization", authorization.value_or(bearer()));
    for (auto& [k, v] : extra) context.AddMetadata(k, v);
    if (gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    ::grpc::CompletionQueue cq;
    auto stream = stub.PrepareCall(&context, path, &cq);
    void* tag = nullptr;
    bool ok = false;
    auto step = [&](intptr_t want) {
      EXPECT_TRUE(cq.Next(&tag, &ok));
      EXPECT_EQ(reinterpret_cast<intptr_t>(tag), want);
      return ok;
    };
    stream->StartCall(reinterpret_cast<void*>(1));
    step(1);
    for (const auto& m : messages) {
      ::grpc::Slice slice(m.data(), m.size());
      ::grpc::ByteBuffer buffer(&slice, 1);
      stream->Write(buffer, reinterpret_cast<void*>(2));
      if (!step(2)) break;
    }
    stream->WritesDone(reinterpret_cast<void*>(3));
    step(3);
    Reply reply;
    ::grpc::ByteBuffer in;
    stream->Read(&in, reinterpret_cast<void*>(4));
    if (step(4)) {
      ::grpc::Slice s;
      EXPECT_TRUE(in.DumpToSingleSlice(&s).ok());
      reply.body.assign(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    ::grpc::Status status;
    stream->Finish(&status, reinterpret_cast<void*>(5));
    step(5);
    reply.code = status.error_code();
    reply.message = status.error_message();
    for (auto& [k, v] : context.GetServerTrailingMetadata()) {
      reply.trailers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    return reply;
  }

 private:
  std::string token_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<::kestrin::EnvManager::Stub> stub_;
};

}  // namespace kestrin::grpc::test
