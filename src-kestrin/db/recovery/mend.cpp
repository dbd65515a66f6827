#include "db/recovery/mend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "db/recovery/schema.hpp"
#include "db/timestamp.hpp"
#include "json/json.hpp"

namespace kestrin::db::recovery {
namespace {

// What a placeholder row gives a column that must hold a value and has no default.
std::optional<Value> placeholder_value(std::string_view table, const ColumnInfo& c,
                                       const std::string& now) {
  if (table == "research_projects" && c.name == "name") return std::string(kRecoveredProjectName);
  if (table == "research_sessions" && c.name == "name") return std::string(kRecoveredSessionName);
  switch (read_kind(c.type)) {
    case ReadKind::Time:
      return now;
    case ReadKind::Integer:
      return int64_t{0};
    case ReadKind::Text:
      return std::string();
    case ReadKind::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

// Makes the row of `parent` whose key `to` is `key`, unless it is there; false when the schema
// lets no placeholder stand in for it (a column that must name another row, a constraint).
SqlResult<bool> placeholder(Connection& into, const std::string& parent,
                            std::vector<std::string> to, const std::vector<Value>& key,
                            std::vector<TableSalvage>& tables) {
  auto columns = column_infos(into, parent);
  if (!columns) return std::unexpected(columns.error());
  if (to.empty()) {
    std::vector<const ColumnInfo*> pk;
    for (const auto& c : *columns) {
      if (c.pk > 0) pk.push_back(&c);
    }
    std::sort(pk.begin(), pk.end(), [](auto* a, auto* b) { return a->pk < b->pk; });
    for (auto* c : pk) to.push_back(c->name);
  }
  if (to.size() != key.size() || to.empty()) return false;
  std::string where;
  for (const auto& c : to)
    where += fmt::format("{}{} IS ?", where.empty() ? "" : " AND ", sql_name(c));
  {
    auto st = into.prepare(fmt::format("SELECT 1 FROM {} WHERE {}", sql_name(parent), where));
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(key); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) return true;  // made for another of its children
  }
  auto parents_keys = foreign_keys(into, parent);
  if (!parents_keys) return std::unexpected(parents_keys.error());
  std::set<std::string> references;
  for (const auto& [id, fk] : *parents_keys) references.insert(fk.from.begin(), fk.from.end());
  const std::string now = format_timestamp(Timestamp::now());
  std::string names, marks;
  std::vector<Value> values;
  auto add = [&](const std::string& name, Value v) {
    names += (names.empty() ? "" : ", ") + sql_name(name);
    marks += marks.empty() ? "?" : ", ?";
    values.push_back(std::move(v));
  };
  for (size_t i = 0; i < to.size(); ++i) add(to[i], key[i]);
  for (const auto& c : *columns) {
    if (std::find(to.begin(), to.end(), c.name) != to.end()) continue;
    const bool named =
        (parent == "research_projects" || parent == "research_sessions") && c.name == "name";
    if (!named && (!c.not_null || c.default_sql)) continue;
    if (references.contains(c.name)) return false;  // it would need a parent of its own
    auto v = placeholder_value(parent, c, now);
    if (!v) return false;
    add(c.name, std::move(*v));
  }
  auto made = into.execute(
      fmt::format("INSERT INTO {} ({}) VALUES ({})", sql_name(parent), names, marks), values);
  if (!made) {
    if ((made.error().code & 0xff) == SQLITE_CONSTRAINT) return false;
    return std::unexpected(made.error());
  }
  auto it = std::find_if(tables.begin(), tables.end(), [&](auto& t) { return t.table == parent; });
  if (it == tables.end()) {
    tables.push_back({.table = parent, .whole = false});
    it = std::prev(tables.end());
  }
  ++it->placeholders;
  return true;
}

}  // namespace

SqlResult<void> mend_values_that_do_not_read(Connection& into, TableSalvage& table) {
  auto columns = column_infos(into, table.table);
  if (!columns) return std::unexpected(columns.error());
  std::vector<const ColumnInfo*> checked;
  std::vector<ReadKind> kinds;
  std::string list;
  for (const auto& c : *columns) {
    if (ReadKind k = read_kind(c.type); k != ReadKind::Other) {
      checked.push_back(&c);
      kinds.push_back(k);
      list += ", " + sql_name(c.name);
    }
  }
  if (checked.empty()) return {};
  // Found first, mended after: the statement that finds them does not see its own changes.
  std::vector<std::pair<int64_t, std::vector<const ColumnInfo*>>> bad;
  {
    auto st = into.prepare(fmt::format("SELECT rowid{} FROM {}", list, sql_name(table.table)));
    if (!st) return {};  // WITHOUT ROWID: none in this schema
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::vector<const ColumnInfo*> refused;
      for (size_t i = 0; i < checked.size(); ++i) {
        if (!reads_back(*st, static_cast<int>(i) + 1, kinds[i])) refused.push_back(checked[i]);
      }
      if (!refused.empty()) bad.emplace_back(st->get_int64(0), std::move(refused));
    }
  }
  if (bad.empty()) return {};
  return in_one_transaction(into, [&]() -> SqlResult<void> {
    for (const auto& [rowid, refused] : bad) {
      std::string sets;
      bool droppable = false;
      for (const ColumnInfo* c : refused) {
        if (c->pk > 0 || (c->not_null && !c->default_sql)) {
          droppable = true;
          break;
        }
        sets += fmt::format("{}{} = {}", sets.empty() ? "" : ", ", sql_name(c->name),
                            c->default_sql ? "(" + *c->default_sql + ")" : "NULL");
      }
      if (droppable) {
        auto gone = into.execute(
            fmt::format("DELETE FROM {} WHERE rowid = ?", sql_name(table.table)), {rowid});
        if (!gone) return std::unexpected(gone.error());
        log::warn(kSalvageTarget, "A row of {} was not carried: a value of it does not read back",
                  table.table);
        --table.carried;
        ++table.refused;
        continue;
      }
      auto mended = into.execute(
          fmt::format("UPDATE {} SET {} WHERE rowid = ?", sql_name(table.table), sets), {rowid});
      if (!mended) {
        // The default breaks a constraint of the row: it cannot be carried.
        if ((mended.error().code & 0xff) != SQLITE_CONSTRAINT) {
          return std::unexpected(mended.error());
        }
        auto gone = into.execute(
            fmt::format("DELETE FROM {} WHERE rowid = ?", sql_name(table.table)), {rowid});
        if (!gone) return std::unexpected(gone.error());
        --table.carried;
        ++table.refused;
        continue;
      }
      table.mended += static_cast<int64_t>(refused.size());
    }
    return {};
  });
}
DbResult<void> mend_references(Connection& into, std::vector<TableSalvage>& tables) {
  auto fail = [](const SqlError& e) { return std::unexpected(DbError::connection(e.display())); };
  std::map<std::string, std::map<int64_t, ForeignKey>> keys;
  auto count = [&](const std::string& table, int64_t TableSalvage::*field) {
    for (auto& t : tables) {
      if (t.table == table) ++(t.*field);
    }
  };
  for (int round = 0; round < 32; ++round) {
    struct Orphan {
      std::string table;
      int64_t rowid;
      int64_t fk;
    };
    std::vector<Orphan> orphans;
    {
      auto st = into.prepare("PRAGMA foreign_key_check;");
      if (!st) return fail(st.error());
      while (true) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        if (st->is_null(1)) continue;
        orphans.push_back({st->get_text(0), st->get_int64(1), st->get_int64(3)});
      }
    }
    if (orphans.empty()) return {};
    auto done = in_one_transaction(into, [&]() -> SqlResult<void> {
      for (const auto& o : orphans) {
        if (!keys.contains(o.table)) {
          auto k = foreign_keys(into, o.table);
          if (!k) return std::unexpected(k.error());
          keys[o.table] = std::move(*k);
        }
        auto it = keys[o.table].find(o.fk);
        if (it == keys[o.table].end()) continue;
        const ForeignKey& fk = it->second;
        auto columns = column_infos(into, o.table);
        if (!columns) return std::unexpected(columns.error());
        bool nullable = true;
        std::string from, sets;
        for (const auto& name : fk.from) {
          for (const auto& c : *columns) {
            if (c.name == name && (c.not_null || c.pk > 0)) nullable = false;
          }
          from += (from.empty() ? "" : ", ") + sql_name(name);
          sets += fmt::format("{}{} = NULL", sets.empty() ? "" : ", ", sql_name(name));
        }
        const std::string table = sql_name(o.table);
        if (fk.on_delete == "SET NULL" && nullable) {
          auto r =
              into.execute(fmt::format("UPDATE {} SET {} WHERE rowid = ?", table, sets), {o.rowid});
          if (!r) return std::unexpected(r.error());
          if (*r > 0) count(o.table, &TableSalvage::cleared);
          continue;
        }
        std::vector<Value> key;
        {
          auto st = into.prepare(fmt::format("SELECT {} FROM {} WHERE rowid = ?", from, table));
          if (!st) return std::unexpected(st.error());
          if (auto b = st->bind_all({o.rowid}); !b) return std::unexpected(b.error());
          auto row = st->step();
          if (!row) return std::unexpected(row.error());
          if (!*row) continue;  // dropped earlier in this round
          for (int i = 0; i < static_cast<int>(fk.from.size()); ++i)
            key.push_back(st->get_value(i));
        }
        auto held = placeholder(into, fk.parent, fk.to, key, tables);
        if (!held) return std::unexpected(held.error());
        if (*held) continue;
        auto gone = into.execute(fmt::format("DELETE FROM {} WHERE rowid = ?", table), {o.rowid});
        if (!gone) return std::unexpected(gone.error());
        if (*gone > 0) {
          for (auto& t : tables) {
            if (t.table == o.table) {
              --t.carried;
              ++t.orphaned;
            }
          }
        }
      }
      return {};
    });
    if (!done) return fail(done.error());
  }
  return {};
}
DbResult<void> note_lost_steps(Connection& into) {
  auto fail = [](const SqlError& e) {
    return std::unexpected(
        DbError::connection(fmt::format("Failed to note the lost steps: {}", e.display())));
  };
  struct Loss {
    std::string session;
    int64_t lost;
    int64_t at;
  };
  std::vector<Loss> losses;
  // The numbers alone first, from the index of a session's steps, which holds them: a session
  // whose numbers run from 0 without a gap lost nothing that can be seen, and only the others are
  // read further. Reading every step's row instead would read the whole library once more.
  struct Numbers {
    std::string session;
    int64_t count = 0, first = 0, last = 0;
    std::optional<int64_t> first_gap;  // the number of the first step missing between two
  };
  std::vector<Numbers> gaps;
  {
    auto st = into.prepare(
        "SELECT session_id, sequence_number FROM research_steps ORDER BY session_id, "
        "sequence_number");
    if (!st) return fail(st.error());
    std::optional<Numbers> at;
    auto close = [&] {
      if (at && (at->first > 0 || at->last - at->first + 1 > at->count)) {
        gaps.push_back(std::move(*at));
      }
      at.reset();
    };
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      std::string session = st->get_text(0);
      const int64_t n = st->get_int64(1);
      if (!at || at->session != session) {
        close();
        at = Numbers{std::move(session), 0, n, n, std::nullopt};
      } else if (n > at->last + 1 && !at->first_gap) {
        at->first_gap = at->last + 1;
      }
      ++at->count;
      at->last = n;
    }
    close();
  }
  for (const Numbers& g : gaps) {
    auto first_type = texts(into,
                            "SELECT step_type FROM research_steps WHERE session_id = ? ORDER BY "
                            "sequence_number LIMIT 1",
                            {g.session});
    if (!first_type) return fail(first_type.error());
    auto told = into.prepare(
        "SELECT coalesce(sum(CAST(json_extract(content_json, '$.detail') AS INTEGER)) - count(*), "
        "0) FROM research_steps WHERE session_id = ?1 AND step_type = 'system' AND "
        "json_valid(content_json) AND json_extract(content_json, '$.event') = ?2");
    if (!told) return fail(told.error());
    if (auto b = told->bind_all({g.session, std::string(kStepsLostEvent)}); !b) {
      return fail(b.error());
    }
    auto row = told->step();
    if (!row) return fail(row.error());
    const int64_t already = *row ? told->get_int64(0) : 0;
    const bool begins_lost = g.first > 0 && (first_type->empty() || first_type->front() != "human");
    const int64_t inner = g.last - g.first + 1 - g.count;
    const int64_t lost = (begins_lost ? g.first : 0) + inner - already;
    if (lost <= 0) continue;
    losses.push_back({g.session, lost, begins_lost ? 0 : g.first_gap.value_or(g.last + 1)});
  }
  if (losses.empty()) return {};
  auto done = in_one_transaction(into, [&]() -> SqlResult<void> {
    const std::string now = format_timestamp(Timestamp::now());
    for (const Loss& l : losses) {
      nlohmann::json content = {
          {"content_type", "system"},
          {"event", kStepsLostEvent},
          {"title", "Steps lost to damage"},
          {"message",
           fmt::format("{} of this session could not be read back from the damaged "
                       "database.",
                       l.lost == 1 ? std::string("1 step") : fmt::format("{} steps", l.lost))},
          {"detail", std::to_string(l.lost)}};
      auto r = into.execute(
          "INSERT INTO research_steps (id, session_id, sequence_number, step_type, content_json, "
          "created_at) VALUES (?, ?, ?, 'system', ?, ?)",
          {new_uuid_v4(), l.session, l.at, json::dump_sorted(content), now});
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  if (!done) return fail(done.error());
  return {};
}

}  // namespace kestrin::db::recovery
