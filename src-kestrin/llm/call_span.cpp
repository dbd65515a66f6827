#include "llm/call_span.hpp"

namespace kestrin::llm {

LlmCallSpan open_llm_call_span(const LlmRequest& request) {
  LlmCallSpan s;
  s.model = std::string(model_id(request.model));
  s.messages = render_messages_for_log(request.messages);
  s.prompt_source = request.prompt_source;
  s.project_id = request.project_id;
  s.conversation_id = request.conversation_id;
  s.team_id = request.team_id;
  return s;
}

}  // namespace kestrin::llm
