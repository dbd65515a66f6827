// `StepContent`: the stored content of one research step (the `content_json` of its row), ten
// kinds told apart by "content_type". Reading is strict (read_result.hpp rules on top of the strict
// JSON reader); the stored form lists keys in ascending order, the written form of the step list
// puts "content_type" first and every field in declaration order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "research/parsed_block.hpp"
#include "research/read_result.hpp"
#include "research/step_records.hpp"

namespace kestrin::research {

struct HumanStepContent {
  std::string text;
  bool hidden = false;
  std::vector<std::string> uploaded_files;
  std::string source = "typed";
  std::vector<SkillExpansion> skill_expansions;
  bool operator==(const HumanStepContent&) const = default;
};

struct AssistantStepContent {
  std::string text;
  bool premature_done = false;
  std::vector<ParsedBlock> parsed;
  bool hidden = false;
  bool operator==(const AssistantStepContent&) const = default;
};

struct ExecutePythonResultContent {
  std::string status;
  std::optional<std::string> title;
  std::string code;
  std::string filename;
  std::optional<nlohmann::json> output;
  std::optional<std::string> summary;
  std::optional<std::int64_t> elapsed_ms;
  std::vector<NoteItem> notes;
  std::optional<ChartReview> chart_review;
  std::int32_t exit_code = 0;
  std::optional<std::int32_t> version;
  bool operator==(const ExecutePythonResultContent&) const = default;
};

struct WriteupResultContent {
  std::string status;
  std::optional<std::string> title;
  std::string code;
  std::string filename;
  std::optional<nlohmann::json> output;
  std::optional<std::string> summary;
  std::optional<std::int64_t> elapsed_ms;
  std::vector<NoteItem> notes;
  std::int32_t exit_code = 0;
  std::optional<std::int32_t> version;
  bool operator==(const WriteupResultContent&) const = default;
};

struct FlarnAppResultContent {
  std::string status;
  std::optional<std::string> title;
  std::string code;
  std::string filename;
  std::string output;
  std::int32_t exit_code = 0;
  std::optional<std::int64_t> elapsed_ms;
  std::optional<std::int32_t> port;
  std::optional<std::string> screenshot;  // "data:image/png;base64,..."
  std::optional<ChartReview> chart_review;
  std::optional<std::int32_t> version;
  bool operator==(const FlarnAppResultContent&) const = default;
};

struct AskUserResultContent {
  std::string status;
  std::string output;
  std::vector<nlohmann::json> responses;
  bool operator==(const AskUserResultContent&) const = default;
};

struct SetCredentialResultContent {
  std::string status;
  std::string output;
  bool operator==(const SetCredentialResultContent&) const = default;
};

struct ReadFileResultContent {
  std::string status;
  std::string path;
  std::string code;
  std::optional<std::int32_t> version;
  std::optional<std::string> error;
  bool operator==(const ReadFileResultContent&) const = default;
};

struct DependencyResultContent {
  std::string status;
  std::string action;
  std::string output;
  std::vector<std::string> dependencies;
  std::optional<bool> promoted;
  bool operator==(const DependencyResultContent&) const = default;
};

struct SystemStepContent {
  std::string event;
  std::optional<std::string> message;
  std::optional<std::string> title;
  std::optional<std::string> detail;
  bool operator==(const SystemStepContent&) const = default;
};

enum class StepKind : std::size_t {
  Human = 0,
  Assistant = 1,
  ExecutePythonResult = 2,
  WriteupResult = 3,
  FlarnAppResult = 4,
  AskUserResult = 5,
  SetCredentialResult = 6,
  ReadFileResult = 7,
  DependencyResult = 8,
  System = 9,
};

// The "content_type" value of a kind.
std::string_view step_content_tag(StepKind kind);

struct StepContent {
  std::variant<HumanStepContent, AssistantStepContent, ExecutePythonResultContent,
               WriteupResultContent, FlarnAppResultContent, AskUserResultContent,
               SetCredentialResultContent, ReadFileResultContent, DependencyResultContent,
               SystemStepContent>
      value;

  StepKind kind() const { return static_cast<StepKind>(value.index()); }
  std::string_view content_type() const { return step_content_tag(kind()); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const StepContent&) const = default;
};

// Exactly one JSON value, whitespace around it allowed; any failure names what broke the read.
ReadResult<StepContent> deserialize_step_content(std::string_view text);
// The same rules on an already parsed document.
ReadResult<StepContent> read_step_content(const nlohmann::json& value);

// The written form: compact, "content_type" first, every field in declaration order.
std::string serialize_step_content(const StepContent& content);
nlohmann::ordered_json step_content_ordered_json(const StepContent& content);

// The stored form, as the code that stores steps builds it: keys in ascending byte order.
nlohmann::json step_content_stored_json(const StepContent& content);
std::string stored_step_content_text(const StepContent& content);

}  // namespace kestrin::research
