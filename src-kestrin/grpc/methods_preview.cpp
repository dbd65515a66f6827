/*
 * Exposes preview control and Python script runs as RPCs. The preview methods share one state
 * registry, taken from the runtime and passed to the control handlers with the project id that
 * selects the preview. Their failures come back as an error text in a normal response, so after
 * decoding they do not end the call with a status. Script runs use the runtime's child processes
 * and run registry instead, and can fail either way.
 */
#include <map>
#include <string>

#include "grpc/methods.hpp"
#include "handlers/execute_python.hpp"
#include "handlers/preview_control.hpp"
#include "kestrin/env_manager.pb.h"

namespace kestrin::grpc::methods {

using namespace ::kestrin;  // the generated messages

namespace {

namespace control = handlers::preview_control;
namespace run = handlers::execute_python;

// Returns the live registry, not a copy, so what one call changes is seen by the next. Runtime and
// registry are dereferenced without a test: both must be installed before a preview method is
// served.
previews::preview_state::PreviewStateRegistry& previews_of(const MethodContext& context) {
  return *context.runtime->preview_state;
}

// Copies the protobuf map, whose iteration order is unspecified, into a map ordered by key, the
// type the handlers are given. The copy no longer depends on the request.
std::map<std::string, std::string> to_map(
    const google::protobuf::Map<std::string, std::string>& m) {
  return {m.begin(), m.end()};
}

}  // namespace

// The only preview method that hands on the call's stop and environment variables; the others work
// from the registry and the request's texts.
MethodResult start_preview(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<StartPreviewRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto answer = control::start_preview(previews_of(context), request->project_id(),
                                       to_map(request->env_vars()), context.stop);
  StartPreviewResponse response;
  // URL and error are copied independently, so the response shows just what the handler reported
  // and leaves the rest unset.
  if (answer.url) response.set_url(*answer.url);
  if (answer.error) response.set_error(*answer.error);
  return reply(response);
}

// A failed stop is an ordinary answer with `success` false; the error text is optional even then.
MethodResult stop_preview(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<StopPreviewRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto answer = control::stop_preview(previews_of(context), request->project_id());
  StopPreviewResponse response;
  response.set_success(answer.success);
  if (answer.error) response.set_error(*answer.error);
  return reply(response);
}

// Takes no environment variables, so a client that needs to pass new ones has to use
// start_preview.
MethodResult restart_preview(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<RestartPreviewRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto answer = control::restart_preview(previews_of(context), request->project_id());
  RestartPreviewResponse response;
  if (answer.url) response.set_url(*answer.url);
  if (answer.error) response.set_error(*answer.error);
  return reply(response);
}

// Three independent optionals: a missing status stays unset and is not replaced by a default text.
MethodResult get_preview_status(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<GetPreviewStatusRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto answer = control::get_preview_status(previews_of(context), request->project_id());
  GetPreviewStatusResponse response;
  if (answer.url) response.set_url(*answer.url);
  if (answer.status) response.set_status(*answer.status);
  if (answer.error) response.set_error(*answer.error);
  return reply(response);
}

// The response has no success flag or URL to fill here: an unset error is the only sign that the
// handler reported no problem.
MethodResult trigger_preview_restart(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<TriggerPreviewRestartRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  auto answer = control::trigger_preview_restart(previews_of(context), request->project_id(),
                                                 request->operation_description());
  TriggerPreviewRestartResponse response;
  if (answer.error) response.set_error(*answer.error);
  return reply(response);
}

// Waits for the handler's result and returns the output in one piece at the end, not as a stream.
MethodResult execute_python(const MethodContext& context, std::string_view bytes) {
  auto request = decode_request<ExecutePythonRequest>(bytes);
  if (!request) return std::unexpected(request.error());
  // The handler's struct shares its name with the generated message, so the `run::` prefix is
  // needed. Optional fields are tested for presence because the generated getters would return an
  // empty default for an absent one.
  run::ExecutePythonRequest given{
      .project_id = request->project_id(),
      .script_path = request->script_path(),
      .env_type = request->has_env_type() ? std::optional(request->env_type()) : std::nullopt,
      .request_id = request->has_request_id() ? std::optional(request->request_id()) : std::nullopt,
      .env_vars = to_map(request->env_vars()),
      .working_dir =
          request->has_working_dir() ? std::optional(request->working_dir()) : std::nullopt,
      .module_spec =
          request->has_module_spec() ? std::optional(request->module_spec()) : std::nullopt,
  };
  // As with the preview registry, the children and the run registry must be installed beforehand;
  // they are dereferenced without a test.
  auto answer = run::execute_python(*context.runtime->children, *context.runtime->python_runs,
                                    given, context.stop);
  // A status here means that there is no result to report. A script that ran and exited with, say,
  // code 1 can still be answered normally, with its output and exit code.
  if (!answer) return std::unexpected(status(answer.error()));
  ExecutePythonResponse response;
  response.set_stdout(answer->stdout_text);
  response.set_stderr(answer->stderr_text);
  response.set_exit_code(answer->exit_code);
  // May accompany the output and exit code set above, so a client should not take the presence of
  // output as proof of success.
  if (answer->error) response.set_error(*answer->error);
  return reply(response);
}

}  // namespace kestrin::grpc::methods
