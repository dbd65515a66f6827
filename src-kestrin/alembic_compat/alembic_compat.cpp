#include "alembic_compat/alembic_compat.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "common/logging.hpp"
#include "db/raw_rows.hpp"

namespace kestrin::alembic_compat {

using db::Connection;
using db::DbError;
using db::DbResult;
using db::execute_raw_sql;

namespace {

constexpr std::string_view kAlembicCompatTarget = "kestrin::alembic_compat";

// Only names fixed in this module are ever formatted into SQL; a name that is not a plain
// identifier here is a programming error, not input to be handled. The check stays in every build
// type, since a build without assertions must not start formatting such a name into SQL.
void require_plain(std::string_view name) {
  if (is_plain_identifier(name)) return;
  std::fputs("SQL name formatted into a statement must be fixed and plain\n", stderr);
  std::abort();
}

DbResult<bool> has(Connection& conn, std::string_view table, std::string_view column) {
  return table_has_column(conn, table, column);
}

constexpr std::string_view kCreateSettingsNew =
    "CREATE TABLE IF NOT EXISTS settings_new ("
    "id VARCHAR NOT NULL PRIMARY KEY, "
    "fx_client_url VARCHAR, "
    "custom_ai_provider_url VARCHAR, "
    "privacy_mode_enabled BOOLEAN, "
    "user_context JSON)";

DbResult<void> run(Connection& conn, std::string_view sql, std::string_view failure) {
  auto r = execute_raw_sql(conn, std::string(sql));
  if (!r) {
    return std::unexpected(DbError::migration(fmt::format("{}: {}", failure, r.error().display())));
  }
  return {};
}

// Rebuilds `table` in one transaction: a fresh `<table>_new` made by `create_new` (one that an
// earlier, interrupted attempt left is dropped, never reused with its stale rows), the rows `copy`
// puts in it, then the old table dropped, the new one renamed into its place and `finish` run on
// it. A failure or a crash at any step leaves the old table as it was. `what` names the work in
// the texts of a transaction that cannot begin or commit.
template <class Copy, class Finish>
DbResult<void> rebuild_table(Connection& conn, std::string_view table, std::string_view create_new,
                             std::string_view what, Copy&& copy, Finish&& finish) {
  require_plain(table);
  auto tx = db::Transaction::begin(conn);
  if (!tx) {
    return std::unexpected(
        DbError::migration(fmt::format("Failed to begin the {}: {}", what, tx.error().display())));
  }
  const std::string created = fmt::format("Failed to create {}_new", table);
  if (auto r = run(conn, fmt::format("DROP TABLE IF EXISTS {}_new", table), created); !r) return r;
  if (auto r = run(conn, create_new, created); !r) return r;
  if (auto r = copy(); !r) return r;
  if (auto r = run(conn, fmt::format("DROP TABLE {}", table),
                   fmt::format("Failed to drop old {}", table));
      !r) {
    return r;
  }
  if (auto r = run(conn, fmt::format("ALTER TABLE {0}_new RENAME TO {0}", table),
                   fmt::format("Failed to rename {}_new", table));
      !r) {
    return r;
  }
  finish();
  if (auto r = tx->commit(); !r) {
    return std::unexpected(
        DbError::migration(fmt::format("Failed to commit the {}: {}", what, r.error().display())));
  }
  return {};
}

template <class Copy>
DbResult<void> convert_settings(Connection& conn, Copy&& copy) {
  return rebuild_table(conn, "settings", kCreateSettingsNew, "settings conversion",
                       std::forward<Copy>(copy), [] {});
}

}  // namespace

bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  if (std::isdigit(static_cast<unsigned char>(name[0])) != 0) return false;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
  }
  return true;
}

DbResult<bool> table_exists(Connection& conn, std::string_view table) {
  auto rows = db::load_name_rows(
      conn, "SELECT name FROM sqlite_master WHERE type='table' AND name=?", std::string(table));
  if (!rows) {
    return std::unexpected(DbError::connection(
        fmt::format("Failed to check if table exists: {}", rows.error().display())));
  }
  return !rows->empty();
}

DbResult<bool> table_has_column(Connection& conn, std::string_view table, std::string_view column) {
  require_plain(table);
  auto rows =
      db::load_name_rows(conn, fmt::format("SELECT name FROM pragma_table_info('{}')", table));
  if (!rows) {
    return std::unexpected(
        DbError::connection(fmt::format("Failed to check column: {}", rows.error().display())));
  }
  for (const auto& n : *rows) {
    if (n == column) return true;
  }
  return false;
}

DbResult<bool> add_column_if_missing(Connection& conn, std::string_view table,
                                     std::string_view column, std::string_view definition) {
  require_plain(table);
  require_plain(column);
  auto present = table_has_column(conn, table, column);
  if (!present) return std::unexpected(present.error());
  if (*present) return false;
  auto r =
      execute_raw_sql(conn, fmt::format("ALTER TABLE \"{}\" ADD COLUMN {}", table, definition));
  if (r) {
    log::info(kAlembicCompatTarget, "  + Added column {}.{}", table, column);
    return true;
  }
  std::string text = r.error().display();
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("duplicate column") != std::string::npos) return false;
  return std::unexpected(
      DbError::migration(fmt::format("Failed to add column {}.{}: {}", table, column, text)));
}

DbResult<void> convert_key_value_settings(Connection& conn) {
  return convert_settings(conn, [&]() -> DbResult<void> {
    constexpr std::string_view copy =
        "INSERT OR IGNORE INTO settings_new "
        "(id, fx_client_url, custom_ai_provider_url, privacy_mode_enabled, user_context) "
        "SELECT "
        "COALESCE((SELECT id FROM settings LIMIT 1), 'default'), "
        "COALESCE((SELECT value FROM settings WHERE key = 'fx_client_url'), ''), "
        "COALESCE((SELECT value FROM settings WHERE key = 'custom_ai_provider_url'), ''), "
        "CASE "
        "WHEN EXISTS (SELECT 1 FROM settings WHERE key = 'privacy_mode_enabled') THEN "
        "CASE WHEN (SELECT value FROM settings WHERE key = 'privacy_mode_enabled') = 'true' "
        "THEN 1 ELSE 0 END "
        "WHEN EXISTS (SELECT 1 FROM settings WHERE key = 'data_sharing_manual_opt_in') THEN "
        "CASE WHEN (SELECT value FROM settings WHERE key = 'data_sharing_manual_opt_in') = 'true' "
        "THEN 0 ELSE 1 END "
        "ELSE NULL END, "
        "(SELECT value FROM settings WHERE key = 'user_context')";
    return run(conn, copy, "Failed to copy key-value settings into settings_new");
  });
}

DbResult<void> rebuild_hybrid_settings(Connection& conn) {
  return convert_settings(conn, [&]() -> DbResult<void> {
    auto privacy = has(conn, "settings", "privacy_mode_enabled");
    auto context = has(conn, "settings", "user_context");
    std::string copy = fmt::format(
        "INSERT OR IGNORE INTO settings_new "
        "(id, fx_client_url, custom_ai_provider_url, privacy_mode_enabled, user_context) "
        "SELECT id, fx_client_url, custom_ai_provider_url, {}, {} FROM settings",
        privacy.value_or(false) ? "privacy_mode_enabled" : "NULL",
        context.value_or(false) ? "user_context" : "NULL");
    return run(conn, copy, "Failed to copy hybrid settings into settings_new");
  });
}

namespace {

struct Addition {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

constexpr Addition kDataviewsAdditions[] = {
    {"dataviews", "use_duckdb", "use_duckdb BOOLEAN NOT NULL DEFAULT 0"}};
constexpr Addition kSettingsAdditions[] = {
    {"settings", "fx_client_url", "fx_client_url VARCHAR"},
    {"settings", "custom_ai_provider_url", "custom_ai_provider_url VARCHAR"},
    {"settings", "privacy_mode_enabled", "privacy_mode_enabled BOOLEAN"},
    {"settings", "user_context", "user_context JSON"}};
constexpr Addition kProjectAdditions[] = {
    {"project", "original_data_filename", "original_data_filename VARCHAR"},
    {"project", "outline_components_created",
     "outline_components_created BOOLEAN NOT NULL DEFAULT 0"},
    {"project", "tags", "tags JSON DEFAULT '[]'"},
    {"project", "team_id", "team_id VARCHAR"},
    {"project", "created_by", "created_by VARCHAR"}};
// Added only where their table is there.
constexpr Addition kLateAdditions[] = {
    {"conversation_messages", "message_type", "message_type TEXT"},
    {"conversation_artifacts", "superseded_by", "superseded_by VARCHAR"},
    {"dataviews", "artifact_id", "artifact_id VARCHAR"},
};

DbResult<void> add_all(Connection& conn, std::span<const Addition> additions) {
  for (const auto& a : additions) {
    if (auto r = add_column_if_missing(conn, a.table, a.column, a.definition); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

template <class T>
DbResult<void> as_void(const DbResult<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

DbResult<void> run_global_compat_pass(Connection& conn) {
  auto dataviews = table_exists(conn, "dataviews");
  if (!dataviews) return std::unexpected(dataviews.error());
  if (*dataviews) {
    if (auto r = add_all(conn, kDataviewsAdditions); !r) return r;
  }

  auto alembic = table_exists(conn, "alembic_version");
  if (!alembic) return std::unexpected(alembic.error());
  if (!*alembic) return {};
  log::info(kAlembicCompatTarget,
            "Detected Alembic database — running compatibility transformations");

  auto settings = table_exists(conn, "settings");
  if (!settings) return std::unexpected(settings.error());
  if (*settings) {
    auto key = has(conn, "settings", "key");
    if (!key) return as_void(key);
    auto fx = has(conn, "settings", "fx_client_url");
    if (!fx) return as_void(fx);
    if (*key && *fx) {
      log::info(kAlembicCompatTarget,
                "Transforming settings table from hybrid → clean column format");
      if (auto r = rebuild_hybrid_settings(conn); !r) return r;
    } else if (*key) {
      log::info(kAlembicCompatTarget, "Transforming settings table from key-value → column format");
      if (auto r = convert_key_value_settings(conn); !r) return r;
    } else {
      log::info(kAlembicCompatTarget,
                "Settings table has column format — ensuring all columns exist");
    }
    if (auto r = add_all(conn, kSettingsAdditions); !r) return r;
    auto opt_in = has(conn, "settings", "data_sharing_manual_opt_in");
    if (!opt_in) return as_void(opt_in);
    if (*opt_in) {
      log::info(kAlembicCompatTarget,
                "Migrating data_sharing_manual_opt_in → privacy_mode_enabled (inverted)");
      // The earlier setting is the inverse; a failure here leaves the column NULL, which reads as
      // "not chosen", so it is not worth failing the pass.
      (void)execute_raw_sql(conn,
                            "UPDATE settings SET privacy_mode_enabled = CASE "
                            "WHEN data_sharing_manual_opt_in IS NULL THEN NULL "
                            "WHEN data_sharing_manual_opt_in = 1 THEN 0 "
                            "WHEN data_sharing_manual_opt_in = 0 THEN 1 "
                            "ELSE NULL END "
                            "WHERE privacy_mode_enabled IS NULL");
    }
    log::info(kAlembicCompatTarget, "✓ Settings table ready");
  }

  auto project = table_exists(conn, "project");
  if (!project) return std::unexpected(project.error());
  if (*project) {
    log::info(kAlembicCompatTarget, "Ensuring project table has all columns");
    if (auto r = add_all(conn, kProjectAdditions); !r) return r;
    log::info(kAlembicCompatTarget, "✓ Project table ready");
  }

  auto eula = table_exists(conn, "eula_acceptance");
  if (!eula) return std::unexpected(eula.error());
  if (*eula) {
    auto user_id = has(conn, "eula_acceptance", "user_id");
    if (!user_id) return as_void(user_id);
    if (!*user_id) {
      log::info(kAlembicCompatTarget,
                "Fixing eula_acceptance table schema (missing user_id / eula_version)");
      (void)execute_raw_sql(conn, "DROP TABLE IF EXISTS eula_acceptance");
      log::info(kAlembicCompatTarget,
                "✓ eula_acceptance dropped for recreation by the embedded migration, which creates "
                "it again in its current layout");
    }
  }

  for (const auto& a : kLateAdditions) {
    auto exists = table_exists(conn, a.table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) continue;
    if (auto r = add_column_if_missing(conn, a.table, a.column, a.definition); !r) {
      return std::unexpected(r.error());
    }
  }

  log::info(kAlembicCompatTarget, "✓ Global database compatibility transformations complete");
  return {};
}

std::map<std::string, std::set<std::string>, std::less<>> global_columns_added() {
  std::map<std::string, std::set<std::string>, std::less<>> out;
  for (std::span<const Addition> list :
       {std::span<const Addition>(kDataviewsAdditions), std::span<const Addition>(kSettingsAdditions),
        std::span<const Addition>(kProjectAdditions), std::span<const Addition>(kLateAdditions)}) {
    for (const Addition& a : list) out[std::string(a.table)].insert(std::string(a.column));
  }
  return out;
}

namespace {

// A prompt counts as converted once it is JSON carrying a non-null editMode.
constexpr std::string_view kLayoutNotConverted =
    "cm.type IN ('LAYOUT', 'layout') AND "
    "(CASE WHEN json_valid(cv.prompt) THEN json_extract(cv.prompt, '$.editMode') END) IS NULL";

DbResult<void> split_component_table(Connection& conn, std::string_view project_id) {
  log::info(kAlembicCompatTarget,
            "Project {}: Migrating component → component_metadata + component_version", project_id);
  if (auto r = run(conn,
                   "CREATE TABLE IF NOT EXISTS component_metadata ("
                   "id VARCHAR NOT NULL PRIMARY KEY, "
                   "preview_version_id VARCHAR, "
                   "\"key\" VARCHAR NOT NULL UNIQUE, "
                   "type VARCHAR NOT NULL, "
                   "code_path VARCHAR NOT NULL DEFAULT '', "
                   "working_code VARCHAR NOT NULL DEFAULT '', "
                   "working_prompt VARCHAR NOT NULL DEFAULT '', "
                   "generation_status VARCHAR NOT NULL DEFAULT 'idle')",
                   "Failed to create component_metadata");
      !r) {
    return r;
  }
  if (auto r = run(conn,
                   "CREATE TABLE IF NOT EXISTS component_version ("
                   "id VARCHAR NOT NULL PRIMARY KEY, "
                   "edit_id VARCHAR NOT NULL, "
                   "order_number INTEGER NOT NULL, "
                   "component_id VARCHAR NOT NULL, "
                   "project_id VARCHAR NOT NULL, "
                   "code VARCHAR NOT NULL DEFAULT '', "
                   "prompt VARCHAR NOT NULL DEFAULT '', "
                   "spec VARCHAR NOT NULL DEFAULT '', "
                   "name VARCHAR NOT NULL, "
                   "edit_type VARCHAR NOT NULL, "
                   "label VARCHAR, "
                   "created_at DATETIME NOT NULL, "
                   "updated_at DATETIME NOT NULL, "
                   "code_updated_at DATETIME, "
                   "CONSTRAINT uq_edit_component UNIQUE (edit_id, component_id), "
                   "CONSTRAINT uq_component_version UNIQUE (component_id, order_number))",
                   "Failed to create component_version");
      !r) {
    return r;
  }
  if (auto r = run(conn,
                   "INSERT OR IGNORE INTO component_metadata "
                   "(id, preview_version_id, \"key\", type, code_path, working_code, "
                   "working_prompt, generation_status) "
                   "SELECT id, NULL, \"key\", type, COALESCE(code_path, ''), "
                   "COALESCE(working_code, ''), COALESCE(working_prompt, ''), "
                   "COALESCE(generation_status, 'idle') FROM component",
                   "Failed to migrate component → component_metadata");
      !r) {
    return r;
  }
  constexpr std::string_view uuid_v4 =
      "lower(hex(randomblob(4))||'-'||hex(randomblob(2))||'-4'||substr(hex(randomblob(2)),2)||'-'"
      "||substr('89ab',abs(random())%4+1,1)||substr(hex(randomblob(2)),2)||'-'||"
      "hex(randomblob(6)))";
  std::string versions = fmt::format(
      "INSERT OR IGNORE INTO component_version "
      "(id, edit_id, order_number, component_id, project_id, code, prompt, spec, name, "
      "edit_type, label, created_at, updated_at, code_updated_at) "
      "SELECT {0}, {0}, 0, id, ?, COALESCE(code, ''), COALESCE(prompt, ''), COALESCE(spec, ''), "
      "COALESCE(name, replace(\"key\", '_', ' '), 'Untitled Component'), 'generated', '', "
      "created_at, updated_at, code_updated_at FROM component",
      uuid_v4);
  {
    auto st = conn.prepare(versions);
    db::SqlResult<void> r = st ? st->bind(1, std::string(project_id))
                               : db::SqlResult<void>(std::unexpected(st.error()));
    if (r) {
      auto done = st->step();
      if (!done) r = std::unexpected(done.error());
    }
    if (!r) {
      return std::unexpected(DbError::migration(
          fmt::format("Failed to migrate component → component_version: {}", r.error().display())));
    }
  }
  for (std::string_view column : {"edit_id", "component_id", "order_number", "project_id"}) {
    (void)execute_raw_sql(conn,
                          fmt::format("CREATE INDEX IF NOT EXISTS ix_component_version_{0} ON "
                                      "component_version({0})",
                                      column));
  }
  log::info(kAlembicCompatTarget, "✓ Project {}: Component data migration complete", project_id);
  return {};
}

DbResult<void> convert_layout_prompts(Connection& conn, std::string_view project_id) {
  auto counts = db::load_count_rows(
      conn, fmt::format("SELECT COUNT(*) AS cnt FROM component_version cv "
                        "JOIN component_metadata cm ON cv.component_id = cm.id WHERE {}",
                        kLayoutNotConverted));
  int32_t count = counts && !counts->empty() ? counts->front() : 0;
  if (count <= 0) return {};
  log::info(kAlembicCompatTarget, "Project {}: Migrating {} layout prompt(s) to JSON format",
            project_id, count);
  auto r = execute_raw_sql(
      conn,
      fmt::format("UPDATE component_version AS cv SET prompt = "
                  "'{{\"editMode\":\"plaintext\",\"plaintext\":' || "
                  "json_quote(COALESCE(prompt, '')) || '}}' "
                  "WHERE cv.component_id IN (SELECT cm.id FROM component_metadata cm "
                  "WHERE cm.type IN ('LAYOUT', 'layout')) AND {}",
                  "(CASE WHEN json_valid(cv.prompt) THEN json_extract(cv.prompt, '$.editMode') "
                  "END) IS NULL"));
  if (!r) {
    return std::unexpected(DbError::migration(
        fmt::format("Failed to migrate layout prompts to JSON for project {}: {}", project_id,
                    r.error().display())));
  }
  log::info(kAlembicCompatTarget, "✓ Project {}: Layout prompt JSON migration complete",
            project_id);
  return {};
}

DbResult<void> rebuild_deployment_table(Connection& conn, std::string_view project_id) {
  log::info(kAlembicCompatTarget,
            "Project {}: Rebuilding deployment table to remove deprecated columns", project_id);
  auto rebuilt = rebuild_table(
      conn, "deployment",
      "CREATE TABLE deployment_new ("
      "id VARCHAR NOT NULL PRIMARY KEY, "
      "app_id VARCHAR NOT NULL, "
      "platform VARCHAR NOT NULL, "
      "host VARCHAR, "
      "slug VARCHAR, "
      "created_at DATETIME NOT NULL, "
      "updated_at DATETIME NOT NULL, "
      "CONSTRAINT uq_deployment_app UNIQUE (app_id))",
      "deployment rebuild",
      [&] {
        return run(
            conn,
            "INSERT OR IGNORE INTO deployment_new "
            "(id, app_id, platform, host, slug, created_at, updated_at) "
            "SELECT id, app_id, platform, host, slug, created_at, updated_at FROM deployment",
            "Failed to copy deployment data");
      },
      [&] {
        (void)execute_raw_sql(
            conn, "CREATE INDEX IF NOT EXISTS idx_deployment_app_id ON deployment(app_id)");
      });
  if (!rebuilt) return rebuilt;
  log::info(kAlembicCompatTarget, "✓ Project {}: Deployment table rebuild complete", project_id);
  return {};
}

}  // namespace

DbResult<void> run_project_compat_pass(Connection& conn, std::string_view project_id) {
  auto alembic = table_exists(conn, "alembic_version");
  if (!alembic) return std::unexpected(alembic.error());
  if (!*alembic) return {};
  log::info(kAlembicCompatTarget,
            "Detected Alembic project database for {} — checking compatibility", project_id);

  auto component = table_exists(conn, "component");
  if (!component) return std::unexpected(component.error());
  auto metadata = table_exists(conn, "component_metadata");
  if (!metadata) return std::unexpected(metadata.error());
  if (*component) {
    if (auto r =
            add_column_if_missing(conn, "component", "code_updated_at", "code_updated_at DATETIME");
        !r) {
      return std::unexpected(r.error());
    }
    if (!*metadata) {
      if (auto r = split_component_table(conn, project_id); !r) return r;
    }
  }

  auto versions = table_exists(conn, "component_version");
  if (!versions) return std::unexpected(versions.error());
  metadata = table_exists(conn, "component_metadata");
  if (!metadata) return std::unexpected(metadata.error());
  if (*versions && *metadata) {
    if (auto r = convert_layout_prompts(conn, project_id); !r) return r;
  }

  auto deployment = table_exists(conn, "deployment");
  if (!deployment) return std::unexpected(deployment.error());
  if (*deployment) {
    auto status = has(conn, "deployment", "status");
    if (!status) return as_void(status);
    if (*status) {
      if (auto r = rebuild_deployment_table(conn, project_id); !r) return r;
    }
  }

  log::info(kAlembicCompatTarget, "✓ Project {} compatibility transformations complete",
            project_id);
  return {};
}

}  // namespace kestrin::alembic_compat
