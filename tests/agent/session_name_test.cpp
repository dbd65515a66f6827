// Session naming: the title request, the cleaning of the reply, and the store that never replaces
// a name the user gave.
#include "agent/run/session_name/session_name.hpp"

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "db/research_sessions.hpp"

namespace kestrin::agent::run::session_name {
namespace {

using agent::test::AgentTest;
using agent::test::reply;

TEST(SessionName, UserTextAndCleaning) {
  // Blank user text is dropped entirely, so the file list stands without an empty line above it.
  EXPECT_EQ(session_name_user_text("  ", {"sales.csv", "costs.csv"}),
            "Uploaded files: sales.csv, costs.csv");
  // Text that isn't blank is passed on untrimmed.
  EXPECT_EQ(session_name_user_text(" Chart it ", {}), " Chart it ");
  EXPECT_EQ(session_name_user_text("Chart it", {"a.csv"}), "Chart it\nUploaded files: a.csv");
  EXPECT_EQ(session_name_user_text(" ", {}), "");
  // Pins the length of the instruction in bytes, so a rewording that changes it has to update this
  // number too.
  EXPECT_EQ(session_name_system_text().size(), 355u);

  // Quotes come off in layers, whichever kind is outside: blanks, then ', then " in the second
  // case. Curly quotes, inner newlines and a final stop stay. A reply that is a JSON list of
  // content blocks yields the text of its text block, or an empty title if it has none.
  const std::pair<std::string, std::string> cases[] = {
      {"\"Sales Trends\"", "Sales Trends"},
      {" '\"Sales Trends\"' ", "Sales Trends"},
      {"\"'Sales'\"", "Sales"},
      {"  \"' '\"  ", ""},
      {"[{\"type\": \"text\", \"text\": \"Block Title\"}]", "Block Title"},
      {"[{\"type\": \"image\"}]", ""},
      {"Two\nLines", "Two\nLines"},
      {"Ends with a stop.", "Ends with a stop."},
      {"\u201cCurly\u201d", "\u201cCurly\u201d"},
  };
  for (const auto& [raw, title] : cases) EXPECT_EQ(clean_session_name(raw), title) << raw;
}

class Naming : public AgentTest {
 protected:
  // Reads the stored name back from the database. The id must belong to an existing session,
  // because the loaded result is dereferenced directly.
  std::optional<std::string> name_of(const std::string& id) {
    auto conn = pool().get();
    return db::load_session_by_id(conn->get(), id)->name;
  }
};

TEST_F(Naming, StoresTheTitleUnlessTheUserNamedTheSession) {
  auto id = create_session();
  // The reply has to be queued before the call that will consume it.
  gateway_.push(reply("\"Sales by Region\""));
  generate_session_name(*services_, pool(), id, "Analyse the sales", {"s.csv"}, "");
  EXPECT_EQ(name_of(id), "Sales by Region");
  auto bodies = request_bodies("generate_session_name");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["max_tokens"], 30);
  EXPECT_EQ(bodies[0]["model"], "claude-haiku-4-5");
  EXPECT_EQ(agent::test::message_texts(bodies[0]).at(1),
            "user: Analyse the sales\nUploaded files: s.csv");

  // A name given meanwhile is kept; a blank request asks nothing.
  auto named = create_session();
  // Sets the name directly in the table, as if the user had chosen it before the generated title
  // arrived.
  exec("UPDATE research_sessions SET name = 'Mine' WHERE id = ?", {named});
  gateway_.push(reply("Generated"));
  generate_session_name(*services_, pool(), named, "Analyse", {}, "");
  EXPECT_EQ(name_of(named), "Mine");
  generate_session_name(*services_, pool(), named, "  ", {}, "");
  // Three calls but two requests: the named session still asked for a title and only the store
  // refused it, while the blank text stopped before the gateway.
  EXPECT_EQ(gateway_.request_count(), 2u);
}

}  // namespace
}  // namespace kestrin::agent::run::session_name
