// What a create or a message reports stored is stored: names the file system cannot hold are
// refused before anything is written, and a file that cannot be moved into place fails the
// request with nothing left behind. Through the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "metadata/store.hpp"
#include "sessions_fixture.hpp"

namespace kestrin::handlers::research_sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StoredUploadsTest : public SessionsTest {
 protected:
  kestrin::test::HttpReply create(const std::vector<FormPart>& parts) {
    return post_form("/api/research-sessions", multipart_body(parts));
  }
  std::vector<std::string> staging_left() {
    std::vector<std::string> left;
    for (const std::string& f : app_data_files()) {
      if (f.find(".uploads-") != std::string::npos) left.push_back(f);
    }
    return left;
  }
  static bool is_empty_folder(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }
};

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string too_long(const std::string& name) {
  return "File name " + name + " is too long: " + std::to_string(name.size()) +
         " bytes, where a file name holds at most 255; rename the file and upload it again";
}

std::string control(const std::string& shown, const std::string& first) {
  return "File name " + shown + " holds the control character " + first +
         "; rename the file and upload it again";
}

// A name the file system cannot hold, one with a control character in it, and a header whose
// raw quote would cut the name are refused, with a sentence that says so, before anything is
// written; a name with a quote in it is stored whole, however the sender wrote the quote; blanks
// around a name and the folders before it go; a name is stored, and listed, in its composed form.
TEST_F(StoredUploadsTest, NamesAreStoredAsTheyReadOrRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string label;
    std::string sent;
    std::string refusal;  // empty: stored under `stored`
    std::string stored;
  };
  const std::string long_ascii = repeat("n", 252) + ".csv";
  const std::string long_letters = repeat("\xC3\xA9", 128);
  const Case cases[] = {
      {"256 bytes", long_ascii, too_long(long_ascii), ""},
      {"128 two-byte letters", long_letters, too_long(long_letters), ""},
      {"255 bytes", repeat("n", 251) + ".csv", "", repeat("n", 251) + ".csv"},
      {"127 two-byte letters and one more byte", repeat("\xC3\xA9", 127) + "x", "",
       repeat("\xC3\xA9", 127) + "x"},
      {"a quote as it is", "a\"b.csv", "", "a\"b.csv"},
      {"a quote escaped", "a\\\"b.csv", "", "a\"b.csv"},
      {"an escaped quote before a semicolon", R"(a\";b.csv)", "", R"(a";b.csv)"},
      {"a raw quote before a semicolon", R"(a";b.csv)",
       R"(Malformed request body: a quote stands outside a quoted value in the part header )"
       R"(parameter b.csv"; a quote inside a file name is sent escaped, as \" or %22)",
       ""},
      {"blanks before the extension", "   .csv", "", ".csv"},
      {"a backslash as a separator", R"(a\nb.csv)", "", "nb.csv"},
      {"an escaped backslash as a separator", R"(C:\\data\\a\\nb.csv)", "", "nb.csv"},
      {"a line feed", "a\nb.csv", control("a<U+000A>b.csv", "U+000A"), ""},
      {"a tab inside", "a\tb.csv", control("a<U+0009>b.csv", "U+0009"), ""},
      {"a NUL", std::string("x\0.csv", 6), control("x<U+0000>.csv", "U+0000"), ""},
      {"a C1 control and a hidden one", "dir/x\u0085\u200B.csv",
       control("x<U+0085><U+200B>.csv", "U+0085"), ""},
      {"longer composed than sent", repeat("\u0958", 60) + ".csv",
       "File name " + repeat("\u0915\u093C", 60) +
           ".csv is too long: 184 bytes as sent and 364 bytes in the composed form (NFC) in which "
           "it is stored, where a file name holds at most 255; rename the file and upload it again",
       ""},
      {"decomposed", "cafe\u0301.csv", "", "caf\u00E9.csv"},
      {"a singleton", "\u212B.csv", "", "\u00C5.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(agents_idle());
    const auto before = app_data_files();
    const int64_t sessions = count("SELECT COUNT(*) FROM research_sessions");
    auto reply = create(
        {{"prompt", std::nullopt, "x"}, {"files", "good.csv", "1"}, {"files", c.sent, "a,b\n"}});
    if (!c.refusal.empty()) {
      ASSERT_EQ(reply.status, 400) << reply.body;
      EXPECT_EQ(json::parse(reply.body)["error"], c.refusal);
      EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), sessions);
      EXPECT_EQ(app_data_files(), before);
      continue;
    }
    ASSERT_EQ(reply.status, 201) << reply.body;
    json session = json::parse(reply.body);
    EXPECT_EQ(session["uploaded_filenames"], json({"good.csv", c.stored}));
    const fs::path uploads =
        app_data() / "projects" / session["project_id"].get<std::string>() / "uploads";
    EXPECT_TRUE(fs::is_regular_file(uploads / c.stored));
    EXPECT_TRUE(fs::is_regular_file(uploads / "good.csv"));
  }
  EXPECT_EQ(staging_left(), std::vector<std::string>());
}

// A name whose hidden characters make it read as another ("report", U+202E, "vsc.exe" shows as
// "reportexe.csv", U+3164 ".csv" as ".csv") or as nothing is refused, on create and on a message,
// before anything is written; the joiners that scripts and emoji need, the variation selector
// after the character it styles, the tags of a flag and the marks on a letter are no such
// characters. A selector that asks for the form a character has anyway and a joiner between
// letters that join anyway are: the name reads as the one without them.
TEST_F(StoredUploadsTest,
       NamesWithInvisibleOrDirectionCharactersAreRefusedBeforeAnythingIsWritten) {
  add_project("p1");
  add_session("s1", "p1");
  struct Case {
    std::string name;
    std::string shown;  // as the refusal writes it; empty: accepted
    std::string first;  // the character the refusal names
  };
  const Case cases[] = {
      {"report\u202Evsc.exe", "report<U+202E>vsc.exe", "U+202E"},
      {"data\u200B.csv", "data<U+200B>.csv", "U+200B"},
      {"\uFEFFsales.csv", "<U+FEFF>sales.csv", "U+FEFF"},
      {"a\u2066b\u2069\u200F.csv", "a<U+2066>b<U+2069><U+200F>.csv", "U+2066"},
      {"x\u2028y.csv", "x<U+2028>y.csv", "U+2028"},
      {"tag\U000E0041.csv", "tag<U+E0041>.csv", "U+E0041"},
      {"dir/ok\u00AD.csv", "ok<U+00AD>.csv", "U+00AD"},
      {"\u3164.csv", "<U+3164>.csv", "U+3164"},
      {"\uFFA0x.csv", "<U+FFA0>x.csv", "U+FFA0"},
      {"\u2800.csv", "<U+2800>.csv", "U+2800"},
      {"a\u034Fb.csv", "a<U+034F>b.csv", "U+034F"},
      {"\u0301\u0308", "<U+0301><U+0308>", "U+0301"},
      {"x/\u20DD.csv", "<U+20DD>.csv", "U+20DD"},
      {"\uFE0F.csv", "<U+FE0F>.csv", "U+FE0F"},
      {"\u200D.csv", "<U+200D>.csv", "U+200D"},
      {"a\uFE0F.csv", "a<U+FE0F>.csv", "U+FE0F"},
      {"\u2764\uFE0F\uFE0F.csv", "\u2764\uFE0F<U+FE0F>.csv", "U+FE0F"},
      {"\u845B\uFE0F.csv", "\u845B<U+FE0F>.csv", "U+FE0F"},
      {"a\U000E0100.csv", "a<U+E0100>.csv", "U+E0100"},
      {"a.csv\u200D", "a.csv<U+200D>", "U+200D"},
      {"\U0001F469\u200D.csv", "\U0001F469<U+200D>.csv", "U+200D"},
      {"\U0001F469\u200D", "\U0001F469<U+200D>", "U+200D"},
      {"a\u200Db.csv", "a<U+200D>b.csv", "U+200D"},
      {"off\u200Cline.csv", "off<U+200C>line.csv", "U+200C"},
      {"\u0646\u0627\u0645\u0647\u200C.csv", "\u0646\u0627\u0645\u0647<U+200C>.csv", "U+200C"},
      {"\U0001F600\uFE0F.csv", "\U0001F600<U+FE0F>.csv", "U+FE0F"},
      {"\u2764\uFE0E.csv", "\u2764<U+FE0E>.csv", "U+FE0E"},
      {"+\uFE00.csv", "+<U+FE00>.csv", "U+FE00"},
      {"\U0001F431\u200D\U0001F431.csv", "\U0001F431<U+200D>\U0001F431.csv", "U+200D"},
      {"\u0628\u200D\u0628.csv", "\u0628<U+200D>\u0628.csv", "U+200D"},
      {"\u0628\u200D\u200D\u0628.csv", "\u0628<U+200D><U+200D>\u0628.csv", "U+200D"},
      {"\U0001F3F4\U000E0075\U000E0073\U000E0074\U000E0078\U000E007F.csv",
       "\U0001F3F4<U+E0075><U+E0073><U+E0074><U+E0078><U+E007F>.csv", "U+E0075"},
      {"\u0646\u0627\u0645\u0647\u200C\u0647\u0627.csv", "", ""},
      {"\u0628\u200D.csv", "", ""},
      {"\u09B0\u200D\u09CD\u09AF\u09BE\u0982\u0995\u09BF\u0982.csv", "", ""},
      {"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"
       "\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F.csv",
       "", ""},
      {"\U0001F441\u200D\U0001F5E8.csv", "", ""},
      {"\u231A\uFE0E.csv", "", ""},
      {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.csv", "", ""},
      {"\u0915\u094D\u200D\u0937.csv", "", ""},
      {"\U0001F3F3\uFE0F\u200D\U0001F308.csv", "", ""},
      {"1\uFE0F\u20E3.csv", "", ""},
      {"\u845B\U000E0100.csv", "", ""},
      {"\u2229\uFE00.csv", "", ""},
      {"\U0001F469\u200D\U0001F4BB.csv", "", ""},
      {"\u2764\uFE0F.csv", "", ""},
      {"\U0001F441\uFE0F\u200D\U0001F5E8\uFE0F.csv", "", ""},
      {"cafe\u0301\u0323.csv", "", ""},
      {"\u0915\u094D\u0937.csv", "", ""},
  };
  for (const Case& c : cases) {
    for (const bool message : {false, true}) {
      SCOPED_TRACE(c.shown + (message ? " on a message" : " on create"));
      ASSERT_TRUE(agents_idle());
      const auto before = app_data_files();
      const int64_t sessions = count("SELECT COUNT(*) FROM research_sessions");
      const int64_t steps = count("SELECT COUNT(*) FROM research_steps");
      const std::vector<FormPart> files = {{"files", "good.csv", "1"}, {"files", c.name, "a,b\n"}};
      std::vector<FormPart> parts = {{message ? "message" : "prompt", std::nullopt, "x"}};
      parts.insert(parts.end(), files.begin(), files.end());
      auto reply = message ? post_form("/api/research-sessions/s1/message", multipart_body(parts))
                           : create(parts);
      if (c.shown.empty()) {
        EXPECT_LT(reply.status, 300) << reply.body;
        continue;
      }
      ASSERT_EQ(reply.status, 400) << reply.body;
      EXPECT_EQ(json::parse(reply.body)["error"],
                "File name " + c.shown + " holds the invisible or direction character " + c.first +
                    "; rename the file and upload it again");
      EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), sessions);
      EXPECT_EQ(count("SELECT COUNT(*) FROM research_steps"), steps);
      EXPECT_EQ(app_data_files(), before);
    }
  }
  EXPECT_EQ(staging_left(), std::vector<std::string>());
}

// Names that read alike are one file: a decomposed name replaces its composed twin, in one
// request and on a later message, as the same name does, and every list names the stored form.
TEST_F(StoredUploadsTest, ADecomposedNameReplacesItsComposedTwin) {
  const std::string composed = "caf\u00E9.csv";
  const std::string decomposed = "cafe\u0301.csv";
  auto reply = create({{"prompt", std::nullopt, "x"},
                       {"files", composed, "first"},
                       {"files", decomposed, "second"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  const json session = json::parse(reply.body);
  EXPECT_EQ(session["uploaded_filenames"], json({composed, composed}));
  const fs::path uploads =
      app_data() / "projects" / session["project_id"].get<std::string>() / "uploads";
  auto stored = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator(uploads)) {
      std::ifstream in(e.path(), std::ios::binary);
      out.emplace_back(e.path().filename().string(),
                       std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return out;
  };
  using Files = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(stored(), (Files{{composed, "second"}}));

  ASSERT_TRUE(agents_idle());
  auto message = post_form(
      "/api/research-sessions/" + session["id"].get<std::string>() + "/message",
      multipart_body({{"message", std::nullopt, "more"}, {"files", decomposed, "third"}}));
  EXPECT_LT(message.status, 300) << message.body;
  EXPECT_EQ(stored(), (Files{{composed, "third"}}));
  std::vector<json> listed;
  auto steps = db_.prepare(
      "SELECT content_json FROM research_steps WHERE step_type = 'human' ORDER BY sequence_number");
  ASSERT_TRUE(steps.has_value());
  while (steps->step().value_or(false)) {
    listed.push_back(json::parse(steps->get_text(0))["uploaded_files"]);
  }
  EXPECT_EQ(listed, (std::vector<json>{json({composed, composed}), json({composed})}));
  ASSERT_TRUE(agents_idle());
}

// A link planted in place of a folder the files would be moved into: the request fails, nothing
// is written through the link, nothing names the files, and no row or folder of it remains.
TEST_F(StoredUploadsTest, AFileThatCannotBeStoredFailsTheRequestWithNothingLeft) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  add_project("p1");
  add_session("s1", "p1");
  const fs::path projects = app_data() / "projects";
  fs::create_directories(projects / "p1");
  metadata::EnvDetails p1{(projects / "p1").string(), metadata::EnvType::ResearchSession,
                          std::vector<metadata::Service>{}, std::nullopt};
  ASSERT_EQ(metadata::try_add_environment_if_missing("p1", p1), metadata::AddOutcome::Added);

  struct Case {
    std::string label;
    std::function<void()> plant;
    std::function<void()> unplant;
    std::function<kestrin::test::HttpReply()> send;
    std::string refusal = "Failed to create uploads dir: Too many levels of symbolic links";
  };
  auto link_uploads = [&] { fs::create_directory_symlink(outside, projects / "p1" / "uploads"); };
  auto unlink_uploads = [&] { fs::remove(projects / "p1" / "uploads"); };
  const std::vector<FormPart> files = {{"files", "a.csv", "1"}, {"files", "b.csv", "2"}};
  auto with = [&](std::vector<FormPart> parts) {
    parts.insert(parts.end(), files.begin(), files.end());
    return parts;
  };
  const Case cases[] = {
      {"the project's uploads folder, on create", link_uploads, unlink_uploads,
       [&] {
         return create(with({{"prompt", std::nullopt, "x"}, {"project_id", std::nullopt, "p1"}}));
       }},
      {"the projects folder, on create of a new project",
       [&] {
         fs::rename(projects, app_data() / "projects.real");
         fs::create_directory_symlink(outside, projects);
       },
       [&] {
         fs::remove(projects);
         fs::rename(app_data() / "projects.real", projects);
       },
       [&] {
         return create(with({{"prompt", std::nullopt, "x"}}));
       },
       // The project's folder is made with its environment entry, before the files move.
       "Failed to create the project folder "},
      {"the project's uploads folder, on a message", link_uploads, unlink_uploads,
       [&] {
         return post_form("/api/research-sessions/s1/message",
                          multipart_body(with({{"message", std::nullopt, "more"}})));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(agents_idle());
    c.plant();
    const auto before = app_data_files();
    auto reply = c.send();
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_NE(reply.body.find(c.refusal), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("Too many levels of symbolic links"), std::string::npos)
        << reply.body;
    EXPECT_TRUE(is_empty_folder(outside));
    EXPECT_EQ(app_data_files(), before);
    c.unplant();
    EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM research_steps"), 0);
    EXPECT_EQ(metadata::read_env_metadata().environments.size(), 1u);
  }
  EXPECT_EQ(session_row("s1")->status, "done");
  EXPECT_EQ(staging_left(), std::vector<std::string>());
  EXPECT_EQ(agent_calls(), 0u);
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions
