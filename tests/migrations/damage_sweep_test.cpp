// Damage swept over a library's pages, as a failing disk or a misdirected write leaves them, each
// case held to the sound file it damaged, row by row. For every table: its root, a page between
// the root and the leaves, a leaf and an overflow page, each overwritten with random bytes,
// zeroed, written without its cells, and replaced by a copy of every other table's root,
// interior page and leaf; two pages of two tables at once; random pages, one, three and ten at a
// time, over many seeds. Every case goes through the start as it runs on the file, and must end
// with: every row of the sound file whose own bytes (its cell's leaf and its overflow pages) lie
// on no damaged page back with its values in its own table, unless the sentence counts it as left
// out; no row the sound file does not hold, but the placeholders and notes the sentence names; and
// the sentence's counts those of the new database. A case whose start finds no damage is held to
// the same rule through the file as the program goes on reading it; what no check at a start's
// cost can see (a value's overflow page: no check reads values) is named and counted apart.
//
// The sweep runs over the library in pages of 4 KiB, as every file of an earlier version is laid
// out (its steps' table three levels deep), and in pages of 16 KiB, as a new main database is.
//
// A fixed, varied part runs by default; KESTRIN_DAMAGE_SWEEP=full runs every case,
// KESTRIN_DAMAGE_SWEEP_CASE those whose name holds its text, and KESTRIN_DAMAGE_SWEEP_SHARD=i/n
// the i-th of n parts of them (from 0), so that the whole sweep can run in several processes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/logging.hpp"
#include "db/recovery/damage.hpp"
#include "migrations/startup.hpp"
#include "migrations/support.hpp"
#include "support/damaged_db.hpp"
#include "support/library_fill.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

// A row as one text: its rowid and each value with its kind.
std::string row_key(const std::vector<db::Value>& values) {
  std::string out;
  for (const auto& v : values) {
    out += std::to_string(v.index()) + ":";
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, db::Null>) {
          } else if constexpr (std::is_same_v<T, std::string>) {
            out += x;
          } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            out.append(x.begin(), x.end());
          } else {
            out += fmt::format("{}", x);
          }
        },
        v);
    out += '\x1f';
  }
  return out;
}

// Every row of `table` by rowid, the rowid first among its values.
std::map<int64_t, std::vector<db::Value>> table_rows(db::Connection& conn,
                                                     const std::string& table) {
  std::map<int64_t, std::vector<db::Value>> out;
  auto st = conn.prepare(fmt::format("SELECT rowid, * FROM \"{}\"", table));
  if (!st) return out;
  while (st->step().value_or(false)) {
    std::vector<db::Value> values;
    for (int i = 0; i < st->column_count(); ++i) values.push_back(st->get_value(i));
    out[st->get_int64(0)] = std::move(values);
  }
  return out;
}

std::vector<std::string> table_names(db::Connection& conn) {
  return test::rows(conn,
                    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                    "'sqlite_%' ORDER BY name");
}

uint32_t u16(std::string_view p, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[at])) << 8 | static_cast<uint8_t>(p[at + 1]);
}
uint32_t u32(std::string_view p, size_t at) { return u16(p, at) << 16 | u16(p, at + 2); }
uint64_t varint(std::string_view p, size_t& at) {
  uint64_t out = 0;
  for (int i = 0; i < 9; ++i) {
    const auto b = static_cast<uint8_t>(p[at++]);
    if (i == 8) return out << 8 | b;
    out = out << 7 | (b & 0x7f);
    if ((b & 0x80) == 0) break;
  }
  return out;
}

// The sound library, where each table's pages lie, and the pages each row's bytes lie on.
struct Library {
  test::TempDir dir{"sweep"};
  fs::path file;
  std::string bytes;
  int64_t page_size = 0;
  struct Pages {
    int64_t root = 0;
    std::vector<int64_t> leaves, interiors;  // interiors: below the root
    std::vector<int64_t> overflow;           // pages holding the rest of a long row
  };
  std::map<std::string, Pages> tables;
  std::map<std::string, std::map<int64_t, std::vector<db::Value>>> rows;
  // By table and rowid: its leaf, then its overflow pages.
  std::map<std::string, std::map<int64_t, std::vector<int64_t>>> row_pages;

  std::string_view page(int64_t n) const {
    return std::string_view(bytes).substr(static_cast<size_t>((n - 1) * page_size),
                                          static_cast<size_t>(page_size));
  }

  explicit Library(bool earlier_pages) {
    file = dir / "sound" / "databases" / "vexora_studio.db";
    if (earlier_pages) test::make_file_of_earlier_pages(file);
    if (!db::run_global_migrations(file)) throw std::runtime_error("migrations");
    test::fill_library(file);
    auto conn = test::open_db(file);
    page_size = std::stoll(test::one(conn, "PRAGMA page_size"));
    bytes = test::file_bytes(file);
    for (const auto& name : table_names(conn)) {
      Pages& p = tables[name];
      auto st = conn.prepare("SELECT pageno, pagetype, path FROM dbstat WHERE name = ?");
      if (!st || !st->bind_all({name})) throw std::runtime_error("dbstat");
      while (st->step().value_or(false)) {
        const int64_t page = st->get_int64(0);
        const std::string type = st->get_text(1), path = st->get_text(2);
        if (path == "/") p.root = page;
        if (type == "leaf") p.leaves.push_back(page);
        if (type == "internal" && path != "/") p.interiors.push_back(page);
        if (type == "overflow") p.overflow.push_back(page);
      }
      rows[name] = table_rows(conn, name);
      for (int64_t leaf : p.leaves) cells_of(name, leaf);
    }
  }

  // The rows of a leaf and the overflow chain of each, as SQLite lays them out.
  void cells_of(const std::string& table, int64_t leaf) {
    const std::string_view pg = page(leaf);
    const size_t start = leaf == 1 ? 100 : 0;
    const auto usable = static_cast<uint64_t>(page_size);
    for (uint32_t i = 0; i < u16(pg, start + 3); ++i) {
      size_t at = u16(pg, start + 8 + 2 * i);
      const uint64_t size = varint(pg, at);
      const auto rowid = static_cast<int64_t>(varint(pg, at));
      std::vector<int64_t>& on = row_pages[table][rowid];
      on.push_back(leaf);
      const uint64_t most = usable - 35;
      if (size <= most) continue;
      const uint64_t least = (usable - 12) * 32 / 255 - 23;
      const uint64_t k = least + (size - least) % (usable - 4);
      const uint64_t local = k <= most ? k : least;
      int64_t next = u32(pg, at + local);
      for (uint64_t held = local; held < size && next > 0; held += usable - 4) {
        on.push_back(next);
        next = u32(page(next), 0);
      }
    }
  }
};

// The library in pages of 4 KiB (true) or in a new main database's, each made once when first
// asked for.
const Library& library(bool earlier_pages) {
  if (earlier_pages) {
    static const Library earlier(true);
    return earlier;
  }
  static const Library made(false);
  return made;
}

enum class Kind { Random, Zero, NoCells, Copy };
constexpr const char* kKindNames[] = {"random bytes", "zeroed", "written without its cells",
                                      "a copy of page"};

struct Hit {
  int64_t page = 0;
  Kind kind = Kind::Random;
  int64_t from = 0;  // the page copied, for Kind::Copy
};

struct Damage {
  std::string name;
  std::vector<Hit> pages;
  unsigned seed = 1;
};

std::string damaged_bytes(const Library& lib, const Damage& d) {
  std::string out = lib.bytes;
  std::mt19937 random(d.seed);
  const auto size = static_cast<size_t>(lib.page_size);
  for (const Hit& h : d.pages) {
    const size_t base = static_cast<size_t>(h.page - 1) * size;
    switch (h.kind) {
      case Kind::Random:
        for (size_t i = 0; i < size; ++i) out[base + i] = static_cast<char>(random());
        break;
      case Kind::Zero:
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(base), size, '\0');
        break;
      case Kind::NoCells: {
        // A lost write of a page that had not taken its cells yet: its header says none.
        const size_t header = base + (h.page == 1 ? 100 : 0);
        out[header + 3] = out[header + 4] = '\0';
        break;
      }
      case Kind::Copy:
        out.replace(base, size, lib.bytes, static_cast<size_t>(h.from - 1) * size, size);
        break;
    }
  }
  return out;
}

std::vector<Damage> all_cases(const Library& lib) {
  std::vector<Damage> out;
  // The pages of each table that stand for its kinds of place.
  struct Place {
    std::string table, what;
    int64_t page;
  };
  std::vector<Place> places;
  std::map<std::string, std::vector<Place>> by_table;
  for (const auto& [name, p] : lib.tables) {
    if (lib.rows.at(name).empty()) continue;
    std::vector<Place>& mine = by_table[name];
    mine.push_back({name, "root", p.root});
    if (!p.interiors.empty())
      mine.push_back({name, "interior", p.interiors[p.interiors.size() / 2]});
    if (p.leaves.size() > 1) mine.push_back({name, "leaf", p.leaves[p.leaves.size() / 2]});
    if (!p.overflow.empty()) mine.push_back({name, "overflow", p.overflow[p.overflow.size() / 2]});
    places.insert(places.end(), mine.begin(), mine.end());
  }
  auto label = [](const Place& p) { return fmt::format("{} of {}", p.what, p.table); };
  for (const Place& at : places) {
    unsigned seed = static_cast<unsigned>(at.page * 7);
    for (Kind k : {Kind::Random, Kind::Zero, Kind::NoCells}) {
      out.push_back({fmt::format("{}, {}", label(at), kKindNames[static_cast<int>(k)]),
                     {{at.page, k, 0}},
                     ++seed});
    }
    // A misdirected write: the root, an interior page or a leaf of every other table over it.
    for (const Place& from : places) {
      if (from.table == at.table || from.what == "overflow") continue;
      out.push_back({fmt::format("{}, {} {} written over it", label(at), from.what, from.table),
                     {{at.page, Kind::Copy, from.page}},
                     ++seed});
    }
  }
  // Two pages of two tables at once: a leaf or the root of one, another place of the next.
  for (size_t i = 0; i < places.size(); ++i) {
    const Place& a = places[i];
    const Place& b = places[(i * 7 + 3) % places.size()];
    if (a.table == b.table) continue;
    const Kind ka = static_cast<Kind>(i % 3), kb = static_cast<Kind>((i + 1) % 3);
    out.push_back({fmt::format("{}, {} and {}, {}", label(a), kKindNames[static_cast<int>(ka)],
                               label(b), kKindNames[static_cast<int>(kb)]),
                   {{a.page, ka, 0}, {b.page, kb, 0}},
                   static_cast<unsigned>(i + 1)});
  }
  const int64_t pages = static_cast<int64_t>(lib.bytes.size()) / lib.page_size;
  for (int count : {1, 3, 10}) {
    for (unsigned seed = 1; seed <= 60u; ++seed) {
      std::mt19937 random(seed * 1000 + static_cast<unsigned>(count));
      Damage d{fmt::format("{} random pages, seed {}", count, seed), {}, seed};
      std::set<int64_t> chosen;
      while (static_cast<int>(chosen.size()) < count) {
        chosen.insert(1 + static_cast<int64_t>(random() % static_cast<unsigned>(pages)));
      }
      for (int64_t page : chosen) {
        const auto k = static_cast<Kind>(random() % 4);
        d.pages.push_back(
            {page, k, 2 + static_cast<int64_t>(random() % static_cast<unsigned>(pages - 1))});
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

// The default part: every case of the tables a user's library lives in that the sweep's
// misdirected writes aim at, and an even spread of the rest.
bool in_default_part(const Damage& d, size_t index) {
  for (std::string_view always : {"root of artifact_version_events, root research_steps",
                                  "root of settings, root kestrin_schema_migrations",
                                  "root of custom_skills, root project_artifact_versions"}) {
    if (d.name.find(always) != std::string::npos) return true;
  }
  return index % 29 == 0;
}

// A new row that differs from the file's only where a reference to a row that did not come was
// cleared, or a value that did not read back took its default.
bool same_but_mended(const std::vector<db::Value>& now, const std::vector<db::Value>& was) {
  if (now.size() != was.size()) return false;
  for (size_t i = 0; i < now.size(); ++i) {
    if (!(now[i] == was[i]) && !std::holds_alternative<db::Null>(now[i])) return false;
  }
  return true;
}

// What a case found that no check at a start's cost can see, by why.
std::map<std::string, std::vector<std::string>>& unseeable() {
  static std::map<std::string, std::vector<std::string>> out;
  return out;
}

void check_case(const Library& lib, const Damage& d) {
  test::TempDir dir{"sweep-case"};
  const fs::path file = dir / "databases" / "vexora_studio.db";
  fs::create_directories(file.parent_path());
  std::set<int64_t> hit;
  // Which pages the damage met, for a failure to tell.
  std::string met;
  for (const Hit& h : d.pages) {
    hit.insert(h.page);
    met += fmt::format("page {} ({}{}):", h.page, kKindNames[static_cast<int>(h.kind)],
                       h.kind == Kind::Copy ? fmt::format(" {}", h.from) : "");
    auto holds = [&](const std::vector<int64_t>& v) {
      return std::find(v.begin(), v.end(), h.page) != v.end();
    };
    for (const auto& [name, p] : lib.tables) {
      if (p.root == h.page || holds(p.leaves) || holds(p.interiors) || holds(p.overflow)) {
        met += " " + name;
      }
    }
    met += "; ";
  }
  SCOPED_TRACE(met);
  std::ofstream(file, std::ios::binary) << damaged_bytes(lib, d);

  db::GlobalDatabaseStart start;
  ASSERT_TRUE(db::run_global_migrations(file, {}, &start).has_value());
  auto conn = test::open_db(file);
  const db::recovery::SalvageReport* report = start.salvage ? &*start.salvage : nullptr;
  if (start.notice && report != nullptr) {
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(file.parent_path() / "damaged")) {
      if (e.path().extension() == ".db") kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(*start.notice, db::recovery::salvaged_at_start_text(file, kept[0], *report));
  }
  // Where the start saw nothing, the file is read on as it stands: held to the same rule.
  const bool seen = start.notice.has_value();
  const bool every_row = seen && start.notice->ends_with(", every row of it.");
  const bool rehomed =
      report != nullptr && std::any_of(report->tables.begin(), report->tables.end(),
                                       [](const auto& t) { return t.rehomed > 0; });
  for (const auto& [table, was] : lib.rows) {
    if (table == "kestrin_schema_migrations") continue;  // the new database keeps its own
    SCOPED_TRACE(table);
    const db::recovery::TableSalvage* told = nullptr;
    if (report != nullptr) {
      for (const auto& t : report->tables) {
        if (t.table == table) told = &t;
      }
    }
    const auto now = table_rows(conn, table);
    static const std::map<int64_t, std::vector<int64_t>> kNone;
    const auto on_pages = lib.row_pages.find(table);
    const auto& pages_of = on_pages == lib.row_pages.end() ? kNone : on_pages->second;
    auto whole = [&](int64_t rowid) {
      auto it = pages_of.find(rowid);
      if (it == pages_of.end()) return false;
      return std::none_of(it->second.begin(), it->second.end(),
                          [&](int64_t p) { return hit.contains(p); });
    };
    // Rows of the sound file whose values changed where only their overflow pages were hit: the
    // rest of a long value is what the file holds of it, and no check reads it.
    std::vector<std::string> changed_values;
    // No row that was not in the file: each is one of its table's, but the placeholders and the
    // notes of lost steps.
    int64_t stand_ins = 0, notes = 0;
    std::string strangers;
    for (const auto& [rowid, values] : now) {
      if (auto it = was.find(rowid); it != was.end()) {
        if (values == it->second || same_but_mended(values, it->second)) continue;
        if (auto on = pages_of.find(rowid);
            on != pages_of.end() && !whole(rowid) && !hit.contains(on->second.front())) {
          changed_values.push_back(fmt::format("{} row {}", table, rowid));
          continue;
        }
      }
      if (table == "research_steps" && values.size() > 5 &&
          std::holds_alternative<std::string>(values[4]) &&
          std::get<std::string>(values[4]) == "system" &&
          std::holds_alternative<std::string>(values[5]) &&
          std::get<std::string>(values[5]).find("\"steps_lost\"") != std::string::npos) {
        ++notes;
        continue;
      }
      ++stand_ins;
      strangers += "\n  " + row_key(values).substr(0, 300);
    }
    // Every row whose own bytes are whole is back with its values, or counted as left out.
    int64_t missing = 0;
    std::string lost;
    for (const auto& [rowid, values] : was) {
      if (!whole(rowid)) continue;
      if (auto it = now.find(rowid);
          it != now.end() && (it->second == values || same_but_mended(it->second, values))) {
        continue;
      }
      ++missing;
      if (missing <= 3) lost += fmt::format(" {}", rowid);
    }
    if (!seen) {
      // The file goes on in use: nothing may differ but what no check reads.
      if (!changed_values.empty()) {
        unseeable()["a value's overflow page, which no check at a start's cost reads"].push_back(
            d.name);
      }
      EXPECT_EQ(stand_ins, 0) << d.name << " (the start saw no damage)" << strangers;
      EXPECT_EQ(missing, 0) << d.name << " (the start saw no damage): rows" << lost;
      continue;
    }
    if (!changed_values.empty()) {
      unseeable()["a value's overflow page, which no check can tell from what was written"]
          .push_back(d.name);
    }
    int64_t placeholders = told != nullptr ? told->placeholders : 0;
    // With no row of its own back, the settings take a new one, as a new data folder does.
    int64_t made_anew = 0;
    const int64_t carried = told != nullptr ? told->carried : 0;
    if (table == "settings" && carried == 0 && stand_ins == 1) made_anew = 1, stand_ins = 0;
    // Rows whose records name no project share one new project, which the sentence tells by them.
    if (table == "research_projects" && rehomed && stand_ins > placeholders) {
      made_anew = 1, --stand_ins;
    }
    EXPECT_EQ(stand_ins, placeholders) << d.name << strangers;
    // The counts are those of the new database.
    EXPECT_EQ(static_cast<int64_t>(now.size()), carried + placeholders + notes + made_anew)
        << d.name;
    const int64_t left_out = told != nullptr ? told->orphaned + told->refused : 0;
    EXPECT_LE(missing, left_out) << d.name << ": rows" << lost;
    if (every_row) {
      EXPECT_EQ(missing, 0) << d.name << ": rows" << lost;
    }
  }
}

// Over the library in each of the two layouts, as a test of its own, so that the two run side by
// side.
class DamageSweep : public ::testing::TestWithParam<bool> {};

TEST_P(DamageSweep, EveryRowWhoseBytesAreWholeComesBackInItsOwnTableAndNothingElse) {
  log::set_min_level(log::Level::Error);
  const char* mode = std::getenv("KESTRIN_DAMAGE_SWEEP");
  const bool full = mode != nullptr && std::string_view(mode) == "full";
  // KESTRIN_DAMAGE_SWEEP_CASE: only the cases whose name holds it.
  const char* only = std::getenv("KESTRIN_DAMAGE_SWEEP_CASE");
  size_t shard = 0, shards = 1;
  if (const char* s = std::getenv("KESTRIN_DAMAGE_SWEEP_SHARD")) {
    ASSERT_EQ(std::sscanf(s, "%zu/%zu", &shard, &shards), 2) << s;
  }
  size_t ran = 0, all = 0;
  {
    const bool earlier_pages = GetParam();
    const Library& lib = library(earlier_pages);
    SCOPED_TRACE(fmt::format("pages of {} bytes", lib.page_size));
    ASSERT_EQ(lib.page_size, earlier_pages ? 4096 : 16384);
    ASSERT_GE(lib.rows.at("research_sessions").size(), 50u);
    ASSERT_GE(lib.rows.at("research_steps").size(), 10000u);
    // In the larger pages the steps stand two levels deep.
    ASSERT_EQ(lib.tables.at("research_steps").interiors.empty(), !earlier_pages);
    ASSERT_FALSE(lib.tables.at("research_steps").overflow.empty());
    const std::vector<Damage> cases = all_cases(lib);
    all += cases.size();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Damage& d = cases[i];
      if (only != nullptr ? d.name.find(only) == std::string::npos
                          : !full && !in_default_part(d, i)) {
        continue;
      }
      if (i % shards != shard) continue;
      SCOPED_TRACE(d.name);
      ASSERT_NO_FATAL_FAILURE(check_case(lib, d));
      ++ran;
    }
  }
  std::string apart;
  for (const auto& [why, names] : unseeable()) {
    apart += fmt::format("\n  {} cases: {} (e.g. {})", names.size(), why, names.front());
  }
  std::printf("%zu of %zu cases run; seen by no check, counted apart:%s\n", ran, all,
              apart.empty() ? " none" : apart.c_str());
}

INSTANTIATE_TEST_SUITE_P(Pages, DamageSweep, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OfAnEarlierFile" : "OfANewFile";
                         });

}  // namespace
}  // namespace kestrin
