#include "db/recovery/mend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "db/recovery/schema.hpp"
#include "db/timestamp.hpp"
#include "json/json.hpp"

namespace kestrin::db::recovery {
namespace {

namespace fs = std::filesystem;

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

// The first column of the first row `sql` answers, when there is one and it is not NULL. A
// statement on a table this schema does not have answers nothing.
std::optional<Value> first_value(Connection& into, std::string_view sql,
                                 const std::vector<Value>& params) {
  auto st = into.prepare(sql);
  if (!st || !st->bind_all(params)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return std::nullopt;
  return st->get_value(0);
}

std::optional<std::string> first_text(Connection& into, std::string_view sql,
                                      const std::vector<Value>& params) {
  auto v = first_value(into, sql, params);
  if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
  return std::get<std::string>(*v);
}

// What a session's last step says of where the session stands.
std::string status_after(const std::string& step_type, const std::string& content_json) {
  const auto doc = nlohmann::json::parse(content_json, nullptr, false);
  auto text = [&](std::string_view key) -> std::string {
    if (!doc.is_object()) return {};
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (step_type == "system") {
    const std::string event = text("event");
    if (event == "done") return "done";
    if (event == "error" || event == "insufficient_credits") return "error";
  }
  if (step_type == "assistant" && doc.is_object()) {
    // A question of the agent that nothing answered yet.
    if (auto parsed = doc.find("parsed"); parsed != doc.end() && parsed->is_array()) {
      for (const auto& block : *parsed) {
        if (!block.is_object() || !block.contains("type") || !block["type"].is_string()) continue;
        const std::string type = block["type"].get<std::string>();
        if (type == "ask_user" || type == "set_credential") return "waiting_for_answer";
      }
    }
  }
  // It was running, or was stopped, when the file was damaged.
  return "interrupted";
}

// The project whose uploads folder (<projects>/<id>/uploads) holds every file the session's
// messages name; none when no folder or more than one does.
std::optional<std::string> project_of_uploads(Connection& into, const std::string& session,
                                              const fs::path& projects) {
  std::set<std::string> names;
  {
    auto st = into.prepare(
        "SELECT content_json FROM research_steps WHERE session_id = ? AND step_type = 'human'");
    if (!st || !st->bind_all({session})) return std::nullopt;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      const auto doc = nlohmann::json::parse(st->get_text(0), nullptr, false);
      if (!doc.is_object() || !doc.contains("uploaded_files")) continue;
      for (const auto& name : doc["uploaded_files"]) {
        if (name.is_string() && is_single_path_segment(name.get<std::string>())) {
          names.insert(name.get<std::string>());
        }
      }
    }
  }
  if (names.empty()) return std::nullopt;
  std::optional<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(projects, ec)) {
    const std::string id = entry.path().filename().string();
    if (!is_single_path_segment(id) || !utf8::is_valid(id)) continue;
    const bool holds_all = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
      std::error_code e;
      return fs::is_regular_file(fs::symlink_status(entry.path() / "uploads" / name, e));
    });
    if (!holds_all) continue;
    if (found) return std::nullopt;  // the files do not tell which
    found = id;
  }
  return found;
}

// The state of one mending: the rows it works on and the project made for the rows whose own
// records name none.
struct Mending {
  Connection& into;
  std::vector<TableSalvage>& tables;
  const SalvageSettings& settings;
  std::string now = format_timestamp(Timestamp::now());
  std::optional<std::string> unnamed_project;

  TableSalvage& table(const std::string& name) {
    auto it = std::find_if(tables.begin(), tables.end(), [&](auto& t) { return t.table == name; });
    if (it != tables.end()) return *it;
    tables.push_back({.table = name, .whole = false});
    return tables.back();
  }
};

SqlResult<bool> placeholder(Mending& m, const std::string& parent, std::vector<std::string> to,
                            const std::vector<Value>& key);

// The path of an artifact whose row is lost and whose records name no file of it.
std::string recovered_path(const std::vector<Value>& key) {
  const Value& id = key.front();
  return fmt::format("recovered/{}", std::holds_alternative<std::string>(id)
                                         ? std::get<std::string>(id)
                                         : std::to_string(std::get<int64_t>(id)));
}

// The one project, made on first need, that holds the placeholders whose records name none.
SqlResult<std::optional<std::string>> unnamed_project(Mending& m) {
  if (m.unnamed_project) return m.unnamed_project;
  const std::string id = new_uuid_v4();
  auto made = placeholder(m, "research_projects", {"id"}, {id});
  if (!made) return std::unexpected(made.error());
  if (!*made) return std::optional<std::string>();
  // Not a project whose row was lost: it is told as what it holds.
  --m.table("research_projects").placeholders;
  m.unnamed_project = id;
  return m.unnamed_project;
}

// What the records that name the lost row `id` of `parent` say of it, column by column: a
// session's question, times, status and project; an artifact's project, path and time; a
// version's artifact, session and time. Only the program's own tables have such records.
SqlResult<std::map<std::string, Value>> what_records_say(Mending& m, const std::string& parent,
                                                         const std::string& id) {
  std::map<std::string, Value> out;
  Connection& into = m.into;
  auto put = [&](const std::string& column, std::optional<Value> v) {
    if (v) out[column] = std::move(*v);
  };
  if (parent == "research_sessions") {
    put("prompt", first_text(into,
                             "SELECT json_extract(content_json, '$.text') FROM research_steps "
                             "WHERE session_id = ? AND step_type = 'human' AND "
                             "json_valid(content_json) ORDER BY sequence_number LIMIT 1",
                             {id}));
    constexpr std::string_view kOwnSteps =
        "FROM research_steps WHERE session_id = ?1 AND NOT (step_type = 'system' AND "
        "json_valid(content_json) AND json_extract(content_json, '$.event') = ?2)";
    const std::vector<Value> own = {id, std::string(kStepsLostEvent)};
    put("created_at",
        first_value(into, fmt::format("SELECT created_at {} ORDER BY sequence_number", kOwnSteps),
                    own));
    put("updated_at",
        first_value(into,
                    fmt::format("SELECT created_at {} ORDER BY sequence_number DESC", kOwnSteps),
                    own));
    if (auto st = into.prepare(fmt::format(
            "SELECT step_type, content_json {} ORDER BY sequence_number DESC LIMIT 1", kOwnSteps));
        st && st->bind_all(own)) {
      if (auto row = st->step(); row && *row) {
        out["status"] = status_after(st->get_text(0), st->get_text(1));
      }
    }
    // Where its artifacts are, else where its uploads are, else with the others that tell none.
    std::optional<std::string> project = first_text(
        into,
        "SELECT a.project_id FROM (SELECT artifact_id FROM project_artifact_versions WHERE "
        "session_id = ?1 UNION ALL SELECT artifact_id FROM artifact_version_events WHERE "
        "session_id = ?1) r JOIN project_artifacts a ON a.id = r.artifact_id GROUP BY "
        "a.project_id ORDER BY count(*) DESC, a.project_id LIMIT 1",
        {id});
    if (!project && m.settings.projects_folder) {
      project = project_of_uploads(into, id, *m.settings.projects_folder);
    }
    if (!project) {
      auto unnamed = unnamed_project(m);
      if (!unnamed) return std::unexpected(unnamed.error());
      if (*unnamed) {
        project = **unnamed;
        ++m.table(parent).rehomed;
      }
    }
    put("project_id", project);
  } else if (parent == "project_artifacts") {
    put("project_id",
        first_value(into,
                    "SELECT s.project_id FROM (SELECT session_id FROM project_artifact_versions "
                    "WHERE artifact_id = ?1 UNION ALL SELECT session_id FROM "
                    "artifact_version_events WHERE artifact_id = ?1) r JOIN research_sessions s "
                    "ON s.id = r.session_id WHERE s.project_id IS NOT NULL GROUP BY s.project_id "
                    "ORDER BY count(*) DESC, s.project_id LIMIT 1",
                    {id}));
    // The file its newest step wrote.
    auto path = first_text(into,
                           "SELECT json_extract(st.content_json, '$.filename') FROM "
                           "artifact_version_events e JOIN research_steps st ON st.id = e.step_id "
                           "WHERE e.artifact_id = ? AND json_valid(st.content_json) AND "
                           "json_type(st.content_json, '$.filename') = 'text' ORDER BY "
                           "e.version_number DESC LIMIT 1",
                           {id});
    if (path && is_safe_relative_path(*path)) out["path"] = *path;
    put("created_at", first_value(into,
                                  "SELECT min(created_at) FROM (SELECT created_at FROM "
                                  "project_artifact_versions WHERE artifact_id = ?1 UNION ALL "
                                  "SELECT created_at FROM artifact_version_events WHERE "
                                  "artifact_id = ?1)",
                                  {id}));
  } else if (parent == "project_artifact_versions") {
    put("artifact_id",
        first_value(into,
                    "SELECT artifact_id FROM artifact_version_events WHERE version_id = ?1 UNION "
                    "ALL SELECT member_artifact_id FROM artifact_version_snapshot_members WHERE "
                    "member_version_id = ?1 LIMIT 1",
                    {id}));
    put("session_id", first_value(into,
                                  "SELECT session_id FROM artifact_version_events WHERE "
                                  "version_id = ? AND session_id IS NOT NULL ORDER BY "
                                  "version_number LIMIT 1",
                                  {id}));
    put("created_at", first_value(into,
                                  "SELECT min(created_at) FROM (SELECT created_at FROM "
                                  "artifact_version_events WHERE version_id = ?1 UNION ALL SELECT "
                                  "created_at FROM project_artifact_outputs WHERE "
                                  "artifact_version_id = ?1)",
                                  {id}));
  }
  return out;
}

// Makes the row of `parent` whose key `to` is `key`, unless it is there; false when the schema
// lets no placeholder stand in for it (a column that must name another row no record names, a
// constraint).
SqlResult<bool> placeholder(Mending& m, const std::string& parent, std::vector<std::string> to,
                            const std::vector<Value>& key) {
  Connection& into = m.into;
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
  std::map<std::string, std::string> references;  // column -> the table it names
  for (const auto& [fk_id, fk] : *parents_keys) {
    for (const auto& c : fk.from) references[c] = fk.parent;
  }
  std::map<std::string, Value> said;
  if (key.size() == 1 && std::holds_alternative<std::string>(key[0])) {
    auto r = what_records_say(m, parent, std::get<std::string>(key[0]));
    if (!r) return std::unexpected(r.error());
    said = std::move(*r);
  }
  std::vector<std::string> names;
  std::vector<Value> values;
  for (size_t i = 0; i < to.size(); ++i) {
    names.push_back(to[i]);
    values.push_back(key[i]);
  }
  std::optional<size_t> path_at;
  for (const auto& c : *columns) {
    if (std::find(to.begin(), to.end(), c.name) != to.end()) continue;
    if (auto it = said.find(c.name); it != said.end()) {
      if (parent == "project_artifacts" && c.name == "path") path_at = names.size();
      names.push_back(c.name);
      values.push_back(it->second);
      continue;
    }
    const bool named =
        (parent == "research_projects" || parent == "research_sessions") && c.name == "name";
    if (!named && (!c.not_null || c.default_sql)) continue;
    std::optional<Value> v;
    if (auto ref = references.find(c.name); ref != references.end()) {
      // It needs a parent of its own: a project can always stand in, an artifact too.
      if (ref->second == "research_projects") {
        auto unnamed = unnamed_project(m);
        if (!unnamed) return std::unexpected(unnamed.error());
        if (*unnamed) {
          v = **unnamed;
          ++m.table(parent).rehomed;
        }
      } else if (ref->second == "project_artifacts") {
        v = new_uuid_v4();
      }
    } else {
      v = placeholder_value(parent, c, m.now);
      // An artifact's path is unique in its project: one that no record names is its own.
      if (v && parent == "project_artifacts" && c.name == "path") v = recovered_path(key);
    }
    if (!v) return false;
    names.push_back(c.name);
    values.push_back(std::move(*v));
  }
  auto insert = [&]() {
    std::string list, marks;
    for (const auto& n : names) {
      list += (list.empty() ? "" : ", ") + sql_name(n);
      marks += marks.empty() ? "?" : ", ?";
    }
    return into.execute(
        fmt::format("INSERT INTO {} ({}) VALUES ({})", sql_name(parent), list, marks), values);
  };
  auto made = insert();
  if (!made && (made.error().code & 0xff) == SQLITE_CONSTRAINT && path_at) {
    // The path its steps name is another artifact's now.
    values[*path_at] = recovered_path(key);
    made = insert();
  }
  if (!made) {
    if ((made.error().code & 0xff) == SQLITE_CONSTRAINT) return false;
    return std::unexpected(made.error());
  }
  ++m.table(parent).placeholders;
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
DbResult<void> mend_references(Connection& into, std::vector<TableSalvage>& tables,
                               const SalvageSettings& settings) {
  auto fail = [](const SqlError& e) { return std::unexpected(DbError::connection(e.display())); };
  Mending m{into, tables, settings, format_timestamp(Timestamp::now()), std::nullopt};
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
      const ForeignKey* fk;
      bool clears;  // a reference the schema clears when its row goes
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
        const std::string table = st->get_text(0);
        if (!keys.contains(table)) {
          auto k = foreign_keys(into, table);
          if (!k) return fail(k.error());
          keys[table] = std::move(*k);
        }
        auto it = keys[table].find(st->get_int64(3));
        if (it == keys[table].end()) continue;
        orphans.push_back({table, st->get_int64(1), &it->second, false});
      }
    }
    if (orphans.empty()) return {};
    for (auto& o : orphans) {
      auto columns = column_infos(into, o.table);
      if (!columns) return fail(columns.error());
      bool nullable = true;
      for (const auto& name : o.fk->from) {
        for (const auto& c : *columns) {
          if (c.name == name && (c.not_null || c.pk > 0)) nullable = false;
        }
      }
      o.clears = o.fk->on_delete == "SET NULL" && nullable;
    }
    // A reference is cleared only once no placeholder is still to come: one made for another
    // child may hold it, and what the reference names tells where a placeholder belongs.
    const bool placeholders_first =
        std::any_of(orphans.begin(), orphans.end(), [](const Orphan& o) { return !o.clears; });
    auto done = in_one_transaction(into, [&]() -> SqlResult<void> {
      for (const auto& o : orphans) {
        if (o.clears && placeholders_first) continue;
        const ForeignKey& fk = *o.fk;
        std::string from, sets;
        for (const auto& name : fk.from) {
          from += (from.empty() ? "" : ", ") + sql_name(name);
          sets += fmt::format("{}{} = NULL", sets.empty() ? "" : ", ", sql_name(name));
        }
        const std::string table = sql_name(o.table);
        if (o.clears) {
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
        auto held = placeholder(m, fk.parent, fk.to, key);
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
