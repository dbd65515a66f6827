#include "grpc/methods.hpp"
#include "kestrin/env_manager.pb.h"

namespace kestrin::grpc::methods {

using namespace ::kestrin;  // the generated messages

MethodResult start_preview(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<StartPreviewRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("StartPreview");
}

MethodResult stop_preview(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<StopPreviewRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("StopPreview");
}

MethodResult restart_preview(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<RestartPreviewRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("RestartPreview");
}

MethodResult get_preview_status(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<GetPreviewStatusRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("GetPreviewStatus");
}

MethodResult trigger_preview_restart(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<TriggerPreviewRestartRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("TriggerPreviewRestart");
}

MethodResult execute_python(const MethodContext&, std::string_view bytes) {
  auto request = decode_request<ExecutePythonRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  return not_available("ExecutePython");
}

}  // namespace kestrin::grpc::methods
