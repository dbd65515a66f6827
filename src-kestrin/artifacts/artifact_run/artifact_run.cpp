/*
 * Takes one artifact from request to stored output row. execute_artifact drives the whole run, and
 * the helpers before it work out paths, pick the version and read what the program printed. The
 * code is chosen and written inside one lock scope, and the RunVersion filled there supplies the
 * file's content, the row's version id and the returned code, so the three agree. Failures before
 * the launch return an error and store nothing, while a launch that fails, times out, is stopped
 * or exits badly still goes on to the insert. The folders must exist before the markers and the
 * file are written, and all of these before Python starts.
 */
#include "artifacts/artifact_run/artifact_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>
#include <vector>

#include "artifacts/artifact_files.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/utf8.hpp"
#include "db/query.hpp"
#include "environments/shared_session_venv.hpp"
#include "environments/sync_venv.hpp"
#include "json/json.hpp"
#include "platform/file.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::artifacts::artifact_run {

namespace {

constexpr std::string_view kArtifactRunTarget = "kestrin::artifacts::execution";
// Owner may write, others may only read. No execute bit is needed, because the interpreter is
// started with the file rather than the file itself.
constexpr uint32_t kFileMode = 0644;
using Error = ArtifactRunError;

// Cuts at either separator and keeps empty parts, which is how the caller recognises a leading
// separator: "/a" gives "" and "a", and "a/" gives "a" and "". The loop runs while start equals
// the size too, so a trailing separator yields its last empty part and an empty path yields one
// empty part.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Looks only at the first two bytes, so "C:" and "C:x" both count. The letters are compared as
// ASCII, independent of any locale.
bool is_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

// Gives none for text that does not parse, which the caller takes as a plain result rather than as
// a failure.
std::optional<nlohmann::json> read_json(std::string_view text) {
  json::ReadOptions options;
  options.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto parsed = json::parse_strict(text, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Error io_error(std::string text) { return Error{Error::Kind::Io, std::move(text)}; }

// Where a run writes: the run folder and everything below it are reached without following a
// link, so that a link planted as the project folder, its artifacts folder or a folder of the
// artifact path is refused; only the run folder's parent is trusted.
struct RunPlaces {
  // The run folder's parent, from which the link-free file calls start. For a run folder
  // "/d/projects/p1" with package root "/d/projects/p1/artifacts", base is "/d/projects" and
  // package is "p1/artifacts", so the run folder's own name is among the checked steps.
  std::filesystem::path base;
  std::filesystem::path package;  // the package root, below base
};

// Works on the text of the paths alone and touches no disk. None means the package root cannot be
// expressed below base: the relative path is empty, as when one path is absolute and the other is
// not, or it starts with "..".
std::optional<RunPlaces> run_places(const ArtifactRunRequest& req) {
  std::filesystem::path folder = req.run_folder.lexically_normal();
  // A trailing separator leaves an empty file name. Without this step parent_path would return the
  // run folder itself, base would sit one level too deep, and a link in place of the run folder
  // would no longer be noticed.
  if (folder.filename().empty()) folder = folder.parent_path();
  const std::filesystem::path package = req.package_root.lexically_normal();
  const std::filesystem::path base = folder.parent_path();
  std::filesystem::path relative = package.lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  if (relative.filename().empty()) relative = relative.parent_path();
  return RunPlaces{base, relative};
}

void write_package_markers(const RunPlaces& places,
                           const std::vector<std::string>& folder_segments) {
  // From the artifact's folder up to the package root, innermost first.
  for (std::size_t depth = folder_segments.size() + 1; depth-- > 0;) {
    // The loop condition tests depth and then lowers it, so the unsigned counter reaches 0 without
    // wrapping. For "a/b/c.py" the segments are "a" and "b", and the depths 2, 1, 0 give
    // package/a/b, package/a and package.
    std::filesystem::path folder = places.package;
    for (std::size_t i = 0; i < depth; ++i) folder /= folder_segments[i];
    const std::filesystem::path marker = folder / "__init__.py";
    // Opening the marker is the existence test. One that is already there keeps its content, which
    // may be the project's own code, while a link does not pass for a marker because links are not
    // followed.
    platform::OpenOptions existing;
    existing.follow_symlinks = false;
    if (platform::open_beneath(places.base, marker, existing)) continue;
    auto written = platform::write_file_atomic_beneath(places.base, marker, "", kFileMode,
                                                       platform::Flush::No);
    // A marker that cannot be written does not end the run: the failure is logged and the next
    // folder gets its turn.
    if (!written) {
      log::error(kArtifactRunTarget, "[artifact_execution] failed to write {}: {}",
                 (places.base / marker).string(), written.error().message());
    }
  }
}

// The version a run writes and runs, with what its output carries from earlier outputs.
struct RunVersion {
  std::string version_id;
  // None while the request's code stands in, since a request carries no number.
  std::optional<int32_t> version_number;
  std::string code;
  std::optional<std::string> summary;
  std::optional<std::string> notes_json;
};

// The artifact's current version, read under the file's lock. An artifact without versions, or
// whose versions cannot be read, runs the request's code. A version other than the request's
// (a new one or a revert came first) carries the summary and notes of its own newest output.
RunVersion current_version(db::Connection& conn, const ArtifactRunRequest& req) {
  // The fallback for a failed read: the request's own id, code, summary and notes, kept together
  // so that they describe one version.
  RunVersion asked{req.version_id, std::nullopt, req.code, req.summary, req.notes_json};
  auto current = artifact_files::read_current_code(conn, req.artifact_id);
  if (!current) {
    // An artifact without versions is an ordinary case and stays silent; other read errors are
    // logged before the same fallback.
    if (!db::is_not_found(current.error())) {
      log::warn(kArtifactRunTarget,
                "[artifact_execution] could not read the current version of {}: {}; running the "
                "code at hand",
                req.artifact_id, current.error().display());
    }
    return asked;
  }
  // The stored code is used even when the ids match, so the request's copy of the text matters
  // only when the read fails.
  RunVersion out{std::move(current->version_id), current->version_number, std::move(current->code),
                 req.summary, req.notes_json};
  if (out.version_id == req.version_id) return out;
  log::info(kArtifactRunTarget,
            "[artifact_execution] artifact={}: version {} is current, running it", req.artifact_id,
            out.version_id);
  auto previous = db::load_newest_output(conn, out.version_id);
  if (!previous) {
    log::warn(kArtifactRunTarget,
              "[artifact_execution] could not read the outputs of version {}: {}", out.version_id,
              previous.error().display());
  }
  // The lookup can fail or can succeed with no output, hence the two tests. In both cases the
  // fields become empty instead of keeping the request's values, which belong to another version.
  out.summary = previous && *previous ? (*previous)->summary : std::nullopt;
  out.notes_json = previous && *previous ? (*previous)->notes_json : std::nullopt;
  return out;
}

struct RunText {
  std::string status;
  // Stays -1 when the process gave no exit code, which is how a row's outcome is told apart from a
  // real exit.
  int32_t exit_code = -1;
  std::optional<std::string> result_text;  // success: the result; error: the error text
  bool timed_out = false;
  bool stopped = false;
};

}  // namespace

// Adds a CR before each LF that has none, so "a\nb\r\n" becomes "a\r\nb\r\n" and text that already
// has CR LF is not doubled. The extra 64 bytes are only a first reserve; the string grows when
// there are more lines.
std::string runner_epilogue() {
  std::string_view src = runner_epilogue_source();
  std::string out;
  out.reserve(src.size() + 64);
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\n' && (i == 0 || src[i - 1] != '\r')) out += '\r';
    out += src[i];
  }
  return out;
}

// The code goes in byte for byte, with its own line ends. The separator begins with a line break,
// so code that lacks a final one does not run into the lines that follow.
std::string artifact_file_content(std::string_view code) {
  return fmt::format("{}{}{}", code, kEpilogueSeparator, runner_epilogue());
}

// Turns "a/b.py" into "artifacts.a.b", and "a//./b.py" into the same. None leaves the run with
// only its script path.
std::optional<std::string> artifact_module_name(std::string_view relative_path) {
  std::vector<std::string_view> parts = split_path(relative_path);
  if (parts.empty()) return std::nullopt;
  // A leading separator is a root, a leading "." the current folder: both run as a script.
  if (parts.front().empty() || parts.front() == "." || is_drive_prefix(parts.front())) {
    return std::nullopt;
  }
  std::vector<std::string_view> names;
  for (std::string_view p : parts) {
    if (p.empty() || p == ".") continue;
    // A ".." has no counterpart in a dotted module name, and bytes that are not UTF-8 cannot spell
    // one.
    if (p == ".." || !utf8::is_valid(p)) return std::nullopt;
    names.push_back(p);
  }
  if (names.empty()) return std::nullopt;
  std::string_view last = names.back();
  // The extension test is exact: ".py" has its only dot at 0 and "b.PY" differs in case, so both
  // run as scripts.
  const std::size_t dot = last.rfind('.');
  // ".." and a name whose only "." leads it have no extension.
  if (dot == std::string_view::npos || dot == 0 || last.substr(dot + 1) != "py") {
    return std::nullopt;
  }
  names.back() = last.substr(0, dot);
  // This first name is fixed, while the file's place comes from the request's package root. The
  // two agree only when that root is a folder called "artifacts" directly in the run's working
  // folder.
  std::string module = "artifacts";
  for (std::string_view n : names) {
    module += '.';
    module += n;
  }
  return module;
}

// The markers are tried whatever the exit code, so an error result printed before a failing exit
// is still found. The plain-output fallback needs exit code 0: "hi\n" gives a text result with the
// value "hi", and the same output with exit code 1 gives none.
std::optional<std::string> extract_result_text(std::string_view stdout_text, int32_t exit_code) {
  // For "log\n__RESULT_START__\n{}\n__RESULT_END__" start is 4 and end is 24. The start marker has
  // 16 characters, so the four from 20 on are taken and trimmed to "{}". The test below wants at
  // least one character between the markers, which also turns away an end marker that comes first.
  const std::size_t start = stdout_text.find(kResultStart);
  const std::size_t end = stdout_text.find(kResultEnd);
  if (start != std::string_view::npos && end != std::string_view::npos &&
      end >= start + kResultStart.size() + 1) {
    std::string_view between = utf8::trim(
        stdout_text.substr(start + kResultStart.size(), end - start - kResultStart.size()));
    if (!between.empty()) return std::string(between);
  }
  std::string_view whole = utf8::trim(stdout_text);
  if (exit_code == 0 && !whole.empty()) {
    // Wrapped as an object with a type and a value, so that readers of the result meet JSON here
    // as well.
    nlohmann::json text_result = {{"type", "text"}, {"value", std::string(whole)}};
    return json::dump_sorted(text_result);
  }
  return std::nullopt;
}

std::string truncate_output_text(std::string_view text) {
  // A UTF-8 text never has more characters than bytes, so a small byte size settles it without
  // counting. 60,000 two-byte characters take 120,000 bytes, fail the first test, pass the second
  // and are copied whole. A cut text ends up 13 characters over the limit because of its suffix.
  if (text.size() <= kOutputTextChars || utf8::count(text) <= kOutputTextChars) {
    return std::string(text);
  }
  return fmt::format("{}\n…[truncated]", utf8::truncate(text, kOutputTextChars));
}

std::string ArtifactRunError::display() const {
  switch (kind) {
    case Kind::EnvironmentNotFound:
      return fmt::format("Environment not found for project: {}", detail);
    case Kind::SharedEnvironmentNotReady:
      return fmt::format("Shared session venv '{}' is not ready", detail);
    case Kind::Database:
      return db.display();
    case Kind::Io:
    case Kind::Internal:
      return detail;
  }
  return detail;
}

// A once_flag can be neither copied nor moved. Holding it through a shared pointer keeps the
// runner copyable, lets copies share the single warning, and allows the const method below to use
// it.
ArtifactRunner::ArtifactRunner(ExecutionServices services)
    : services_(std::move(services)), missing_loader_logged_(std::make_shared<std::once_flag>()) {}

std::map<std::string, std::string> ArtifactRunner::credential_variables(
    std::string_view scope) const {
  // Calling an empty std::function throws, so an unset loader has to be caught before the call.
  if (!services_.load_credentials) {
    std::call_once(*missing_loader_logged_, [] {
      log::warn(kArtifactRunTarget,
                "[artifact_execution] the credential store is not available: runs get no "
                "credential variable");
    });
    return {};
  }
  return services_.load_credentials(scope);
}

std::expected<ArtifactRunOutcome, ArtifactRunError> ArtifactRunner::execute_artifact(
    const db::DbPool& pool, const ArtifactRunRequest& req, std::stop_token stop) const {
  // 1. The environment the project's code runs in.
  std::string env_dir;
  try {
    uv_commands::UvContext ctx{*services_.children, stop, {}};
    (void)environments::ensure_shared_session_venv(ctx, false);
    // The result of the preparation above is dropped on purpose of this lookup: it decides whether
    // the run can go on, and tells an environment that is not ready from one that is unknown.
    auto dir = environments::shared_session_venv_dir(req.project_id);
    if (!dir) {
      if (dir.error().kind == environments::VenvLookupError::Kind::SharedNotReady) {
        return std::unexpected(Error{Error::Kind::SharedEnvironmentNotReady, dir.error().name});
      }
      return std::unexpected(Error{Error::Kind::EnvironmentNotFound, dir.error().name});
    }
    env_dir = std::move(*dir);
  } catch (const std::exception& e) {
    return std::unexpected(
        Error{Error::Kind::Internal, fmt::format("venv resolution: {}", e.what())});
  }

  // An environment whose install was cut short is made whole before code imports from it; when
  // that fails, the run goes on and reports what its imports find.
  if (auto whole = environments::finish_cut_sync(
          uv_commands::UvContext{*services_.children, stop, {}}, req.project_id, env_dir);
      !whole) {
    log::error(kArtifactRunTarget, "[artifact_execution] project {}: {}", req.project_id,
               whole.error());
  }

  // 2. The artifact's folder, below the package root and never through a link.
  auto segments = safe_relative_segments(req.relative_path);
  if (!segments || segments->empty()) {
    std::string reason = segments ? "empty artifact path" : std::string(display(segments.error()));
    log::error(kArtifactRunTarget,
               "[artifact_execution] failed to create artifact directory {}: {}",
               (req.package_root / req.relative_path).string(), reason);
    return std::unexpected(
        io_error(fmt::format("artifact path '{}' is unusable: {}", req.relative_path, reason)));
  }
  // The last segment is the file's name, so "a/b/c.py" leaves "a" and "b". Taking end() - 1 relies
  // on the empty list having been refused above.
  const std::vector<std::string> folder_segments(segments->begin(), segments->end() - 1);
  std::filesystem::path artifact_file = req.package_root;
  for (const auto& s : *segments) artifact_file /= s;
  const auto places = run_places(req);
  if (!places) {
    log::error(kArtifactRunTarget,
               "[artifact_execution] the package root {} is not below the run folder {}",
               req.package_root.string(), req.run_folder.string());
    return std::unexpected(io_error("the package root is not below the run folder"));
  }
  // The same file as artifact_file, but relative to base for the link-free calls. The full path
  // serves the lock, the logs and the launch, so a change to how one is joined must be made to
  // both.
  std::filesystem::path relative_file = places->package;
  for (const auto& s : *segments) relative_file /= s;
  if (auto made =
          platform::create_directories_beneath(places->base, relative_file.parent_path(), 0755);
      !made) {
    log::error(kArtifactRunTarget,
               "[artifact_execution] failed to create artifact directory {}: {}",
               artifact_file.parent_path().string(), made.error().message());
    return std::unexpected(io_error(made.error().message()));
  }

  // 3. Package markers; 4. the utilities package.
  write_package_markers(*places, folder_segments);
  // One scope value goes to the utilities package and, later, to the credential loader, so both
  // work with the same name.
  const std::string scope = services_.credential_scope(req.project_id);
  services_.write_utils_package(req.run_folder, scope);

  // 5. The artifact file, whole, with the code of the artifact's current version.
  RunVersion version{req.version_id, std::nullopt, req.code, req.summary, req.notes_json};
  // Declared outside the block so that the result is checked after the lock is released. The
  // connection is scoped to the block as well and is not kept through the Python run, which may
  // last for the whole time limit.
  platform::FileResult<void> written;
  {
    // The connection before the lock, as every holder of the lock takes it.
    auto conn = pool.get();
    // Covers the read and the write together. If it covered only the write, another writer could
    // commit and write a newer version in between, and this run would then put the older code
    // back.
    artifact_files::ArtifactFileLock held(artifact_file);
    if (!conn) {
      log::warn(kArtifactRunTarget,
                "[artifact_execution] artifact={}: no connection to read its current version "
                "({}); running the code at hand",
                req.artifact_id, conn.error().display());
    } else {
      version = current_version(conn->get(), req);
    }
    written = platform::write_file_atomic_beneath(places->base, relative_file,
                                                  artifact_file_content(version.code), kFileMode,
                                                  platform::Flush::No);
  }
  if (!written) {
    log::error(kArtifactRunTarget, "[artifact_execution] failed to write artifact file {}: {}",
               artifact_file.string(), written.error().message());
    return std::unexpected(io_error(written.error().message()));
  }

  // 6.-9. Module, credentials, the run.
  uv_commands::PythonRun run;
  run.env_dir = env_dir;
  run.script_path = artifact_file;
  run.module = artifact_module_name(req.relative_path);
  run.working_dir = req.run_folder;
  // Assigns the whole map, so it has to come before the single entries below; in the other order
  // they would be lost.
  run.env_additions = credential_variables(scope);
  if (services_.settings.browser_path)
    run.env_additions["BROWSER_PATH"] = *services_.settings.browser_path;
  // Zero and negative settings are raised to 1; the default of 10 is passed on as "10".
  run.env_additions["THUMBNAIL_WAIT_SECONDS"] =
      std::to_string(std::max<int64_t>(1, services_.settings.thumbnail_wait.count()));
  run.timeout = req.time_limit.value_or(services_.settings.timeout);
  // Used for messages only, and rounded down: a limit of 1,500 ms is reported as 1 second, while
  // the runner gets the milliseconds.
  const auto limit_seconds = std::chrono::duration_cast<std::chrono::seconds>(*run.timeout).count();
  log::info(kArtifactRunTarget,
            "[artifact_execution] running project={} artifact={} version={} file={}",
            req.project_id, req.artifact_id, version.version_id, artifact_file.string());
  auto ran = uv_commands::run_python(run, *services_.children, *services_.python_runs, stop,
                                     services_.settings.runner);

  // 10.-12. Status and texts.
  RunText out;
  if (!ran) {
    out.status = "error";
    out.exit_code = -1;
    switch (ran.error().kind) {
      case uv_commands::PythonRunError::Kind::Io:
        log::error(kArtifactRunTarget, "[artifact_execution] failed to spawn subprocess: {}",
                   ran.error().display());
        out.result_text = truncate_output_text(
            fmt::format("Failed to execute artifact: {}", ran.error().display()));
        break;
      case uv_commands::PythonRunError::Kind::TimedOut:
        log::error(kArtifactRunTarget, "[artifact_execution] artifact={} timed out after {}s",
                   req.artifact_id, limit_seconds);
        out.result_text = fmt::format("Execution timed out after {} seconds.", limit_seconds);
        out.timed_out = true;
        break;
      case uv_commands::PythonRunError::Kind::Stopped:
        log::info(kArtifactRunTarget, "[artifact_execution] artifact={} stopped with its session",
                  req.artifact_id);
        out.result_text = "Execution stopped: the session was stopped before the run finished.";
        out.stopped = true;
        break;
    }
  } else {
    out.exit_code = ran->exit_code;
    std::optional<std::string> result = extract_result_text(ran->stdout_text, out.exit_code);
    std::optional<nlohmann::json> doc = result ? read_json(*result) : std::nullopt;
    // The order of the tests matters. On a document that is not const, operator[] would insert a
    // missing "type", so contains comes first, and the comparison is made only on a string.
    const bool error_result = doc && doc->is_object() && doc->contains("type") &&
                              (*doc)["type"].is_string() && (*doc)["type"] == "error";
    // Exit code 0 is not enough: a program that ends normally but reports {"type":"error"} is
    // stored as an error.
    out.status = out.exit_code == 0 && !error_result ? "success" : "error";
    log::info(kArtifactRunTarget,
              "[artifact_execution] artifact={} completed exit_code={} status={}", req.artifact_id,
              out.exit_code, out.status);
    if (out.status == "success") {
      // Kept at full length, since cutting would break a JSON result.
      out.result_text = std::move(result);
    } else {
      std::string text;
      // The error text is the first non-empty one of the document's string "value", stderr, stdout
      // and a fixed sentence. With exit code 1 and {"type":"error","value":"bad"}, "bad" is stored
      // even if stderr has text.
      if (doc && doc->is_object()) {
        auto v = doc->find("value");
        if (v != doc->end() && v->is_string() && !v->get_ref<const std::string&>().empty()) {
          text = v->get<std::string>();
        }
      }
      if (text.empty()) text = ran->stderr_text;
      if (text.empty()) text = ran->stdout_text;
      if (text.empty()) text = "Execution failed";
      out.result_text = truncate_output_text(text);
    }
  }

  // 13.-14. The row.
  std::optional<std::string> snapshot;
  std::optional<std::string> thumbnails;
  std::optional<std::string> thumbnail;
  // Holds for runs that did not succeed; a success replaces it with a summary of the new result.
  std::optional<std::string> summary = version.summary;
  if (out.status == "success") {
    db::BuiltThumbnails built = db::build_thumbnails_json(out.result_text);
    snapshot = std::move(built.output_snapshot);
    thumbnails = std::move(built.thumbnails_json);
    // A program that exits with 0 and prints nothing succeeds without a result, so the summariser
    // then gets an empty text.
    summary = services_.summarize_result(out.result_text.value_or(""));
    for (const auto& item : db::parse_optional_thumbnails_json(thumbnails)) {
      // Skips other kinds of thumbnail and figures without a dark image, so the first usable one
      // wins, not simply the first entry.
      if (const auto* fig = std::get_if<db::FigureThumbnail>(&item); fig && !fig->dark.empty()) {
        thumbnail = fig->dark;
        break;
      }
    }
  } else {
    snapshot = out.result_text;
  }
  // Uses the id of the version that ran, which can differ from the request's when another version
  // became current first.
  db::ProjectArtifactOutputRow row =
      db::new_artifact_output(version.version_id, std::move(snapshot), std::move(thumbnails),
                              out.status, std::string(kOutputContentType));
  row.summary = std::move(summary);
  row.notes_json = std::move(version.notes_json);

  // 15. The insert.
  try {
    // A second connection, taken only now that the program has ended. If it or the insert fails,
    // the program has already run and its file stays in place, but the caller gets an error
    // instead of the outcome.
    auto conn = pool.get();
    if (!conn) return std::unexpected(Error{Error::Kind::Database, {}, conn.error()});
    auto inserted = db::insert_artifact_output(conn->get(), row);
    if (!inserted) {
      return std::unexpected(
          Error{Error::Kind::Database, {}, db::DbError::connection(inserted.error().display())});
    }
  } catch (const std::exception& e) {
    return std::unexpected(
        Error{Error::Kind::Internal, fmt::format("output insert: {}", e.what())});
  }
  // The values are matched to the struct's fields by position. timed_out and stopped are
  // neighbouring bools, so swapping them would still compile.
  return ArtifactRunOutcome{std::move(row),        std::move(thumbnail), out.exit_code,
                            out.timed_out,         out.stopped,          std::move(version.code),
                            version.version_number};
}

}  // namespace kestrin::artifacts::artifact_run
