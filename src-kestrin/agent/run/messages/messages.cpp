#include "agent/run/messages/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "agent/code_steps/executors/executors.hpp"
#include "agent/run/compaction/compaction.hpp"
#include "common/logging.hpp"
#include "common/regex.hpp"
#include "common/utf8.hpp"
#include "db/artifacts.hpp"
#include "db/research_sessions.hpp"
#include "json/json.hpp"
#include "research/step_content.hpp"

namespace kestrin::agent::run::messages {
namespace {

namespace kdb = kestrin::db;
using research::StepContent;

constexpr std::string_view kMessagesTarget = "kestrin::agent::messages";

const regex::Pattern& done_self_closing() {
  static const regex::Pattern p(R"((?s)<done\s*/>)");
  return p;
}

const regex::Pattern& done_block() {
  static const regex::Pattern p(R"((?s)<done>(.*?)</done>)");
  return p;
}

std::string remove_done_tags(std::string_view text) {
  std::string without;
  size_t cursor = 0;
  regex::for_each_match<1>(done_self_closing(), text, [&](const regex::Match<1>& m) {
    without.append(text.substr(cursor, m.start - cursor));
    cursor = m.end;
  });
  without.append(text.substr(cursor));
  std::string out;
  cursor = 0;
  std::string_view w = without;
  regex::for_each_match<1>(done_block(), w, [&](const regex::Match<1>& m) {
    out.append(w.substr(cursor, m.start - cursor));
    out.append(regex::inner(m.groups[0], 6, 7));
    cursor = m.end;
  });
  out.append(w.substr(cursor));
  return std::string(utf8::trim(out));
}

constexpr std::string_view kArtifactListingNote =
    "Read one with <read_file> before changing it with <edit_file> or <overwrite_file> -- unless "
    "this session already produced its current version (by creating it or via a prior "
    "<edit_file>/<overwrite_file>), in which case the code is already in context and no re-read "
    "is needed. A <rerun_file> re-runs the current code without putting it back in this session, "
    "so it doesn't count. A path not listed here doesn't exist yet -- create it with "
    "<execute_python>, <writeup>, or <flarn_app>.";

constexpr std::string_view kPrematureDoneNote =
    "Your previous response included <done> alongside tool calls. You cannot signal completion "
    "before seeing execution results — review the results above, then either continue working "
    "or send <done> on its own.\n";

constexpr std::string_view kContinueLine =
    "Continue. You can respond with <execute_python>, <writeup>, <flarn_app>, <read_file>, "
    "<edit_file>, <overwrite_file>, <install_dependency>, <remove_dependency>, "
    "<list_dependencies>, <ask_user>, <set_credential>, <text_response>, or <done>.\n";

constexpr std::string_view kUploadOnlyPrompt =
    "[User message]\n(The user uploaded data without a written prompt. Explore the attached data "
    "and surface some interesting findings with charts.)";

// The latest and second-latest candidates of one kind, as message indices.
// In place of a question that could not be read back.
constexpr std::string_view kLostStartPrompt =
    "(The start of this conversation could not be read back. Continue from what follows.)";

struct Candidates {
  std::optional<size_t> latest;
  std::optional<size_t> second;
  void push(size_t index) {
    second = latest;
    latest = index;
  }
};

// The last two visible human texts seen so far.
struct Requests {
  std::optional<std::string> last;
  std::optional<std::string> previous;
  void push(const std::string& text) {
    previous = std::move(last);
    last = text;
  }
};

std::string flarn_header(const research::FlarnAppResultContent& c) {
  std::string label = c.title ? *c.title : std::string("Flarn App");
  std::string file = c.filename.empty() ? std::string() : fmt::format(" ({})", c.filename);
  std::string version = c.version ? fmt::format(", version {}", *c.version) : std::string();
  return label + file + version;
}

// The type, status and content text of one result block.
struct Rendered {
  std::string_view type;
  std::string status;
  std::string content;
};

Rendered render_result(const StepContent& content,
                       const code_steps::result_render::Summarizer& summarize) {
  Rendered r{content.content_type(), "success", {}};
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, research::ExecutePythonResultContent> ||
                      std::is_same_v<T, research::WriteupResultContent>) {
          r.status = c.status;
          r.content = code_steps::result_render::render_step_result(
              code_steps::result_render::fields_of(c), summarize);
        } else if constexpr (std::is_same_v<T, research::FlarnAppResultContent>) {
          r.status = c.status;
          if (c.status == "error") {
            r.content = fmt::format("[{} ERROR]\n{}", flarn_header(c), c.output);
          } else {
            r.content = fmt::format("[{}]\nFlarn app running{}", flarn_header(c),
                                    c.port ? fmt::format(" on port {}", *c.port) : std::string());
            if (!c.output.empty()) r.content += "\n\n" + c.output;
            if (c.chart_review) {
              code_steps::result_render::append_review_issue(r.content, *c.chart_review,
                                                             "FLARN APP ISSUE");
            }
          }
        } else if constexpr (std::is_same_v<T, research::ReadFileResultContent>) {
          r.status = c.status;
          if (c.status == "error") {
            r.content = fmt::format("[read_file: {} ERROR]\n{}", c.path,
                                    c.error ? *c.error : std::string("Error"));
          } else {
            r.content = fmt::format("[read_file: {}]\n{}", c.path, c.code);
          }
        } else if constexpr (std::is_same_v<T, research::AskUserResultContent> ||
                             std::is_same_v<T, research::SetCredentialResultContent> ||
                             std::is_same_v<T, research::DependencyResultContent>) {
          r.status = c.status;
          r.content = c.output;
        }
      },
      content.value);
  return r;
}

// A stored content read for the conversation. Steps are written by this program, so the fast
// reader comes first; a text it refuses (broken JSON, invalid UTF-8) goes through the strict
// reader, whose answer stands. The one difference: a repeated key, which no writer of ours
// produces, reads as its last value instead of making the content unreadable.
research::ReadResult<StepContent> read_content(std::string_view text) {
  if (auto doc = json::parse_fast(text)) return research::read_step_content(*doc);
  return research::deserialize_step_content(text);
}

llm::LlmMessage user_text(std::string text) { return llm::UserMessage{std::move(text)}; }

void mark_cached(llm::LlmMessage& m) {
  auto* user = std::get_if<llm::UserMessage>(&m);
  if (user == nullptr) return;
  auto* text = std::get_if<std::string>(&user->content);
  if (text == nullptr) return;
  std::vector<llm::ContentPart> parts;
  parts.push_back(llm::TextPart{std::move(*text), std::string("ephemeral")});
  user->content = std::move(parts);
}

std::expected<std::optional<std::string>, AgentError> load_artifact_listing(
    kdb::Connection& conn, std::string_view project_id) {
  auto fail = [](const kdb::SqlError& e) {
    return std::unexpected(
        AgentError::with_cause("Failed to load project artifact listing", e.display()));
  };
  auto artifacts = kdb::load_live_project_artifacts(conn, project_id);
  if (!artifacts) return fail(artifacts.error());
  std::vector<std::pair<std::string, int32_t>> listed;
  for (const auto& a : *artifacts) {
    auto version = kdb::load_latest_event_version(conn, a.id);
    if (!version) return fail(version.error());
    if (*version) listed.emplace_back(a.path, **version);
  }
  return artifact_listing_text(listed);
}

}  // namespace

std::optional<std::string> artifact_listing_text(
    const std::vector<std::pair<std::string, int32_t>>& artifacts) {
  if (artifacts.empty()) return std::nullopt;
  std::string text = "Existing project artifacts:\n";
  for (size_t i = 0; i < artifacts.size(); ++i) {
    if (i) text += '\n';
    text += fmt::format("- {} (version {})", artifacts[i].first, artifacts[i].second);
  }
  text += "\n\n";
  text += kArtifactListingNote;
  return text;
}

size_t total_chars(const std::vector<llm::LlmMessage>& messages) {
  size_t total = 0;
  for (const auto& m : messages) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, llm::SystemMessage>) {
            total += v.content.size();
          } else if constexpr (std::is_same_v<T, llm::UserMessage>) {
            if (const auto* s = std::get_if<std::string>(&v.content)) {
              total += s->size();
            } else {
              for (const auto& p : std::get<std::vector<llm::ContentPart>>(v.content)) {
                if (const auto* t = std::get_if<llm::TextPart>(&p)) total += t->text.size();
              }
            }
          } else if constexpr (std::is_same_v<T, llm::AssistantMessage>) {
            total += v.text.size();
          }
        },
        m);
  }
  return total;
}

std::expected<std::vector<llm::LlmMessage>, AgentError> build_messages(
    kdb::Connection& conn, std::string_view session_id, std::optional<std::string_view> project_id,
    const std::vector<kdb::ResearchStepRow>& steps, std::string_view app_data_path,
    const MessageSources& sources) {
  auto summary = compaction::load_compaction_summary(conn, session_id);
  if (!summary) return std::unexpected(summary.error());

  std::optional<std::string> listing;
  if (project_id) {
    auto l = load_artifact_listing(conn, *project_id);
    if (!l) return std::unexpected(l.error());
    listing = std::move(*l);
  }

  const code_steps::result_render::Summarizer summarize =
      sources.summarize
          ? sources.summarize
          : code_steps::result_render::Summarizer(&code_steps::executors::basic_summarize_result);

  // Whether a human step follows position i.
  std::optional<size_t> last_human;
  for (size_t i = steps.size(); i-- > 0;) {
    if (steps[i].step_type == "human") {
      last_human = i;
      break;
    }
  }

  std::vector<llm::LlmMessage> out;
  out.reserve(steps.size());
  Candidates human_cache, result_cache;
  Requests requests;
  bool summary_placed = false;

  auto read_human =
      [&](const kdb::ResearchStepRow& row) -> std::optional<research::HumanStepContent> {
    auto content = read_content(row.content_json);
    if (!content) return std::nullopt;
    auto* h = std::get_if<research::HumanStepContent>(&content->value);
    if (h == nullptr) return std::nullopt;
    return std::move(*h);
  };
  auto track_request = [&](const research::HumanStepContent& h) {
    if (!h.hidden && !h.text.empty()) requests.push(h.text);
  };

  size_t i = 0;
  while (i < steps.size()) {
    const auto& row = steps[i];
    if (*summary && row.sequence_number <= (*summary)->compacted_up_to_sequence) {
      if (!summary_placed) {
        summary_placed = true;
        out.push_back(user_text("[Session context summary — earlier steps compressed]\n" +
                                (*summary)->summary));
      }
      if (row.step_type == "human") {
        if (auto h = read_human(row)) track_request(*h);
      }
      ++i;
      continue;
    }
    if (row.step_type == "human") {
      auto h = read_human(row);
      ++i;
      if (!h) continue;
      track_request(*h);
      bool appended = false;
      if (!utf8::trim(h->text).empty()) {
        std::string body = h->text;
        if (!h->skill_expansions.empty()) {
          body += "\n\n";
          for (size_t k = 0; k < h->skill_expansions.size(); ++k) {
            if (k) body += "\n\n";
            body += fmt::format("/{} skill:\n{}", h->skill_expansions[k].skill_key,
                                h->skill_expansions[k].prompt_snapshot);
          }
        }
        out.push_back(user_text("[User message]\n" + body));
        appended = true;
      } else if (!h->uploaded_files.empty()) {
        out.push_back(user_text(std::string(kUploadOnlyPrompt)));
        appended = true;
      }
      if (appended && !h->hidden) human_cache.push(out.size() - 1);
      continue;
    }
    if (row.step_type == "assistant") {
      std::string text;
      bool premature = false;
      if (auto content = read_content(row.content_json)) {
        if (auto* a = std::get_if<research::AssistantStepContent>(&content->value)) {
          text = std::move(a->text);
          premature = a->premature_done;
        }
      }
      if (last_human && *last_human > i) text = remove_done_tags(text);
      if (text.empty()) text = "(continued)";
      out.push_back(llm::AssistantMessage{std::move(text), {}});

      size_t j = i + 1;
      std::string blocks;
      bool any = false;
      for (; j < steps.size() && steps[j].step_type == "result"; ++j) {
        auto content = read_content(steps[j].content_json);
        if (!content) {
          log::warn(kMessagesTarget, "Failed to parse result step content_json: {}",
                    content.error().display());
          continue;
        }
        Rendered r = render_result(*content, summarize);
        blocks += fmt::format("<result type=\"{}\" status=\"{}\">\n{}\n</result>\n", r.type,
                              r.status, r.content);
        any = true;
      }
      i = j;
      if (!any) continue;
      std::string message = std::move(blocks);
      message += '\n';
      if (premature) message += kPrematureDoneNote;
      message += kContinueLine;
      if (requests.last) {
        message += fmt::format("The current user request is: \"{}\"\n", *requests.last);
        if (requests.previous) {
          message += fmt::format("The previous user request was: \"{}\"\n", *requests.previous);
        }
      }
      out.push_back(user_text(std::move(message)));
      result_cache.push(out.size() - 1);
      continue;
    }
    ++i;  // system steps, and results that follow no assistant step
  }

  // A conversation opens with a user turn, which providers require. A session whose first steps
  // were lost (a salvaged database) would open with a reply: its question stands in front of it.
  if (!out.empty() && std::holds_alternative<llm::AssistantMessage>(out.front())) {
    std::string question;
    if (auto session = kdb::load_session_by_id(conn, session_id)) {
      question = session->prompt;
    } else {
      log::warn(kMessagesTarget, "Failed to read the question of session {}: {}", session_id,
                session.error().display());
    }
    out.insert(out.begin(), user_text("[User message]\n" + (utf8::trim(question).empty()
                                                                ? std::string(kLostStartPrompt)
                                                                : question)));
    for (Candidates* c : {&human_cache, &result_cache}) {
      for (auto* index : {&c->latest, &c->second}) {
        if (*index) ++**index;
      }
    }
  }

  std::set<size_t> marked;
  for (auto c :
       {human_cache.latest, human_cache.second, result_cache.latest, result_cache.second}) {
    if (c) marked.insert(*c);
  }
  for (size_t index : marked) mark_cached(out[index]);

  context::workspace_context::WorkspaceContextInput input{app_data_path, session_id, project_id,
                                                          std::nullopt};
  if (listing) input.artifacts_listing = *listing;
  if (auto context =
          context::workspace_context::build_workspace_context(input, sources.workspace)) {
    out.push_back(std::move(*context));
  }

  const size_t chars = total_chars(out);
  log::info(kMessagesTarget, "[messages] session={} messages={} total_chars={} ~tokens={}",
            session_id, out.size(), chars, chars / 4);
  return out;
}

std::vector<llm::LlmMessage> messages_with_prefill(const llm::LlmMessage& first,
                                                   const std::vector<llm::LlmMessage>& messages,
                                                   std::string_view prefill, bool with_prefill) {
  std::vector<llm::LlmMessage> out;
  out.reserve(messages.size() + 2);
  out.push_back(first);
  out.insert(out.end(), messages.begin(), messages.end());
  if (with_prefill && !prefill.empty()) {
    out.push_back(llm::AssistantMessage{std::string(prefill), {}});
  }
  return out;
}

}  // namespace kestrin::agent::run::messages
