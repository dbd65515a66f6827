#include "db/artifact_outputs.hpp"

#include "common/uuid.hpp"
#include "db/table_names.hpp"
#include "json/json.hpp"

namespace kestrin::db {
namespace {

using ojson = nlohmann::ordered_json;

InsertValues output_values(const ProjectArtifactOutputRow& r) {
  InsertValues v;
  v.add("id", r.id)
      .add("artifact_version_id", r.artifact_version_id)
      .add_opt("output_snapshot", r.output_snapshot)
      .add_opt("thumbnails_json", r.thumbnails_json)
      .add("status", r.status)
      .add_opt("summary", r.summary)
      .add_opt("notes_json", r.notes_json)
      .add_opt("content_type", r.content_type)
      .add("created_at", timestamp_value(r.created_at));
  return v;
}

// Snapshots and stored thumbnails come from our own writers and the code runner; a repeated
// key is not worth losing the whole document over, so the later member wins.
std::optional<ojson> parse_lenient(std::string_view text) {
  json::ReadOptions options;
  options.max_depth = 512;
  options.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto v = json::parse_strict_ordered(text, options);
  if (!v) return std::nullopt;
  return std::move(*v);
}

const ojson* member(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<ThumbnailItem> read_item(const ojson& v) {
  if (!v.is_object()) return std::nullopt;
  const ojson* type = member(v, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "table") {
    const ojson* cols = member(v, "columns");
    const ojson* data = member(v, "data");
    if (cols == nullptr || !cols->is_array() || data == nullptr || !data->is_array()) {
      return std::nullopt;
    }
    TableThumbnail table;
    for (const auto& c : *cols) {
      if (!c.is_string()) return std::nullopt;
      table.columns.push_back(c.get<std::string>());
    }
    for (const auto& row : *data) {
      if (!row.is_object()) return std::nullopt;
      table.data.push_back(row);
    }
    return table;
  }
  if (t == "figure") {
    const ojson* dark = member(v, "dark");
    const ojson* light = member(v, "light");
    if (dark == nullptr || !dark->is_string()) return std::nullopt;
    if (light != nullptr && !light->is_null() && !light->is_string()) return std::nullopt;
    FigureThumbnail fig{dark->get<std::string>(), std::nullopt};
    if (light != nullptr && light->is_string()) fig.light = light->get<std::string>();
    return fig;
  }
  if (t == "screenshot") {
    const ojson* image = member(v, "image");
    if (image == nullptr || !image->is_string()) return std::nullopt;
    return ScreenshotThumbnail{image->get<std::string>()};
  }
  return std::nullopt;
}

void collect_thumbnails_from_value(const ojson& v, std::vector<ThumbnailItem>& out) {
  if (v.is_array()) {
    for (const auto& e : v) collect_thumbnails_from_value(e, out);
    return;
  }
  if (!v.is_object()) return;
  const ojson* type = member(v, "type");
  if (type == nullptr || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "list") {
    const ojson* items = member(v, "items");
    if (items != nullptr && items->is_array()) {
      for (const auto& e : *items) collect_thumbnails_from_value(e, out);
    }
  } else if (t == "image") {
    const ojson* value = member(v, "value");
    if (value == nullptr || !value->is_string()) return;
    const std::string& s = value->get_ref<const std::string&>();
    size_t comma = s.find(',');
    out.emplace_back(ScreenshotThumbnail{comma == std::string::npos ? s : s.substr(comma + 1)});
  } else if (t == "figure") {
    const ojson* thumb = member(v, "thumbnail");
    if (thumb == nullptr || !thumb->is_string()) return;
    FigureThumbnail fig{thumb->get<std::string>(), std::nullopt};
    const ojson* light = member(v, "thumbnail_light");
    if (light != nullptr && light->is_string() && !light->get_ref<const std::string&>().empty()) {
      fig.light = light->get<std::string>();
    }
    out.emplace_back(std::move(fig));
  } else if (t == "dataframe") {
    const ojson* cols = member(v, "columns");
    if (cols == nullptr || !cols->is_array()) return;
    TableThumbnail table;
    for (const auto& c : *cols) {
      if (c.is_string()) table.columns.push_back(c.get<std::string>());
    }
    if (table.columns.empty()) return;
    const ojson* data = member(v, "data");
    if (data != nullptr && data->is_array()) {
      size_t seen = 0;
      for (const auto& row : *data) {
        if (seen++ == kThumbnailTableRows) break;
        if (row.is_object()) table.data.push_back(row);
      }
    }
    out.emplace_back(std::move(table));
  }
}

}  // namespace

ProjectArtifactOutputRow new_artifact_output(std::string_view artifact_version_id,
                                             std::optional<std::string> output_snapshot,
                                             std::optional<std::string> thumbnails_json,
                                             std::string_view status,
                                             std::optional<std::string> content_type) {
  ProjectArtifactOutputRow row;
  row.id = new_uuid_v4();
  row.artifact_version_id = std::string(artifact_version_id);
  row.output_snapshot = std::move(output_snapshot);
  row.thumbnails_json = std::move(thumbnails_json);
  row.status = std::string(status);
  row.content_type = std::move(content_type);
  row.created_at = Timestamp::now();
  return row;
}

SqlResult<int64_t> insert_artifact_output(Connection& conn, const ProjectArtifactOutputRow& row) {
  return execute(conn, insert_artifact_outputs_sql(row));
}

SqlResult<int64_t> update_artifact_output_notes(Connection& conn, std::string_view output_id,
                                                const std::optional<std::string>& summary,
                                                const std::optional<std::string>& notes_json) {
  if (!summary && !notes_json) return int64_t{0};
  std::string sets;
  std::vector<Value> binds;
  for (const auto& [column, value] :
       {std::pair{"summary", &summary}, {"notes_json", &notes_json}}) {
    if (!*value) continue;
    if (!sets.empty()) sets += ", ";
    sets += quote_ident(column) + " = ?";
    binds.emplace_back(**value);
  }
  binds.emplace_back(std::string(output_id));
  return execute(conn, Query{"UPDATE " + quote_ident(tables::kArtifactOutputs) + " SET " + sets +
                                 " WHERE (" + qualified(tables::kArtifactOutputs, "id") + " = ?)",
                             std::move(binds)});
}

SqlResult<std::optional<ProjectArtifactOutputRow>> load_newest_output(Connection& conn,
                                                                      std::string_view version_id) {
  Query q{"SELECT " +
              qualified_list(tables::kArtifactOutputs,
                             {"id", "artifact_version_id", "output_snapshot", "thumbnails_json",
                              "status", "summary", "notes_json", "content_type", "created_at"}) +
              " FROM " + quote_ident(tables::kArtifactOutputs) + " WHERE (" +
              qualified(tables::kArtifactOutputs, "artifact_version_id") + " = ?) ORDER BY " +
              qualified(tables::kArtifactOutputs, "created_at") + " DESC LIMIT ?",
          {std::string(version_id), int64_t{1}}};
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return fetch_optional<ProjectArtifactOutputRow>(*st, read_artifact_output_row);
}

SqlResult<std::vector<VersionOutputStatus>> load_version_output_statuses(
    Connection& conn, const std::vector<std::string>& version_ids) {
  Query q{"SELECT " + qualified_list(tables::kArtifactOutputs, {"artifact_version_id", "status"}) +
              " FROM " + quote_ident(tables::kArtifactOutputs) + " WHERE " +
              in_bound_list(qualified(tables::kArtifactOutputs, "artifact_version_id")) +
              " ORDER BY " + qualified(tables::kArtifactOutputs, "created_at") + " DESC",
          {bound_text_list(version_ids)}};
  auto st = prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return collect_rows<VersionOutputStatus>(
      *st, [](const Statement& row) -> SqlResult<VersionOutputStatus> {
        VersionOutputStatus out;
        KESTRIN_DB_READ(out.artifact_version_id, row.text_col("artifact_version_id"));
        KESTRIN_DB_READ(out.status, row.text_col("status"));
        return out;
      });
}

Query artifact_output_values_sql(const ProjectArtifactOutputRow& row) {
  return values_query(output_values(row));
}

Query insert_artifact_outputs_sql(const ProjectArtifactOutputRow& row) {
  return insert_query(InsertMode::Plain, tables::kArtifactOutputs, output_values(row));
}

Query insert_or_ignore_artifact_outputs_sql(const ProjectArtifactOutputRow& row) {
  return insert_query(InsertMode::OrIgnore, tables::kArtifactOutputs, output_values(row));
}

SqlResult<ProjectArtifactOutputRow> read_artifact_output_row(const Statement& st) {
  ProjectArtifactOutputRow row;
  KESTRIN_DB_READ(row.id, st.text_col("id"));
  KESTRIN_DB_READ(row.artifact_version_id, st.text_col("artifact_version_id"));
  KESTRIN_DB_READ(row.output_snapshot, st.opt_text_col("output_snapshot"));
  KESTRIN_DB_READ(row.thumbnails_json, st.opt_text_col("thumbnails_json"));
  KESTRIN_DB_READ(row.status, st.text_col("status"));
  KESTRIN_DB_READ(row.summary, st.opt_text_col("summary"));
  KESTRIN_DB_READ(row.notes_json, st.opt_text_col("notes_json"));
  KESTRIN_DB_READ(row.content_type, st.opt_text_col("content_type"));
  KESTRIN_DB_READ(row.created_at, timestamp_col(st, "created_at"));
  return row;
}

ojson serialize_thumbnail_item(const ThumbnailItem& item) {
  ojson out = ojson::object();
  if (const auto* t = std::get_if<TableThumbnail>(&item)) {
    out["type"] = "table";
    out["columns"] = t->columns;
    ojson data = ojson::array();
    for (const auto& row : t->data) data.push_back(row);
    out["data"] = std::move(data);
  } else if (const auto* f = std::get_if<FigureThumbnail>(&item)) {
    out["type"] = "figure";
    out["dark"] = f->dark;
    out["light"] = f->light ? ojson(*f->light) : ojson(nullptr);
  } else {
    out["type"] = "screenshot";
    out["image"] = std::get<ScreenshotThumbnail>(item).image;
  }
  return out;
}

std::expected<std::string, std::string> serialize_thumbnails_json(
    const std::vector<ThumbnailItem>& items) {
  ojson arr = ojson::array();
  for (const auto& item : items) arr.push_back(serialize_thumbnail_item(item));
  try {
    return json::dump_ordered(arr);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::vector<ThumbnailItem> parse_optional_thumbnails_json(const std::optional<std::string>& text) {
  std::vector<ThumbnailItem> out;
  if (!text) return out;
  // Lists read stored thumbnails of many outputs at once, nearly always our own writer's text:
  // the fast reader takes that, and anything it refuses (invalid UTF-8 among it, which the strict
  // reader repairs) goes through the strict one. Both let a repeated key's later value win.
  auto v = json::parse_fast_ordered(*text);
  if (!v) v = parse_lenient(*text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (auto item = read_item(e)) out.push_back(std::move(*item));
  }
  return out;
}

std::vector<ThumbnailItem> extract_output_thumbnails(std::string_view output_snapshot) {
  std::vector<ThumbnailItem> out;
  auto v = parse_lenient(output_snapshot);
  if (v) collect_thumbnails_from_value(*v, out);
  return out;
}

BuiltThumbnails build_thumbnails_json(const std::optional<std::string>& output_snapshot) {
  BuiltThumbnails built;
  if (!output_snapshot) return built;
  auto v = parse_lenient(*output_snapshot);
  if (!v) return built;
  // Stored snapshots are written with sorted keys; the thumbnails keep the document's order.
  built.output_snapshot = json::dump_sorted(nlohmann::json(*v));
  std::vector<ThumbnailItem> items;
  collect_thumbnails_from_value(*v, items);
  if (!items.empty()) {
    if (auto text = serialize_thumbnails_json(items)) built.thumbnails_json = std::move(*text);
  }
  return built;
}

}  // namespace kestrin::db
