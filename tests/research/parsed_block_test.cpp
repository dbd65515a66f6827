/*
 * Checks how blocks are written to JSON, how they are read back, and how lists of them are judged.
 * A golden table pairs a value of each kind with its sorted and its ordered text, and one loop
 * compares both directions against it. A second table feeds in partial or malformed objects and
 * expects either the sorted text of the block that was read or a fragment of the error. The last
 * test builds blocks directly, without JSON, to check the premature-done rule, the type names, the
 * summary and the copy of a list.
 */
#include "research/parsed_block.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::research {
namespace {

// Joins parsing and deserializing into one result. A parse failure is rewrapped as a ReadError
// holding the parser's display text, so a test can look at error().message without knowing which
// of the two stages refused the input.
ReadResult<ParsedBlock> read_text(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(ReadError{doc.error().display()});
  return deserialize_parsed_block(*doc);
}

// The two texts must describe the same block and differ only in key order, nested objects
// included, because the round-trip test reads both and expects each to equal the block.
struct BlockGolden {
  ParsedBlock block;
  std::string stored;   // keys sorted
  std::string written;  // "type" first, declaration order
};

std::vector<BlockGolden> block_goldens() {
  using K = BlockKind;
  return {
      {ParsedBlock::make<K::ExecutePython>(CodeBlockFields{"Load", "data/load.py", "print(1)\n"}),
       R"({"code":"print(1)\n","filename":"data/load.py","title":"Load","type":"execute_python"})",
       R"({"type":"execute_python","title":"Load","filename":"data/load.py","code":"print(1)\n"})"},
      {ParsedBlock::make<K::Writeup>(CodeBlockFields{"Report", std::nullopt, "x"}),
       R"({"code":"x","filename":null,"title":"Report","type":"writeup"})",
       R"({"type":"writeup","title":"Report","filename":null,"code":"x"})"},
      {ParsedBlock::make<K::FlarnApp>(CodeBlockFields{"", "apps/a.py", ""}),
       R"({"code":"","filename":"apps/a.py","title":"","type":"flarn_app"})",
       R"({"type":"flarn_app","title":"","filename":"apps/a.py","code":""})"},
      {ParsedBlock::make<K::AskUser>(
           AskUserBlock{"Why",
                        {Question{"q1", "radio", "Pick", std::nullopt, {{"a", "A"}, {"b", "B"}}},
                         Question{"q2", "text", "Say", "hint", {}}}}),
       R"({"context":"Why","questions":[{"id":"q1","options":[{"label":"A","value":"a"},{"label":"B","value":"b"}],"placeholder":null,"text":"Pick","type":"radio"},{"id":"q2","options":[],"placeholder":"hint","text":"Say","type":"text"}],"type":"ask_user"})",
       R"({"type":"ask_user","context":"Why","questions":[{"id":"q1","type":"radio","text":"Pick","placeholder":null,"options":[{"value":"a","label":"A"},{"value":"b","label":"B"}]},{"id":"q2","type":"text","text":"Say","placeholder":"hint","options":[]}]})"},
      {ParsedBlock::make<K::SetCredential>(
           SetCredentialBlock{{{"API_KEY", "for x"}, {"TOKEN", ""}}, "API_KEY", "for x"}),
       R"({"context":"for x","credentials":[{"context":"for x","key":"API_KEY"},{"context":"","key":"TOKEN"}],"key":"API_KEY","type":"set_credential"})",
       R"({"type":"set_credential","credentials":[{"key":"API_KEY","context":"for x"},{"key":"TOKEN","context":""}],"key":"API_KEY","context":"for x"})"},
      {ParsedBlock::make<K::ReadFile>(ReadFileBlock{"data/a b.py"}),
       R"({"path":"data/a b.py","type":"read_file"})",
       R"({"type":"read_file","path":"data/a b.py"})"},
      {ParsedBlock::make<K::EditFile>(EditFileBlock{"p.py", "Fix", false, "a", "b"}),
       R"({"new_string":"b","old_string":"a","path":"p.py","replace_all":false,"title":"Fix","type":"edit_file"})",
       R"({"type":"edit_file","path":"p.py","title":"Fix","replace_all":false,"old_string":"a","new_string":"b"})"},
      {ParsedBlock::make<K::OverwriteFile>(OverwriteFileBlock{"p.py", "All", "new"}),
       R"({"code":"new","path":"p.py","title":"All","type":"overwrite_file"})",
       R"({"type":"overwrite_file","path":"p.py","title":"All","code":"new"})"},
      {ParsedBlock::make<K::RerunFile>(RerunFileBlock{"p.py", "Again"}),
       R"({"path":"p.py","title":"Again","type":"rerun_file"})",
       R"({"type":"rerun_file","path":"p.py","title":"Again"})"},
      {ParsedBlock::make<K::InstallDependency>(
           InstallDependencyBlock{"Add", {"pandas>=2"}, {"https://x/wheels"}}),
       R"({"find_links":["https://x/wheels"],"packages":["pandas>=2"],"title":"Add","type":"install_dependency"})",
       R"({"type":"install_dependency","title":"Add","packages":["pandas>=2"],"find_links":["https://x/wheels"]})"},
      {ParsedBlock::make<K::RemoveDependency>(RemoveDependencyBlock{"", {}}),
       R"({"packages":[],"title":"","type":"remove_dependency"})",
       R"({"type":"remove_dependency","title":"","packages":[]})"},
      {ParsedBlock::make<K::ListDependencies>(ListDependenciesBlock{"List"}),
       R"({"title":"List","type":"list_dependencies"})",
       R"({"type":"list_dependencies","title":"List"})"},
      {ParsedBlock::make<K::Todos>(TodosBlock{{"one", "two"}}),
       R"({"items":["one","two"],"type":"todos"})", R"({"type":"todos","items":["one","two"]})"},
      {ParsedBlock::make<K::Done>(DoneBlock{std::nullopt, std::nullopt, {}, "Next?", {"a", "b"}}),
       R"({"context":null,"follow_up_prompt":"Next?","follow_ups":["a","b"],"limitations":[],"methodology":null,"type":"done"})",
       R"({"type":"done","context":null,"methodology":null,"limitations":[],"follow_up_prompt":"Next?","follow_ups":["a","b"]})"},
      {ParsedBlock::make<K::Thinking>(ThinkingBlock{"hm \"quoted\" \\ é\n"}),
       R"({"text":"hm \"quoted\" \\ é\n","type":"thinking"})",
       R"({"type":"thinking","text":"hm \"quoted\" \\ é\n"})"},
      {ParsedBlock::make<K::Unwrapped>(UnwrappedFields{"plain\ttext"}),
       R"({"text":"plain\ttext","type":"unwrapped"})",
       R"({"type":"unwrapped","text":"plain\ttext"})"},
  };
}

TEST(ParsedBlockJson, EveryKindWritesBothKeyOrdersAndReadsBack) {
  auto all = block_goldens();
  // Stops the test when a kind has been added without a row here; otherwise the loop would pass
  // while leaving the new kind unchecked.
  ASSERT_EQ(all.size(), kBlockKindCount);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& g = all[i];
    SCOPED_TRACE(std::string(g.block.type_name()));
    // Ties the table position to the numeric value of the enum, so reordering the enumerators
    // fails here even though the JSON carries only the type name.
    EXPECT_EQ(static_cast<std::size_t>(g.block.kind()), i);
    // The serializers and dumpers are used in pairs: the plain one with dump_sorted gives the
    // stored text, the ordered one with dump_ordered the written text with "type" in front.
    EXPECT_EQ(json::dump_sorted(serialize_parsed_block(g.block)), g.stored);
    EXPECT_EQ(json::dump_ordered(serialize_parsed_block_ordered(g.block)), g.written);
    // Reading must not depend on key order. The sorted text puts "type" last or near the end, as
    // in {"path":...,"type":"read_file"}, so the reader can't count on knowing the kind before it
    // meets the other members.
    for (const auto& text : {g.stored, g.written}) {
      auto back = read_text(text);
      // Has to come before the dereference below, because reading the value of an expected that
      // holds an error is undefined behaviour.
      ASSERT_OK(back);
      EXPECT_EQ(*back, g.block);
    }
  }
}

TEST(ParsedBlockJson, ListIsArrayInOrder) {
  std::vector<ParsedBlock> blocks = {
      ParsedBlock::make<BlockKind::Todos>(TodosBlock{{"a"}}),
      ParsedBlock::make<BlockKind::Done>(DoneBlock{}),
  };
  // A list becomes a bare array with no wrapper object, in the order of the vector. The default
  // DoneBlock also shows what unset members look like: null for the three optional texts and []
  // for both lists.
  EXPECT_EQ(
      json::dump_ordered(serialize_parsed_block_ordered(blocks)),
      R"([{"type":"todos","items":["a"]},{"type":"done","context":null,"methodology":null,"limitations":[],"follow_up_prompt":null,"follow_ups":[]}])");
  // An empty list gives "[]", not null or an empty string. The span type is spelled out because a
  // bare {} would not say that a list is meant.
  EXPECT_EQ(json::dump_sorted(serialize_parsed_block(std::span<const ParsedBlock>{})), "[]");
}

TEST(ParsedBlockJson, ReadingDefaultsAndRefusals) {
  struct Case {
    const char* json;
    bool ok;
    const char* expect;  // stored form when ok, error fragment otherwise
  };
  // Absent, null and empty are three different inputs. A missing replace_all reads as false, but
  // an explicit null is refused; a missing filename becomes null, while "" stays "". Defaults also
  // depend on the kind: without a title, list_dependencies gets "" but execute_python fails, and
  // without a text, thinking gets "" but unwrapped fails. Unknown members are skipped whatever
  // they hold, yet a repeated known key is refused even when both values agree.
  const Case cases[] = {
      {R"({"type":"done"})", true,
       R"({"context":null,"follow_up_prompt":null,"follow_ups":[],"limitations":[],"methodology":null,"type":"done"})"},
      {R"({"type":"thinking"})", true, R"({"text":"","type":"thinking"})"},
      {R"({"type":"unwrapped"})", false, "missing field `text`"},
      {R"({"type":"list_dependencies"})", true, R"({"title":"","type":"list_dependencies"})"},
      {R"({"type":"todos"})", true, R"({"items":[],"type":"todos"})"},
      {R"({"type":"install_dependency"})", true,
       R"({"find_links":[],"packages":[],"title":"","type":"install_dependency"})"},
      {R"({"type":"remove_dependency"})", true,
       R"({"packages":[],"title":"","type":"remove_dependency"})"},
      {R"({"path":"p","title":"t","old_string":"a","new_string":"b","type":"edit_file"})", true,
       R"({"new_string":"b","old_string":"a","path":"p","replace_all":false,"title":"t","type":"edit_file"})"},
      {R"({"type":"edit_file","path":"p","title":"t","old_string":"a","new_string":"b","replace_all":null})",
       false, "`replace_all`"},
      {R"({"type":"edit_file","path":"p","title":"t","old_string":"a","new_string":"b","replace_all":"true"})",
       false, "`replace_all`"},
      {R"({"type":"set_credential","key":"K","context":"C"})", true,
       R"({"context":"C","credentials":[],"key":"K","type":"set_credential"})"},
      {R"({"type":"set_credential","context":"C"})", false, "missing field `key`"},
      {R"({"type":"done","context":null,"follow_up_prompt":"p","follow_ups":[],"limitations":[]})",
       true,
       R"({"context":null,"follow_up_prompt":"p","follow_ups":[],"limitations":[],"methodology":null,"type":"done"})"},
      {R"({"type":"done","limitations":null})", false, "`limitations`"},
      {R"({"title":"T","code":"c","type":"execute_python"})", true,
       R"({"code":"c","filename":null,"title":"T","type":"execute_python"})"},
      {R"({"title":"T","code":"c","filename":"","type":"execute_python"})", true,
       R"({"code":"c","filename":"","title":"T","type":"execute_python"})"},
      {R"({"type":"execute_python","code":"c"})", false, "missing field `title`"},
      {R"({"type":"read_file","path":"p","title":{"nested":[1,2]},"extra":[null]})", true,
       R"({"path":"p","type":"read_file"})"},
      {R"({"type":"Done"})", false, "unknown variant \"Done\""},
      {R"({"type":"read-file","path":"p"})", false, "unknown variant"},
      {R"({"type":5})", false, "`type`"},
      {R"({"path":"p"})", false, "missing field `type`"},
      {R"({"type":"read_file","type":"read_file","path":"p"})", false, "duplicate"},
      {R"({"type":"read_file","path":"a","path":"b"})", false, "duplicate"},
      {R"(["read_file","p"])", false, "object"},
      {R"({"type":"ask_user","context":"c","questions":[{"id":"q","type":"radio","text":"t","options":null}]})",
       false, "`options`"},
      {R"({"type":"ask_user","context":"c","questions":[{"id":"q","type":"radio","text":"t","options":[{"value":"v"}]}]})",
       false, "missing field `label`"},
      {R"({"type":"ask_user","context":"c","questions":[{"id":"q","type":"slider","text":"t","placeholder":null}]})",
       true,
       R"({"context":"c","questions":[{"id":"q","options":[],"placeholder":null,"text":"t","type":"slider"}],"type":"ask_user"})"},
      {R"({"type":"ask_user","context":"c"})", false, "missing field `questions`"},
      {R"({"type":"set_credential","key":"K","context":"C","credentials":[{"key":"a","key":"b","context":""}]})",
       false, "duplicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read_text(c.json);
    // An accepted row compares the whole sorted text, so a default that changes shows up even in a
    // field the input left out. A refused row matches only a fragment, which leaves the rest of
    // the message free to change.
    if (c.ok) {
      ASSERT_OK(r);
      EXPECT_EQ(json::dump_sorted(serialize_parsed_block(*r)), c.expect);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.expect), std::string::npos) << r.error().message;
    }
  }
}

TEST(ParsedBlockGroups, PrematureDoneAndSummary) {
  using K = BlockKind;
  auto done = ParsedBlock::make<K::Done>(DoneBlock{});
  auto todos = ParsedBlock::make<K::Todos>(TodosBlock{{"a"}});
  auto thinking = ParsedBlock::make<K::Thinking>(ThinkingBlock{"t"});
  auto text = ParsedBlock::make<K::Unwrapped>(UnwrappedFields{"u"});
  EXPECT_FALSE(is_premature_done(std::vector<ParsedBlock>{}));
  EXPECT_FALSE(is_premature_done(std::vector{done}));
  EXPECT_FALSE(is_premature_done(std::vector{done, done}));
  EXPECT_FALSE(is_premature_done(std::vector{todos, done, thinking, text}));

  // Every acting kind (0-11) makes a done premature, wherever it stands.
  std::vector<ParsedBlock> acting = {
      ParsedBlock::make<K::ExecutePython>(CodeBlockFields{}),
      ParsedBlock::make<K::Writeup>(CodeBlockFields{}),
      ParsedBlock::make<K::FlarnApp>(CodeBlockFields{}),
      ParsedBlock::make<K::AskUser>(AskUserBlock{}),
      ParsedBlock::make<K::SetCredential>(SetCredentialBlock{}),
      ParsedBlock::make<K::ReadFile>(ReadFileBlock{}),
      ParsedBlock::make<K::EditFile>(EditFileBlock{}),
      ParsedBlock::make<K::OverwriteFile>(OverwriteFileBlock{}),
      ParsedBlock::make<K::RerunFile>(RerunFileBlock{}),
      ParsedBlock::make<K::InstallDependency>(InstallDependencyBlock{}),
      ParsedBlock::make<K::RemoveDependency>(RemoveDependencyBlock{}),
      ParsedBlock::make<K::ListDependencies>(ListDependenciesBlock{}),
  };
  // Both orders are tried because position must not matter. The third check shows that the acting
  // block alone is not enough: a done has to be present as well.
  for (const auto& a : acting) {
    SCOPED_TRACE(std::string(a.type_name()));
    EXPECT_TRUE(is_premature_done(std::vector{done, a}));
    EXPECT_TRUE(is_premature_done(std::vector{a, done}));
    EXPECT_FALSE(is_premature_done(std::vector{a}));
  }

  std::vector<ParsedBlock> reply = {acting[0], done};
  auto names = block_type_names(reply);
  EXPECT_EQ(names, (std::vector<std::string_view>{"execute_python", "done"}));
  auto s = summarize_blocks(reply);
  EXPECT_EQ(s.count, 2u);
  // Types are joined by a comma without a space, in list order and under their JSON names. With
  // ExecutePython and Done in the reply, count is 2, only the executable and done flags are set,
  // and the flags on the next lines stay false.
  EXPECT_EQ(s.types, "execute_python,done");
  EXPECT_TRUE(s.executable && s.done);
  EXPECT_FALSE(s.interactive || s.read_file || s.artifact_write || s.rerun_file || s.todos);
  // With nothing to join, the types text is empty and has no stray comma.
  auto empty = summarize_blocks({});
  EXPECT_EQ(empty.types, "");
  EXPECT_FALSE(empty.executable || empty.done);

  // The copy must match in length, order and content, since vector equality compares element by
  // element.
  auto copy = clone_parsed_blocks(reply);
  EXPECT_EQ(copy, reply);
}

}  // namespace
}  // namespace kestrin::research
