// `ParsedBlock`: one action block of a model reply, 16 kinds in a fixed order (the index is part
// of the model: kinds 0-11 ask the system to act, 12-15 only carry a plan, a completion or text).
// Owns the payload records, the kind tags, the JSON form in both directions and the questions the
// agent step asks of a list of blocks.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "research/action_records.hpp"
#include "research/read_result.hpp"

namespace kestrin::research {

enum class BlockKind : std::size_t {
  ExecutePython = 0,
  Writeup = 1,
  FlarnApp = 2,
  AskUser = 3,
  SetCredential = 4,
  ReadFile = 5,
  EditFile = 6,
  OverwriteFile = 7,
  RerunFile = 8,
  InstallDependency = 9,
  RemoveDependency = 10,
  ListDependencies = 11,
  Todos = 12,
  Done = 13,
  Thinking = 14,
  Unwrapped = 15,
};

inline constexpr std::size_t kBlockKindCount = 16;

// The kind's "type" value, the one text that names it in JSON and in log lines.
std::string_view block_tag(BlockKind kind);
std::optional<BlockKind> block_kind_from_tag(std::string_view tag);

struct AskUserBlock {
  std::string context;
  std::vector<Question> questions;
  bool operator==(const AskUserBlock&) const = default;
};

struct SetCredentialBlock {
  std::vector<CredentialField> credentials;
  // Copies of the first credential's fields (empty when there is none).
  std::string key;
  std::string context;
  bool operator==(const SetCredentialBlock&) const = default;
};

struct ReadFileBlock {
  std::string path;
  bool operator==(const ReadFileBlock&) const = default;
};

struct EditFileBlock {
  std::string path;
  std::string title;
  bool replace_all = false;
  std::string old_string;
  std::string new_string;
  bool operator==(const EditFileBlock&) const = default;
};

struct OverwriteFileBlock {
  std::string path;
  std::string title;
  std::string code;
  bool operator==(const OverwriteFileBlock&) const = default;
};

struct RerunFileBlock {
  std::string path;
  std::string title;
  bool operator==(const RerunFileBlock&) const = default;
};

struct InstallDependencyBlock {
  std::string title;
  std::vector<std::string> packages;
  std::vector<std::string> find_links;
  bool operator==(const InstallDependencyBlock&) const = default;
};

struct RemoveDependencyBlock {
  std::string title;
  std::vector<std::string> packages;
  bool operator==(const RemoveDependencyBlock&) const = default;
};

struct ListDependenciesBlock {
  std::string title;
  bool operator==(const ListDependenciesBlock&) const = default;
};

struct TodosBlock {
  std::vector<std::string> items;
  bool operator==(const TodosBlock&) const = default;
};

struct DoneBlock {
  std::optional<std::string> context;
  std::optional<std::string> methodology;
  std::vector<std::string> limitations;
  std::optional<std::string> follow_up_prompt;
  std::vector<std::string> follow_ups;
  bool operator==(const DoneBlock&) const = default;
};

struct ThinkingBlock {
  std::string text;
  bool operator==(const ThinkingBlock&) const = default;
};

struct UnwrappedFields {
  std::string text;
  bool operator==(const UnwrappedFields&) const = default;
};

// The alternative's index is the kind's index; the three code kinds share one payload type.
using BlockPayload =
    std::variant<CodeBlockFields, CodeBlockFields, CodeBlockFields, AskUserBlock,
                 SetCredentialBlock, ReadFileBlock, EditFileBlock, OverwriteFileBlock,
                 RerunFileBlock, InstallDependencyBlock, RemoveDependencyBlock,
                 ListDependenciesBlock, TodosBlock, DoneBlock, ThinkingBlock, UnwrappedFields>;

struct ParsedBlock {
  BlockPayload payload;

  template <BlockKind K, class P>
  static ParsedBlock make(P&& p) {
    return ParsedBlock{
        BlockPayload(std::in_place_index<static_cast<std::size_t>(K)>, std::forward<P>(p))};
  }

  BlockKind kind() const { return static_cast<BlockKind>(payload.index()); }
  std::string_view type_name() const { return block_tag(kind()); }

  template <BlockKind K>
  const auto& as() const {
    return std::get<static_cast<std::size_t>(K)>(payload);
  }
  template <BlockKind K>
  const auto* get_if() const {
    return std::get_if<static_cast<std::size_t>(K)>(&payload);
  }

  bool operator==(const ParsedBlock&) const = default;
};

// Reads one block from an already parsed JSON node (an element of a stored "parsed" array).
ReadResult<ParsedBlock> deserialize_parsed_block(const nlohmann::json& v);
json::FieldResult convert(const nlohmann::json& v, ParsedBlock& out, std::string_view key);

// The stored form: keys in ascending byte order ("code", "filename", "title", "type").
nlohmann::json serialize_parsed_block(const ParsedBlock& block);
nlohmann::json serialize_parsed_block(std::span<const ParsedBlock> blocks);
// The written form: "type" first, then the payload in declaration order.
nlohmann::ordered_json serialize_parsed_block_ordered(const ParsedBlock& block);
nlohmann::ordered_json serialize_parsed_block_ordered(std::span<const ParsedBlock> blocks);

template <class J>
J to_json_value(const ParsedBlock& block);

// A done block together with any block of kinds 0-11, wherever they stand.
bool is_premature_done(std::span<const ParsedBlock> blocks);
std::vector<std::string_view> block_type_names(std::span<const ParsedBlock> blocks);
std::vector<ParsedBlock> clone_parsed_blocks(std::span<const ParsedBlock> blocks);

// The groups of the parsed-blocks log line, each true when a block of the group is present.
struct BlockSummary {
  std::size_t count = 0;
  std::string types;  // type names joined by "," without spaces
  bool executable = false;
  bool interactive = false;
  bool read_file = false;
  bool artifact_write = false;
  bool rerun_file = false;
  bool done = false;
  bool todos = false;
};
BlockSummary summarize_blocks(std::span<const ParsedBlock> blocks);

}  // namespace kestrin::research
