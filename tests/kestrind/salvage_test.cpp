// The backend executable on a library whose database a failing disk damaged: the start carries
// what still reads into a new database, ends its salvage and serves, and the routes answer with
// every session and step that read and with nothing that was not one; standard error says exactly
// what came back. Each case is a data folder as a first start leaves it, with a library of 50 more
// sessions, damaged as its name says.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db/recovery/damage.hpp"
#include "support/damaged_db.hpp"
#include "support/db.hpp"
#include "support/http_client.hpp"
#include "support/library_fill.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::Running;
using test::RunningOptions;

// The first column of what a query answers, as text.
std::vector<std::string> column_of(db::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  if (!st) throw std::runtime_error("could not read: " + sql);
  while (st->step().value_or(false)) out.push_back(st->get_text(0));
  return out;
}

std::string one_of(db::Connection& conn, const std::string& sql) {
  auto all = column_of(conn, sql);
  if (all.empty()) throw std::runtime_error("nothing read: " + sql);
  return all.front();
}

class SalvageTest : public ::testing::Test {
 protected:
  fs::path app() const { return scratch_ / "app data"; }
  fs::path database() const { return app() / "databases" / "vexora_studio.db"; }

  // A data folder as a first start leaves it, with 50 more sessions of `steps` steps or so each;
  // or, for kEarlierSessions, with 53 sessions of an earlier version in place of its own: no
  // steps, no project.
  static constexpr int kEarlierSessions = -1;
  void library(int steps) {
    fs::remove_all(app());
    // In pages of 4 KiB, as a data folder of an earlier version: its sessions fill several
    // leaves.
    test::make_file_of_earlier_pages(database());
    auto r = test::run_kestrind(scratch_.path(), {"--app-data", app().string()}, {});
    ASSERT_EQ(r.code, 0) << r.err;
    if (steps != kEarlierSessions) {
      test::fill_library(database(), {.projects = 2,
                                      .sessions = 50,
                                      .steps = steps,
                                      .artifacts = 2,
                                      .seed = 11,
                                      .settings = false});
      return;
    }
    {
      auto conn = test::open_db(database());
      ASSERT_TRUE(conn.exec("DELETE FROM research_steps; DELETE FROM research_sessions; VACUUM;"));
    }
    test::fill_earlier_sessions(database());
  }

  // Session id -> the ids of its steps, as the database holds them.
  std::map<std::string, std::set<std::string>> steps_in_database() const {
    std::map<std::string, std::set<std::string>> out;
    auto conn = test::open_db(database());
    auto st = conn.prepare(
        "SELECT session_id, id FROM research_steps WHERE NOT (step_type = 'system' AND "
        "coalesce(json_extract(content_json, '$.event'), '') = 'steps_lost')");
    while (st && st->step().value_or(false)) out[st->get_text(0)].insert(st->get_text(1));
    return out;
  }

  static nlohmann::json get(uint16_t port, const std::string& target) {
    auto r = test::request(port, "GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body.substr(0, 300);
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // Session id -> the ids of its steps, as the routes answer them.
  static std::map<std::string, std::set<std::string>> steps_served(uint16_t port) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& session : get(port, "/api/research-sessions")) {
      const std::string id = session.value("id", "");
      auto& steps = out[id];
      for (const auto& step : get(port, "/api/research-sessions/" + id + "/steps")) {
        const auto content = step.value("content", nlohmann::json::object());
        if (step.value("step_type", "") == "system" && content.is_object() &&
            content.value("event", "") == "steps_lost") {
          continue;
        }
        steps.insert(step.value("id", ""));
      }
    }
    return out;
  }

  // 10200 as the sentence writes it, "10,200".
  static std::string grouped(size_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
      out += digits[i];
    }
    return out;
  }

  // The sentence of the salvage on standard error.
  static std::string told(const std::string& err) {
    const auto at = err.find("\nThe database ");
    return at == std::string::npos ? "" : err.substr(at + 1, err.find('\n', at + 1) - at - 1);
  }

  test::TempDir scratch_{"salvage"};
};

TEST_F(SalvageTest, TheStartEndsItsSalvageAndServesEveryRowThatReadsAndNoOther) {
  struct Case {
    const char* name;
    int steps;
    // Damages the database; answers the ids of the steps it costs, where it knows them.
    std::function<std::set<std::string>(const fs::path&)> damage;
    // What the sentence says, besides its counts being those served.
    std::vector<std::string> told;
  };
  const Case cases[] = {
      // The cell pointers of a leaf of the sessions garbled: SQLite reads rows out of order and
      // rows of garbage from it, again on every seek that meets it.
      {"a leaf of the sessions garbled",
       SalvageTest::kEarlierSessions,
       [](const fs::path& f) {
         test::xor_page_bytes(f, test::table_pages(f, "research_sessions", "leaf")[1], 8, 307,
                              0x9b);
         return std::set<std::string>{};
       },
       {"unreadable pages of research_sessions"}},
      // A lost write of a page above the steps' leaves: SQLite reads the table without an error,
      // but only the leaves of the page's last child.
      {"a page above the steps' leaves written without its cells",
       200,
       [](const fs::path& f) {
         test::drop_cells_of_interior_page(f, "research_steps");
         return std::set<std::string>{};
       },
       {", every row of it."}},
      // A leaf that no tree claims once the page above it is lost, with one bad cell.
      {"a leaf with a bad cell under a lost page",
       200,
       [](const fs::path& f) {
         auto conn = test::open_db(f);
         const auto above = column_of(
             conn,
             "SELECT path FROM dbstat WHERE name = 'research_steps' AND pagetype = 'internal' AND "
             "path <> '/' ORDER BY path");
         const std::string path = above.at(above.size() / 2);
         const int64_t leaf =
             std::stoll(one_of(conn,
                               "SELECT pageno FROM dbstat WHERE name = 'research_steps' AND "
                               "pagetype = 'leaf' AND path LIKE '" +
                                   path +
                                   "%' ORDER BY path "
                                   "LIMIT 1 OFFSET 2"));
         const int64_t page = std::stoll(one_of(
             conn,
             "SELECT pageno FROM dbstat WHERE name = 'research_steps' AND path = '" + path + "'"));
         const auto ids = column_of(conn, "SELECT rowid || ' ' || id FROM research_steps");
         const std::string rowid = std::to_string(test::break_cell_pointer(f, leaf, 1)) + " ";
         std::string lost;
         for (const auto& row : ids) {
           if (row.starts_with(rowid)) lost = row.substr(rowid.size());
         }
         test::overwrite_bytes(f, (page - 1) * test::page_size_of(f),
                               static_cast<size_t>(test::page_size_of(f)));
         return std::set<std::string>{lost};
       },
       {"unreadable pages of research_steps"}},
      // The settings page lost: the migrations' record, which would fit a settings row by its
      // shape, stays the migrations'.
      {"the settings page",
       20,
       [](const fs::path& f) {
         test::damage_table_page(f, "settings");
         return std::set<std::string>{};
       },
       {"unreadable pages of settings"}},
      // The root of the steps lost, and a log beside the file whose checksums hold and whose
      // commit names 2^32 - 1 pages: the leaves are sought in the pages the file has.
      {"a crafted log beside a damaged file",
       20,
       [](const fs::path& f) {
         test::damage_table_page(f, "research_steps");
         test::write_crafted_log(f, 0xffffffffu);
         return std::set<std::string>{};
       },
       {", every row of it."}},
      // The schema page that names the steps: every row comes, and the sentence says the schema
      // was rebuilt rather than calling the tables unreadable.
      {"the schema page of the steps",
       20,
       [](const fs::path& f) {
         test::damage_schema_page_holding(f, "CREATE TABLE research_steps");
         return std::set<std::string>{};
       },
       {"(its schema could not be read and was rebuilt from the pages of its tables)",
        ", every row of it."}},
      // A misdirected write: the root of the steps written over the root of the versions'
      // events. The steps' own tree reads whole and keeps every step; the events lose theirs.
      {"the root of the steps over the root of the versions' events",
       20,
       [](const fs::path& f) {
         test::copy_root_over(f, "research_steps", "artifact_version_events");
         return std::set<std::string>{};
       },
       {}},
      // The migrations' record written over the settings: no migration becomes a setting.
      {"the migrations' page over the root of the settings",
       20,
       [](const fs::path& f) {
         test::copy_root_over(f, "kestrin_schema_migrations", "settings");
         return std::set<std::string>{};
       },
       {"unreadable pages of settings"}},
      // A row that reads but that the new schema refuses, in a file whose table pages all read.
      {"a row the new schema refuses",
       20,
       [](const fs::path& f) {
         {
           auto conn = test::open_db(f);
           if (!conn.exec("PRAGMA ignore_check_constraints = 1; INSERT INTO research_steps (id, "
                          "session_id, sequence_number, step_type, content_json, created_at) "
                          "SELECT 'odd', id, 999, 'nothing known', '{}', created_at FROM "
                          "research_sessions LIMIT 1;")) {
             throw std::runtime_error("could not write the odd step");
           }
         }
         test::damage_table_page(f, "ix_research_steps_session_id");
         return std::set<std::string>{"odd"};
       },
       {"; 1 row that read but could not be carried was left out."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(library(c.steps));
    auto written = steps_in_database();
    std::set<std::string> sessions;
    {
      auto conn = test::open_db(database());
      for (const auto& id : column_of(conn, "SELECT id FROM research_sessions")) {
        sessions.insert(id);
      }
    }
    ASSERT_EQ(sessions.size(), 53u);
    const std::set<std::string> lost = c.damage(database());
    for (auto& [session, steps] : written) {
      for (const auto& id : lost) steps.erase(id);
    }

    const fs::path err = scratch_ / "stderr.txt";
    Running backend(scratch_.path(), {"--app-data", app().string()},
                    {.env = std::vector<std::string>{}, .stderr_file = err});
    if (backend.port() == 0) {
      ADD_FAILURE() << "no start served: " << test::slurp_file(err).substr(0, 2000);
      continue;
    }
    const auto served = steps_served(backend.port());
    const auto settings = get(backend.port(), "/api/settings");
    const auto classic = get(backend.port(), "/api/projects");
    backend.end(SIGTERM);

    // No session or step that was not one, and every step of every session that came, but those
    // the damage cost.
    for (const auto& [session, steps] : served) {
      EXPECT_TRUE(sessions.contains(session)) << session;
      const auto it = written.find(session);
      if (it == written.end()) continue;
      for (const auto& id : steps) EXPECT_TRUE(it->second.contains(id)) << id;
      if (std::string_view(c.name) != "a leaf of the sessions garbled") {
        EXPECT_EQ(steps.size(), it->second.size()) << session;
      }
    }
    EXPECT_EQ(served.size(), std::string_view(c.name) == "a leaf of the sessions garbled"
                                 ? served.size()
                                 : sessions.size());
    EXPECT_GE(served.size(), 53u - 20u);
    EXPECT_TRUE(settings.is_object()) << settings.dump();
    if (settings.is_object()) {
      EXPECT_TRUE(settings.value("fx_client_url", nlohmann::json()).is_null() ||
                  settings.value("fx_client_url", nlohmann::json()) == "")
          << settings.dump();
    }
    EXPECT_TRUE(classic.is_array() && classic.empty()) << classic.dump().substr(0, 300);

    const std::string sentence = told(test::slurp_file(err));
    ASSERT_FALSE(sentence.empty()) << test::slurp_file(err).substr(0, 3000);
    size_t steps_served = 0;
    for (const auto& [session, steps] : served) steps_served += steps.size();
    // The sessions it tells of: those carried and those listed in place of a lost row.
    size_t sessions_told = 0, steps_told = 0;
    {
      std::smatch m;
      const std::regex counts(": ([0-9,]+) sessions?, ([0-9,]+) steps?,");
      const std::regex recovered("; ([0-9,]+) sessions? whose own rows? could not be read");
      auto number = [](std::string text) {
        std::erase(text, ',');
        return static_cast<size_t>(std::stoull(text));
      };
      ASSERT_TRUE(std::regex_search(sentence, m, counts)) << sentence;
      sessions_told = number(m[1]);
      steps_told = number(m[2]);
      if (std::regex_search(sentence, m, recovered)) sessions_told += number(m[1]);
    }
    EXPECT_EQ(sessions_told, served.size()) << sentence;
    EXPECT_EQ(steps_told, steps_served) << sentence;
    for (const auto& text : c.told) EXPECT_NE(sentence.find(text), std::string::npos) << sentence;
  }
}

// The peak of memory a running process has held, in bytes (its VmHWM).
size_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A schema row of the damaged file whose text is a query that never ends: the salvage reads the
// columns from the text, runs none of it, and the start serves every step with little memory.
TEST_F(SalvageTest, ASchemaRowIsReadNeverRun) {
  ASSERT_NO_FATAL_FAILURE(library(20));
  const auto written = steps_in_database();
  {
    auto conn = test::open_db(database());
    ASSERT_TRUE(conn.exec(
        "PRAGMA writable_schema = ON; INSERT INTO sqlite_schema VALUES ('table', 'endless', "
        "'endless', 0, 'CREATE TABLE endless AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT "
        "x + 1 FROM c) SELECT x, randomblob(1000) AS b FROM c');"));
  }
  const fs::path err = scratch_ / "stderr.txt";
  RunningOptions options{.env = std::vector<std::string>{}, .stderr_file = err};
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's own bookkeeping holds a few hundred MB more; it cannot run under a limit.
  constexpr size_t kPeak = size_t{1200} << 20;
#else
  constexpr size_t kPeak = size_t{400} << 20;
  // Should anything run it, it fails for want of memory rather than take the machine's.
  options.wrapper = {"/usr/bin/prlimit", "--as=3000000000"};
#endif
  Running backend(scratch_.path(), {"--app-data", app().string()}, options);
  ASSERT_NE(backend.port(), 0) << test::slurp_file(err).substr(0, 3000);
  EXPECT_LT(peak_memory(backend.pid()), kPeak);
  EXPECT_EQ(steps_served(backend.port()), written);
  backend.end(SIGTERM);
  EXPECT_NE(told(test::slurp_file(err)).find(", every row of it."), std::string::npos)
      << test::slurp_file(err).substr(0, 3000);
}

// Reads of the kept copy fail from the middle of the file on, as a failing disk's do: the start
// stops saying it could not read the file now, keeps the copy and its mark, and the next start,
// on a sound disk, brings every step back.
TEST_F(SalvageTest, APageThatCannotBeReadNowIsReadAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(library(200));
  const auto written = steps_in_database();
  size_t steps = 0;
  for (const auto& [session, ids] : written) steps += ids.size();
  ASSERT_GT(steps, 2500u);
  // Damage that costs no row, so that every step is to come back.
  test::drop_cells_of_interior_page(database(), "research_steps");
  const auto half = fs::file_size(database()) / 2;

  auto refused = test::run_kestrind(
      scratch_.path(), {"--app-data", app().string()},
      {"LD_PRELOAD=" + std::string(KESTRIN_READ_FAULT_LIBRARY), "KESTRIN_TEST_READ_FAULT=/damaged/",
       "KESTRIN_TEST_READ_FAULT_FROM=" + std::to_string(half)});
  EXPECT_NE(refused.code, 0) << refused.err.substr(0, 3000);
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(database().parent_path() / "damaged")) {
    if (e.path().extension() == ".db") kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  const std::string sentence = db::recovery::salvage_not_read_text(database(), kept[0], "");
  EXPECT_NE(refused.err.find(sentence.substr(0, sentence.find(" ()"))), std::string::npos)
      << refused.err.substr(0, 3000);
  EXPECT_TRUE(fs::exists(kept[0].string() + ".to-salvage"));
  EXPECT_FALSE(fs::exists(database()));

  const fs::path err = scratch_ / "stderr.txt";
  Running backend(scratch_.path(), {"--app-data", app().string()},
                  {.env = std::vector<std::string>{}, .stderr_file = err});
  ASSERT_NE(backend.port(), 0) << test::slurp_file(err).substr(0, 3000);
  EXPECT_EQ(steps_served(backend.port()), written);
  backend.end(SIGTERM);
  EXPECT_FALSE(fs::exists(kept[0].string() + ".to-salvage"));
}

}  // namespace
}  // namespace kestrin
