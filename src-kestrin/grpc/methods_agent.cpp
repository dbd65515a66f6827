#include "grpc/methods.hpp"
#include "kestrin/env_manager.pb.h"

namespace kestrin::grpc::methods {

using namespace ::kestrin;  // the generated messages

MethodResult summarize_result(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<SummarizeResultRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("SummarizeResult");
}

MethodResult expand_skills(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<ExpandSkillsRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("ExpandSkills");
}

MethodResult compact_session(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<CompactSessionRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("CompactSession");
}

MethodResult execute_code_block(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<ExecuteCodeBlockRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("ExecuteCodeBlock");
}

MethodResult execute_flarn_app_block(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<ExecuteFlarnAppBlockRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("ExecuteFlarnAppBlock");
}

MethodResult get_system_prompt(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<GetSystemPromptRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("GetSystemPrompt");
}

}  // namespace kestrin::grpc::methods
