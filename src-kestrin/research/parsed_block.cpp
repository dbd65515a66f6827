/*
 * Converts action blocks between JSON and a variant payload, and answers questions about lists of
 * them. Reading maps the "type" tag to a kind, which selects the fields to read and the payload
 * alternative to fill; writing switches on the block's kind and emits the tag followed by the same
 * keys. The tag table, the kind's numeric values and the range checks all depend on one shared
 * order, so a kind added or moved must be changed in all of them together.
 */
#include "research/parsed_block.hpp"

#include <utility>

#include "research/json_write.hpp"

namespace kestrin::research {

namespace {

// Indexed by the numeric value of `BlockKind`, in both directions: "read_file" stands at index 5,
// so that tag reads as the kind with value 5. Reordering entries would silently change what a tag
// means.
constexpr std::array<std::string_view, kBlockKindCount> kBlockTags = {
    "execute_python",    "writeup",           "flarn_app",      "ask_user",   "set_credential",
    "read_file",         "edit_file",         "overwrite_file", "rerun_file", "install_dependency",
    "remove_dependency", "list_dependencies", "todos",          "done",       "thinking",
    "unwrapped",
};

// Fills `out` only once every field of the kind has been read; on failure it keeps its former
// payload. Fields are read in the order listed, so an edit_file block lacking both "title" and
// "old_string" reports "title".
json::FieldResult read_payload(const Fields& f0, BlockKind kind, BlockPayload& out) {
  // `Fields` is copied per kind so that each payload reads from the same object.
  Fields f = f0;
  // Selects the alternative by index because one field type serves three kinds, and the type alone
  // could not tell them apart. The constants 0, 1 and 2 must match the positions of these kinds in
  // the variant.
  auto code = [&](auto index) -> json::FieldResult {
    CodeBlockFields p;
    f.required("title", p.title).optional("filename", p.filename).required("code", p.code);
    if (!f.error()) out.emplace<decltype(index)::value>(std::move(p));
    return f.error();
  };
  // Selects the alternative by type, which compiles only while that type occurs exactly once in
  // the variant. The decay strips the reference from the deduced type.
  auto put = [&](auto&& p) {
    if (!f.error()) out.emplace<std::decay_t<decltype(p)>>(std::move(p));
    return f.error();
  };
  switch (kind) {
    case BlockKind::ExecutePython:
      return code(std::integral_constant<std::size_t, 0>{});
    case BlockKind::Writeup:
      return code(std::integral_constant<std::size_t, 1>{});
    case BlockKind::FlarnApp:
      return code(std::integral_constant<std::size_t, 2>{});
    case BlockKind::AskUser: {
      AskUserBlock p;
      f.required("context", p.context).required("questions", p.questions);
      return put(std::move(p));
    }
    case BlockKind::SetCredential: {
      SetCredentialBlock p;
      // A missing "credentials" list is accepted as empty, yet "key" and "context" are still
      // required.
      f.defaulted("credentials", p.credentials, std::vector<CredentialField>{})
          .required("key", p.key)
          .required("context", p.context);
      return put(std::move(p));
    }
    case BlockKind::ReadFile: {
      ReadFileBlock p;
      f.required("path", p.path);
      return put(std::move(p));
    }
    case BlockKind::EditFile: {
      EditFileBlock p;
      f.required("path", p.path)
          .required("title", p.title)
          .defaulted("replace_all", p.replace_all, false)
          .required("old_string", p.old_string)
          .required("new_string", p.new_string);
      return put(std::move(p));
    }
    case BlockKind::OverwriteFile: {
      OverwriteFileBlock p;
      f.required("path", p.path).required("title", p.title).required("code", p.code);
      return put(std::move(p));
    }
    case BlockKind::RerunFile: {
      RerunFileBlock p;
      f.required("path", p.path).required("title", p.title);
      return put(std::move(p));
    }
    case BlockKind::InstallDependency: {
      InstallDependencyBlock p;
      // All three fields may be absent, so a bare tag reads as a block with empty lists. A null is
      // still refused, unlike for the optional fields of a done block.
      f.defaulted("title", p.title, std::string{})
          .defaulted("packages", p.packages, std::vector<std::string>{})
          .defaulted("find_links", p.find_links, std::vector<std::string>{});
      return put(std::move(p));
    }
    case BlockKind::RemoveDependency: {
      RemoveDependencyBlock p;
      f.defaulted("title", p.title, std::string{})
          .defaulted("packages", p.packages, std::vector<std::string>{});
      return put(std::move(p));
    }
    case BlockKind::ListDependencies: {
      ListDependenciesBlock p;
      f.defaulted("title", p.title, std::string{});
      return put(std::move(p));
    }
    case BlockKind::Todos: {
      TodosBlock p;
      f.defaulted("items", p.items, std::vector<std::string>{});
      return put(std::move(p));
    }
    case BlockKind::Done: {
      DoneBlock p;
      f.optional("context", p.context)
          .optional("methodology", p.methodology)
          .defaulted("limitations", p.limitations, std::vector<std::string>{})
          .optional("follow_up_prompt", p.follow_up_prompt)
          .defaulted("follow_ups", p.follow_ups, std::vector<std::string>{});
      return put(std::move(p));
    }
    case BlockKind::Thinking: {
      ThinkingBlock p;
      f.defaulted("text", p.text, std::string{});
      return put(std::move(p));
    }
    case BlockKind::Unwrapped: {
      UnwrappedFields p;
      f.required("text", p.text);
      return put(std::move(p));
    }
  }
  // Reached only for a value outside the enumerators handled above; the switch has no default, so
  // a compiler can warn about a forgotten kind.
  return ReadError{"unreachable block kind"};
}

// Call only for the three code kinds: the default branch takes whatever is left to be
// ExecutePython.
const CodeBlockFields& code_fields(const ParsedBlock& b) {
  switch (b.kind()) {
    case BlockKind::Writeup:
      return b.as<BlockKind::Writeup>();
    case BlockKind::FlarnApp:
      return b.as<BlockKind::FlarnApp>();
    default:
      return b.as<BlockKind::ExecutePython>();
  }
}

// Every key of the kind is written even when empty, and an absent optional becomes null, which the
// reader turns back into none. The order of assignments is the key order of the ordered form; the
// sorted form ignores it.
template <class J>
void put_payload(J& o, const ParsedBlock& b) {
  using json_write::list;
  using json_write::optional_text;
  using json_write::text_list;
  switch (b.kind()) {
    case BlockKind::ExecutePython:
    case BlockKind::Writeup:
    case BlockKind::FlarnApp:
      put_fields(o, code_fields(b));
      return;
    case BlockKind::AskUser: {
      const auto& p = b.as<BlockKind::AskUser>();
      o["context"] = p.context;
      o["questions"] = list<J>(p.questions);
      return;
    }
    case BlockKind::SetCredential: {
      const auto& p = b.as<BlockKind::SetCredential>();
      o["credentials"] = list<J>(p.credentials);
      o["key"] = p.key;
      o["context"] = p.context;
      return;
    }
    case BlockKind::ReadFile:
      o["path"] = b.as<BlockKind::ReadFile>().path;
      return;
    case BlockKind::EditFile: {
      const auto& p = b.as<BlockKind::EditFile>();
      o["path"] = p.path;
      o["title"] = p.title;
      o["replace_all"] = p.replace_all;
      o["old_string"] = p.old_string;
      o["new_string"] = p.new_string;
      return;
    }
    case BlockKind::OverwriteFile: {
      const auto& p = b.as<BlockKind::OverwriteFile>();
      o["path"] = p.path;
      o["title"] = p.title;
      o["code"] = p.code;
      return;
    }
    case BlockKind::RerunFile: {
      const auto& p = b.as<BlockKind::RerunFile>();
      o["path"] = p.path;
      o["title"] = p.title;
      return;
    }
    case BlockKind::InstallDependency: {
      const auto& p = b.as<BlockKind::InstallDependency>();
      o["title"] = p.title;
      o["packages"] = text_list<J>(p.packages);
      o["find_links"] = text_list<J>(p.find_links);
      return;
    }
    case BlockKind::RemoveDependency: {
      const auto& p = b.as<BlockKind::RemoveDependency>();
      o["title"] = p.title;
      o["packages"] = text_list<J>(p.packages);
      return;
    }
    case BlockKind::ListDependencies:
      o["title"] = b.as<BlockKind::ListDependencies>().title;
      return;
    case BlockKind::Todos:
      o["items"] = text_list<J>(b.as<BlockKind::Todos>().items);
      return;
    case BlockKind::Done: {
      const auto& p = b.as<BlockKind::Done>();
      o["context"] = optional_text<J>(p.context);
      o["methodology"] = optional_text<J>(p.methodology);
      o["limitations"] = text_list<J>(p.limitations);
      o["follow_up_prompt"] = optional_text<J>(p.follow_up_prompt);
      o["follow_ups"] = text_list<J>(p.follow_ups);
      return;
    }
    case BlockKind::Thinking:
      o["text"] = b.as<BlockKind::Thinking>().text;
      return;
    case BlockKind::Unwrapped:
      o["text"] = b.as<BlockKind::Unwrapped>().text;
      return;
  }
}

template <class J>
J blocks_array(std::span<const ParsedBlock> blocks) {
  J a = J::array();
  for (const auto& b : blocks) a.push_back(to_json_value<J>(b));
  return a;
}

// Both ends are included. The result depends on the declaration order of the kinds, so a kind
// inserted between two bounds joins that group without any change at the callers.
bool in_range(const ParsedBlock& b, BlockKind lo, BlockKind hi) {
  return b.kind() >= lo && b.kind() <= hi;
}

}  // namespace

std::string_view block_tag(BlockKind kind) { return kBlockTags[static_cast<std::size_t>(kind)]; }

// Compares exactly, case included, and returns the kind whose value is the matching index.
std::optional<BlockKind> block_kind_from_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kBlockTags.size(); ++i) {
    if (kBlockTags[i] == tag) return static_cast<BlockKind>(i);
  }
  return std::nullopt;
}

json::FieldResult convert(const nlohmann::json& v, ParsedBlock& out, std::string_view) {
  Fields f(v, "ParsedBlock");
  // Checked before the lookup, since `find` also gives null for a non-object and the failure would
  // be reported as a missing "type".
  if (f.error()) return f.error();
  const nlohmann::json* tag = f.find("type");
  if (!tag) return json::missing_field("type");
  const std::vector<std::string_view> tags(kBlockTags.begin(), kBlockTags.end());
  if (!tag->is_string()) return json::tag_not_a_string("type", json::kind_name(*tag), tags);
  // `get_ref` throws on a value of another type, so the string check above has to come first.
  const auto& text = tag->get_ref<const std::string&>();
  auto kind = block_kind_from_tag(text);
  if (!kind) return json::unknown_variant(text, tags);
  return read_payload(f, *kind, out.payload);
}

ReadResult<ParsedBlock> deserialize_parsed_block(const nlohmann::json& v) {
  // A local block takes the reading, so a failure hands back only the error and no partly read
  // block. The key "parsed" is ignored by this overload.
  ParsedBlock b;
  if (auto e = convert(v, b, "parsed")) return std::unexpected(std::move(*e));
  return b;
}

template <class J>
J to_json_value(const ParsedBlock& block) {
  J o = J::object();
  // Set before the payload so that "type" comes first in the ordered form.
  o["type"] = block_tag(block.kind());
  put_payload(o, block);
  return o;
}
// These instantiations provide the writer for both object models, as its body is visible only
// here.
template nlohmann::json to_json_value<nlohmann::json>(const ParsedBlock&);
template nlohmann::ordered_json to_json_value<nlohmann::ordered_json>(const ParsedBlock&);

nlohmann::json serialize_parsed_block(const ParsedBlock& block) {
  return to_json_value<nlohmann::json>(block);
}
nlohmann::json serialize_parsed_block(std::span<const ParsedBlock> blocks) {
  return blocks_array<nlohmann::json>(blocks);
}
nlohmann::ordered_json serialize_parsed_block_ordered(const ParsedBlock& block) {
  return to_json_value<nlohmann::ordered_json>(block);
}
nlohmann::ordered_json serialize_parsed_block_ordered(std::span<const ParsedBlock> blocks) {
  return blocks_array<nlohmann::ordered_json>(blocks);
}

bool is_premature_done(std::span<const ParsedBlock> blocks) {
  bool has_done = false;
  bool has_action = false;
  for (const auto& b : blocks) {
    has_done = has_done || b.kind() == BlockKind::Done;
    has_action = has_action || in_range(b, BlockKind::ExecutePython, BlockKind::ListDependencies);
  }
  return has_done && has_action;
}

// Keeps the order of the blocks and repeats a name for each duplicate.
std::vector<std::string_view> block_type_names(std::span<const ParsedBlock> blocks) {
  std::vector<std::string_view> names;
  names.reserve(blocks.size());
  for (const auto& b : blocks) names.push_back(b.type_name());
  return names;
}

// A span only borrows its elements; the returned vector holds copies of its own.
std::vector<ParsedBlock> clone_parsed_blocks(std::span<const ParsedBlock> blocks) {
  return std::vector<ParsedBlock>(blocks.begin(), blocks.end());
}

// Folds the list in one pass; each flag stays set once any block matches. The dependency kinds,
// thinking and unwrapped set no flag, but still add to the count and the names.
BlockSummary summarize_blocks(std::span<const ParsedBlock> blocks) {
  BlockSummary s;
  s.count = blocks.size();
  for (const auto& b : blocks) {
    // The comma goes before each name except the first, so names A, B and A give "A,B,A" with no
    // trailing comma.
    if (!s.types.empty()) s.types += ',';
    s.types += b.type_name();
    s.executable = s.executable || in_range(b, BlockKind::ExecutePython, BlockKind::FlarnApp);
    s.interactive = s.interactive || in_range(b, BlockKind::AskUser, BlockKind::SetCredential);
    s.read_file = s.read_file || b.kind() == BlockKind::ReadFile;
    s.artifact_write =
        s.artifact_write || in_range(b, BlockKind::EditFile, BlockKind::OverwriteFile);
    s.rerun_file = s.rerun_file || b.kind() == BlockKind::RerunFile;
    s.done = s.done || b.kind() == BlockKind::Done;
    s.todos = s.todos || b.kind() == BlockKind::Todos;
  }
  return s;
}

}  // namespace kestrin::research
