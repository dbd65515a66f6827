/*
 * These tests hold append_written_from_stored, which turns a stored step text straight into its
 * written form, to the answer of the slower path that deserializes the text and serializes it
 * again. Two helpers wrap the two paths so that both give a plain string, and a refusal or a text
 * not taken becomes a string that no written content equals. The first test feeds them stored
 * texts of randomly built contents, where the direct path must succeed. The second feeds them
 * hand-written texts, each with a flag that says whether the direct path may take it. A text that
 * is taken must match the full path in both tests.
 */
#include "research/stored_step_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "research/step_content.hpp"

namespace kestrin::research {
namespace {

// What the full read and write give for a stored text: its written form, or the refusal.
std::string full_read(std::string_view stored) {
  // The "refused: " prefix keeps a refusal apart from written JSON and from "not taken". If the
  // direct path took a text that the full read refuses, the comparison would therefore fail.
  auto content = deserialize_step_content(stored);
  return content ? serialize_step_content(*content) : "refused: " + content.error().message;
}

// The direct form, or "not taken"; a text not taken leaves what the answer held before.
std::string direct(std::string_view stored) {
  // The answer starts with eight bytes of its own, so that a call which clears or overwrites it
  // shows up, as does one that gives up halfway and leaves part of its output behind.
  std::string out = "[prefix]";
  if (!append_written_from_stored(stored, out)) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(out, "[prefix]") << stored;
    return "not taken";
  }
  // 8 is the length of "[prefix]"; the two must change together, or the comparison gains or loses
  // characters at the front.
  return out.substr(8);
}

// Random contents of every kind, every block and nested record among them, with texts that need
// escapes, non-ASCII texts, long texts and free values of every JSON kind.
class Contents {
 public:
  explicit Contents(unsigned seed) : rng_(seed) {}

  StepContent next() {
    StepContent c;
    // The bound counts the cases with the default: 0 to 8 have their own, and 9 falls to the
    // system content. A new case needs a higher bound too; a case 9 added under pick(10) would
    // take the default's only draw, and system contents would no longer be made.
    switch (pick(10)) {
      case 0: {
        HumanStepContent p{text(), flag(), texts(), text(), {}};
        // The count is drawn once and run down to zero, so lists of 0, 1 and 2 entries all occur.
        // The empty list matters as much as the others, since it must be written the same way by
        // both paths.
        for (int i = pick(3); i > 0; --i) p.skill_expansions.push_back({text(), text(), flag()});
        c.value = p;
        break;
      }
      case 1: {
        AssistantStepContent p{text(), flag(), {}, flag()};
        for (int i = pick(4); i > 0; --i) p.parsed.push_back(block());
        c.value = p;
        break;
      }
      case 2: {
        ExecutePythonResultContent p{text(), maybe(), text(), text(), free_value(0), maybe(),
                                     wide(), notes(), review(), number32(), maybe32()};
        c.value = p;
        break;
      }
      case 3:
        c.value = WriteupResultContent{text(), maybe(), text(), text(), free_value(0), maybe(),
                                       wide(), notes(), number32(), maybe32()};
        break;
      case 4:
        // The values are given by position and many neighbours share a type, so a swap would still
        // compile. The fifth value is plain text here, where the two results above take a free
        // JSON value.
        c.value = FlarnAppResultContent{text(), maybe(), text(), text(), text(), number32(),
                                        wide(), maybe32(), maybe(), review(), maybe32()};
        break;
      case 5: {
        AskUserResultContent p{text(), text(), {}};
        // A list entry cannot be absent, so a missing value becomes JSON null. Starting at depth 1
        // leaves one level of nesting less than the outputs above have.
        for (int i = pick(3); i > 0; --i) p.responses.push_back(free_value(1).value_or(nullptr));
        c.value = p;
        break;
      }
      case 6:
        c.value = SetCredentialResultContent{text(), text()};
        break;
      case 7:
        c.value = ReadFileResultContent{text(), text(), text(), maybe32(), maybe()};
        break;
      case 8: {
        // Three states are wanted: absent, false and true. One flag decides whether there is a
        // value and a second one gives it, so absent comes up about half the time.
        std::optional<bool> promoted;
        if (flag()) promoted = flag();
        c.value = DependencyResultContent{text(), text(), text(), texts(), promoted};
        break;
      }
      default:
        c.value = SystemStepContent{text(), maybe(), maybe(), maybe()};
        break;
    }
    return c;
  }

 private:
  // Gives 0 to n - 1, both ends included, hence n must be at least 1. Array lengths are passed as
  // n by hand in the helpers below, so a value added to a table is not drawn until its pick is
  // raised.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool flag() { return pick(2) == 1; }

  std::string text() {
    // The length 8 given for the piece with the NUL is needed: built from the bare literal, the
    // string would end at "nul" and the bytes after it would be lost.
    static const std::vector<std::string> pieces = {
        "", "plot", "say \"hi\"", "a\\b", "line\nnext\r\n\ttab", std::string("nul\0one\x01", 8),
        "\x1f\x7f", "é ü 名前 🙂", "\xe2\x80\xa8 separator", "/slash/", std::string(300, 'x')};
    std::string s;
    // The loop runs down to 0 inclusive, so one to three pieces are joined. The text can still be
    // empty, when only the empty piece is drawn, and reaches 900 bytes when the long one comes
    // three times.
    for (int i = pick(3); i >= 0; --i) s += pieces[static_cast<size_t>(pick(11))];
    return s;
  }
  // An absent text and a present but empty one are different results, and both can occur.
  std::optional<std::string> maybe() {
    if (flag()) return std::nullopt;
    return text();
  }
  std::vector<std::string> texts() {
    std::vector<std::string> v;
    for (int i = pick(3); i > 0; --i) v.push_back(text());
    return v;
  }
  std::int32_t number32() {
    // Both ends of the 32-bit range are included. The lowest is written as a subtraction because
    // 2147483648 by itself does not fit a 32-bit int.
    static const std::int32_t values[] = {0, 1, -1, 2147483647, -2147483647 - 1};
    return values[pick(5)];
  }
  std::optional<std::int32_t> maybe32() {
    if (flag()) return std::nullopt;
    return number32();
  }
  std::optional<std::int64_t> wide() {
    if (flag()) return std::nullopt;
    static const std::int64_t values[] = {0, 12, -5, 999999999999999999};
    return values[pick(4)];
  }
  std::vector<NoteItem> notes() {
    std::vector<NoteItem> v;
    for (int i = pick(3); i > 0; --i) v.push_back({text(), text()});
    return v;
  }
  std::optional<ChartReview> review() {
    if (flag()) return std::nullopt;
    return ChartReview{flag(), maybe(), maybe()};
  }

  // No value and a value that is JSON null are separate outcomes here (cases 0 and 5), so a field
  // can be left out or hold an explicit null. Inside arrays and objects both become null.
  std::optional<nlohmann::json> free_value(int depth) {
    // Past depth 2 only cases 0 to 5 can be drawn, none of which recurses, and this ends the
    // nesting. A call from depth 0 can open containers at depths 0, 1 and 2, three at most inside
    // each other.
    switch (depth > 2 ? pick(6) : pick(8)) {
      case 0:
        return std::nullopt;
      case 1:
        return nlohmann::json(text());
      case 2:
        return nlohmann::json(flag());
      case 3: {
        static const std::int64_t ints[] = {0, -7, 42, 123456789012345678};
        return nlohmann::json(ints[pick(4)]);
      }
      case 4: {
        // Values whose written form is easy to get wrong: -0.0 must keep its sign, 3.0 must stay a
        // float and not turn into the integer 3, and 1e-7 is written as 1e-07.
        static const double floats[] = {0.1, 2.5, -0.0, 3.0, 1e-7, 1.5e300, 123456.789};
        return nlohmann::json(floats[pick(7)]);
      }
      case 5:
        return nlohmann::json(nullptr);
      case 6: {
        nlohmann::json a = nlohmann::json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(free_value(depth + 1).value_or(nullptr));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        // A key drawn twice replaces the earlier member, so the object may hold fewer members than
        // were counted, but never a repeated key.
        for (int i = pick(4); i > 0; --i) o[text()] = free_value(depth + 1).value_or(nullptr);
        return o;
      }
    }
  }

  ParsedBlock block() {
    // Cases 0 to 14 and the default make sixteen kinds; as in next(), the bound has to grow with
    // them.
    switch (pick(16)) {
      case 0:
        // The first three kinds share one field type, so only the kind given to make tells them
        // apart.
        return ParsedBlock::make<BlockKind::ExecutePython>(CodeBlockFields{text(), maybe(), text()});
      case 1:
        return ParsedBlock::make<BlockKind::Writeup>(CodeBlockFields{text(), maybe(), text()});
      case 2:
        return ParsedBlock::make<BlockKind::FlarnApp>(CodeBlockFields{text(), maybe(), text()});
      case 3: {
        AskUserBlock p{text(), {}};
        for (int i = pick(3); i > 0; --i) {
          Question q{text(), text(), text(), maybe(), {}};
          for (int j = pick(3); j > 0; --j) q.options.push_back({text(), text()});
          p.questions.push_back(q);
        }
        return ParsedBlock::make<BlockKind::AskUser>(p);
      }
      case 4: {
        SetCredentialBlock p{{}, text(), text()};
        for (int i = pick(3); i > 0; --i) p.credentials.push_back({text(), text()});
        return ParsedBlock::make<BlockKind::SetCredential>(p);
      }
      case 5:
        return ParsedBlock::make<BlockKind::ReadFile>(ReadFileBlock{text()});
      case 6:
        return ParsedBlock::make<BlockKind::EditFile>(
            EditFileBlock{text(), text(), flag(), text(), text()});
      case 7:
        return ParsedBlock::make<BlockKind::OverwriteFile>(
            OverwriteFileBlock{text(), text(), text()});
      case 8:
        return ParsedBlock::make<BlockKind::RerunFile>(RerunFileBlock{text(), text()});
      case 9:
        return ParsedBlock::make<BlockKind::InstallDependency>(
            InstallDependencyBlock{text(), texts(), texts()});
      case 10:
        return ParsedBlock::make<BlockKind::RemoveDependency>(
            RemoveDependencyBlock{text(), texts()});
      case 11:
        return ParsedBlock::make<BlockKind::ListDependencies>(ListDependenciesBlock{text()});
      case 12:
        return ParsedBlock::make<BlockKind::Todos>(TodosBlock{texts()});
      case 13:
        return ParsedBlock::make<BlockKind::Done>(
            DoneBlock{maybe(), maybe(), texts(), maybe(), texts()});
      case 14:
        return ParsedBlock::make<BlockKind::Thinking>(ThinkingBlock{text()});
      default:
        return ParsedBlock::make<BlockKind::Unwrapped>(UnwrappedFields{text()});
    }
  }

  // All draws come from this one generator, and braced lists evaluate their values from left to
  // right, so a seed repeats its contents under the same standard library. Adding or reordering a
  // draw changes everything generated after it.
  std::mt19937 rng_;
};

// Every content the backend stores is taken directly, and gives the full read's text byte for
// byte.
TEST(StoredStepText, EveryStoredContentGivesTheFullReadsText) {
  // The seed is fixed, so a failure comes back on the next run.
  Contents contents(20261217);
  for (int i = 0; i < 3000; ++i) {
    const StepContent c = contents.next();
    const std::string stored = stored_step_content_text(c);
    // A text left untaken fails here as well, since "not taken" is never what the full read
    // returns.
    ASSERT_EQ(direct(stored), full_read(stored)) << stored;
    // Comparing with the content itself adds what the line above cannot show: that storing and
    // reading lost nothing. Two paths that dropped the same field would agree with each other but
    // not with this.
    ASSERT_EQ(direct(stored), serialize_step_content(c)) << stored;
  }
}

// Texts in another form than the stored one: where the direct form is taken, it is the full
// read's; what it cannot vouch for is left to the full read, refusals included.
TEST(StoredStepText, OtherFormsAreTakenOnlyWhereTheyGiveTheSameText) {
  struct Case {
    std::string stored;
    bool taken;
  };
  const std::vector<Case> cases = {
      // Absent fields are written with their defaults, null optionals as null, members the
      // kind does not have are dropped, blanks around the value are allowed.
      {R"({"content_type":"human","text":"hi"})", true},
      {R"({"content_type":"assistant","parsed":[{"code":"x","title":"T","type":"writeup"},{"type":"thinking"},{"type":"todos"},{"key":"k","context":"c","type":"set_credential"}],"text":"r"})",
       false},  // keys of the last block out of order
      {R"({"content_type":"assistant","parsed":[{"code":"x","title":"T","type":"writeup"},{"type":"thinking"},{"type":"todos"},{"context":"c","key":"k","type":"set_credential"}],"text":"r"})",
       true},
      {R"({"content_type":"result_execute_python","extra":{"z":[1,{"a":null}]},"status":"ok","title":null})",
       true},
      {"  \n{\"content_type\":\"result_set_credential\",\"output\":\"o\",\"status\":\"s\"}\n ", true},
      {R"({"content_type":"result_execute_python","output":{"n":1.5,"m":-0.0,"k":1e-07},"status":"ok"})",
       false},  // keys of the output out of order
      {R"({"content_type":"result_execute_python","output":{"k":1e-07,"m":-0.0,"n":1.5},"status":"ok"})",
       true},
      {R"({"content_type":"system","event":"e","message":"m"})", true},
      // The agent's cut-off notice: "details" read as the detail.
      {R"({"content_type":"system","details":"reply","event":"stopped"})", false},
      {R"({"content_type":"system","detail":null,"details":"reply","event":"stopped"})", false},
      // Not the stored form: other key orders, blanks inside, repeated keys, escapes and
      // numbers the writers would write otherwise, ill-formed UTF-8.
      {R"({"text":"hi","content_type":"human"})", false},
      {R"({"content_type": "human","text":"hi"})", false},
      {R"({"content_type":"human","text":"a","text":"b"})", false},
      {R"({"content_type":"human","text":"a\/b"})", false},
      {R"({"content_type":"human","text":"\u00e9"})", false},
      {R"({"content_type":"human","text":"\u001F"})", false},
      {R"({"content_type":"human","text":"\u000a"})", false},
      {"{\"content_type\":\"human\",\"text\":\"bad \xc3\x28 byte\"}", false},
      {"{\"content_type\":\"human\",\"text\":\"raw\ttab\"}", false},
      {R"({"content_type":"result_execute_python","output":1.50,"status":"ok"})", false},
      {R"({"content_type":"result_execute_python","output":1E5,"status":"ok"})", false},
      {R"({"content_type":"result_execute_python","output":007,"status":"ok"})", false},
      {R"({"content_type":"result_execute_python","output":-0,"status":"ok"})", false},
      {R"({"content_type":"result_execute_python","output":12345678901234567890,"status":"ok"})",
       false},
      {R"({"content_type":"result_execute_python","output":{"\u0041":1},"status":"ok"})", false},
      // Keys with escapes are in the order of their characters.
      {R"({"content_type":"result_execute_python","output":{"a\n":1,"a\u0000":2},"status":"ok"})",
       false},
      {R"({"content_type":"result_execute_python","output":{"a\u0000":2,"a\n":1},"status":"ok"})",
       true},
      {R"({"content_type":"result_execute_python","output":)" + std::string(70, '[') +
           std::string(70, ']') + R"(,"status":"ok"})",
       false},
      // Refusals: a missing or null required field, null for a defaulted one, values of the
      // wrong kind or out of range, unknown kinds, anything after the value.
      {R"({"content_type":"human"})", false},
      {R"({"content_type":"human","text":null})", false},
      {R"({"content_type":"human","hidden":null,"text":"t"})", false},
      {R"({"content_type":"human","hidden":0,"text":"t"})", false},
      {R"({"content_type":"human","text":"t","uploaded_files":["a",null]})", false},
      {R"({"content_type":"result_execute_python","exit_code":2147483648,"status":"ok"})", false},
      {R"({"content_type":"result_execute_python","exit_code":5.0,"status":"ok"})", false},
      {R"({"content_type":"result_execute_python","notes":[null],"status":"ok"})", false},
      {R"({"content_type":"assistant","parsed":[{"type":"juggle"}],"text":"r"})", false},
      {R"({"content_type":"assistant","parsed":[{"title":"T","type":"execute_python"}],"text":"r"})",
       false},
      {R"({"content_type":"teleport","text":"t"})", false},
      {R"({"content_type":"human","text":"t"} x)", false},
      {R"(["content_type"])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string got = direct(c.stored);
    // The flag is checked in both directions: taking a text marked false fails just as leaving one
    // marked true does. EXPECT lets the remaining cases run after a failure.
    EXPECT_EQ(got != "not taken", c.taken) << c.stored;
    if (got != "not taken") {
      EXPECT_EQ(got, full_read(c.stored)) << c.stored;
    }
  }
}

}  // namespace
}  // namespace kestrin::research
