/*
 * Turns one request into one output row: both JSON texts are parsed and rewritten first, then the
 * row is built in memory, and a pooled connection is taken only for the insert. Bad JSON is
 * therefore answered InvalidArgument before the database is touched, while connection and insert
 * failures come back as Internal. The id in the answer is read from the row that was inserted.
 */
#include "handlers/artifacts/create_artifact_output.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "db/artifact_outputs.hpp"
#include "json/json.hpp"

namespace kestrin::handlers::artifacts::create_artifact_output {
namespace {

constexpr std::string_view kCreateArtifactOutputTarget =
    "kestrin::handlers::artifacts::create_artifact_output";

// The stored form of a JSON text: compact, keys in ascending byte order. A repeated key keeps its
// later value, as a JSON object model reads it.
std::expected<std::optional<std::string>, std::string> normalise(
    const std::optional<std::string>& text) {
  // An absent text is a success and stays absent; a text that is present but empty still goes to
  // the parser.
  if (!text) return std::optional<std::string>();
  json::ReadOptions read;
  read.max_depth = 128;
  // Lets a repeated key through instead of failing the parse, so {"a":1,"a":2} is stored as
  // {"a":2}.
  read.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto v = json::parse_strict(*text, read);
  if (!v) return std::unexpected(v.error().display());
  return std::optional<std::string>(json::dump_sorted(*v));
}

}  // namespace

MethodResult<CreateArtifactOutputResponse> create_artifact_output(
    const db::DbPool& pool, const CreateArtifactOutputRequest& request) {
  auto snapshot = normalise(request.output_snapshot);
  if (!snapshot) {
    return std::unexpected(
        MethodStatus{StatusCode::InvalidArgument,
                     fmt::format("output_snapshot is not valid JSON: {}", snapshot.error())});
  }
  auto thumbnails = normalise(request.thumbnails_json);
  if (!thumbnails) {
    return std::unexpected(
        MethodStatus{StatusCode::InvalidArgument,
                     fmt::format("thumbnails_json is not valid JSON: {}", thumbnails.error())});
  }
  // Both results were checked above, so the dereference gives the optional text, which may itself
  // be absent.
  auto row = db::new_artifact_output(request.artifact_version_id, std::move(*snapshot),
                                     std::move(*thumbnails), request.status, request.content_type);
  auto conn = pool.get();
  if (!conn) {
    return std::unexpected(MethodStatus{
        StatusCode::Internal, fmt::format("DB connection failed: {}", conn.error().display())});
  }
  // The schema checks the status, so one it refuses surfaces here as Internal.
  if (auto n = db::insert_artifact_output(conn->get(), row); !n) {
    return std::unexpected(MethodStatus{StatusCode::Internal,
                                        fmt::format("DB insert failed: {}", n.error().display())});
  }
  log::info(kCreateArtifactOutputTarget, "[create_artifact_output] id={} version={} status={}",
            row.id, request.artifact_version_id, request.status);
  return CreateArtifactOutputResponse{row.id};
}

}  // namespace kestrin::handlers::artifacts::create_artifact_output
