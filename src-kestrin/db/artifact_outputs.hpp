// Artifact outputs (one row per run of an artifact version) and thumbnails, the small previews
// of tables, charts and screenshots that output rows and sessions store as a JSON array text.
// Thumbnail reading and extraction never fail: input they cannot use gives fewer items or none.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/query.hpp"

namespace kestrin::db {

struct ProjectArtifactOutputRow {
  std::string id;
  std::string artifact_version_id;
  std::optional<std::string> output_snapshot;
  std::optional<std::string> thumbnails_json;
  std::string status;  // "success" or "error"
  std::optional<std::string> summary;
  std::optional<std::string> notes_json;
  std::optional<std::string> content_type;
  Timestamp created_at;

  bool operator==(const ProjectArtifactOutputRow&) const = default;
};

// A new output row for a run of `artifact_version_id`: a new random id, created_at now, summary
// and notes empty.
ProjectArtifactOutputRow new_artifact_output(std::string_view artifact_version_id,
                                             std::optional<std::string> output_snapshot,
                                             std::optional<std::string> thumbnails_json,
                                             std::string_view status,
                                             std::optional<std::string> content_type);

Query artifact_output_values_sql(const ProjectArtifactOutputRow& row);
Query insert_artifact_outputs_sql(const ProjectArtifactOutputRow& row);
Query insert_or_ignore_artifact_outputs_sql(const ProjectArtifactOutputRow& row);
SqlResult<ProjectArtifactOutputRow> read_artifact_output_row(const Statement& st);

// Inserts the row; the schema refuses a status other than "success" and "error".
SqlResult<int64_t> insert_artifact_output(Connection& conn, const ProjectArtifactOutputRow& row);
// Sets the summary and the notes_json of the output that are given, leaving an absent one as it
// is stored; the number of changed rows, 0 when no output has the id. Neither given is no
// statement: the caller answers that before it asks.
SqlResult<int64_t> update_artifact_output_notes(Connection& conn, std::string_view output_id,
                                                const std::optional<std::string>& summary,
                                                const std::optional<std::string>& notes_json);

// The content row's newest output (by created_at); none when it never ran.
SqlResult<std::optional<ProjectArtifactOutputRow>> load_newest_output(Connection& conn,
                                                                      std::string_view version_id);

struct VersionOutputStatus {
  std::string artifact_version_id;
  std::string status;
  bool operator==(const VersionOutputStatus&) const = default;
};
// Every output of the listed content rows as (content row, status), newest first; a list of any
// length is one bound value.
SqlResult<std::vector<VersionOutputStatus>> load_version_output_statuses(
    Connection& conn, const std::vector<std::string>& version_ids);

// A table preview: column names in table order and at most a few row objects.
struct TableThumbnail {
  std::vector<std::string> columns;
  std::vector<nlohmann::ordered_json> data;  // each an object: column name -> value
  bool operator==(const TableThumbnail&) const = default;
};

// A chart image in the dark theme and, when there is one, the light theme.
struct FigureThumbnail {
  std::string dark;
  std::optional<std::string> light;
  bool operator==(const FigureThumbnail&) const = default;
};

struct ScreenshotThumbnail {
  std::string image;
  bool operator==(const ScreenshotThumbnail&) const = default;
};

using ThumbnailItem = std::variant<TableThumbnail, FigureThumbnail, ScreenshotThumbnail>;

// A table thumbnail keeps this many rows of its data frame at most.
inline constexpr size_t kThumbnailTableRows = 20;

// {"type": ..., members in their fixed order}; "light" is written as null when absent.
nlohmann::ordered_json serialize_thumbnail_item(const ThumbnailItem& item);
// The compact JSON array text of the items.
std::expected<std::string, std::string> serialize_thumbnails_json(
    const std::vector<ThumbnailItem>& items);
// A stored thumbnails_json column: NULL, text that is not a JSON array, and elements that are
// not a well-formed item of a known type give nothing; the other elements keep their order.
std::vector<ThumbnailItem> parse_optional_thumbnails_json(const std::optional<std::string>& text);
// The previews a run's output snapshot yields, in document order.
std::vector<ThumbnailItem> extract_output_thumbnails(std::string_view output_snapshot);

struct BuiltThumbnails {
  // The snapshot rewritten as compact JSON with every object's keys in ascending byte order;
  // none when it is not valid JSON.
  std::optional<std::string> output_snapshot;
  // The snapshot's thumbnails; none when there are none.
  std::optional<std::string> thumbnails_json;
};
BuiltThumbnails build_thumbnails_json(const std::optional<std::string>& output_snapshot);

}  // namespace kestrin::db
