#include "db/unrecorded_endings.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/uuid.hpp"
#include "db/query.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "db/timestamp.hpp"
#include "json/json.hpp"
#include "platform/file.hpp"

namespace kestrin::db {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kestrin::db";

std::mutex& kept_mutex() {
  static std::mutex m;
  return m;
}

// Each session's endings in the order its runs ended.
using Endings = std::vector<UnrecordedEnding>;

std::map<std::string, Endings, std::less<>>& kept() {
  static std::map<std::string, Endings, std::less<>> m;
  return m;
}

std::optional<fs::path> folder() {
  std::string base = app_data_path();
  if (base.empty()) return std::nullopt;
  return fs::path(base) / "databases" / "unrecorded-endings";
}

std::string file_name(std::string_view session_id) { return std::string(session_id) + ".json"; }

// Held while a file of the folder is written, so that the sweep of what a kill left half-written
// never takes a temporary file that this process is about to rename.
std::mutex& files_mutex() {
  static std::mutex m;
  return m;
}

nlohmann::json ending_json(const UnrecordedEnding& ending) {
  return {{"step_type", ending.step_type},
          {"content", ending.content_json},
          {"status", ending.status},
          {"step_id", ending.step_id}};
}

std::optional<UnrecordedEnding> ending_from(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  UnrecordedEnding ending;
  for (auto [key, field] :
       {std::pair{"step_type", &ending.step_type}, std::pair{"content", &ending.content_json},
        std::pair{"status", &ending.status}}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  // Files of an earlier version name no step id.
  if (auto it = doc.find("step_id"); it != doc.end() && it->is_string()) {
    ending.step_id = it->get<std::string>();
  }
  return ending;
}

// One ending alone is written as a file of one ending has always been, so that an earlier version
// still reads it; several as {"endings": [...]}, in order.
void save_file(std::string_view session_id, const Endings& endings) {
  auto dir = folder();
  if (!dir || endings.empty()) return;
  nlohmann::json doc;
  if (endings.size() == 1) {
    doc = ending_json(endings.front());
  } else {
    doc = {{"endings", nlohmann::json::array()}};
    for (const auto& e : endings) doc["endings"].push_back(ending_json(e));
  }
  std::lock_guard files(files_mutex());
  auto made = platform::create_private_dirs(*dir);
  auto written = made ? platform::write_file_atomic(*dir / file_name(session_id),
                                                    json::dump_sorted(doc), 0600)
                      : made;
  if (!written) {
    log::warn(kTarget, "Could not keep the ending of session {} in {}: {}", session_id,
              dir->string(), written.error().message());
  }
}

std::optional<Endings> read_file(const fs::path& path) {
  auto fd = platform::open_file(path, platform::OpenOptions{});
  if (!fd) return std::nullopt;
  auto text = platform::read_all(*fd);
  if (!text) return std::nullopt;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto list = doc->find("endings");
  if (list == doc->end()) {
    auto one = ending_from(*doc);
    if (!one) return std::nullopt;
    return Endings{std::move(*one)};
  }
  if (!list->is_array() || list->empty()) return std::nullopt;
  Endings out;
  for (const auto& item : *list) {
    auto ending = ending_from(item);
    if (!ending) return std::nullopt;
    out.push_back(std::move(*ending));
  }
  return out;
}

// What a kill between the write of a temporary file and its rename left: never a kept ending.
void remove_unfinished_files(const fs::path& dir) {
  std::lock_guard files(files_mutex());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with('.') || name.find(".json.tmp-") == std::string::npos) continue;
    if (auto removed = platform::remove_from_folder(dir, name); !removed) {
      log::warn(kTarget, "Could not remove the unfinished file {}: {}", entry.path().string(),
                removed.error().message());
    }
  }
}

void remove_file(std::string_view session_id) {
  if (auto dir = folder()) (void)platform::remove_from_folder(*dir, file_name(session_id));
}

enum class Written { Now, Before, SessionGone, Refused };

// The steps in order and the last status, in one transaction. Each step takes the id its ending
// was kept with, so that an ending whose step is there already (a kill after the commit, before
// its file went) is not written again.
Written write_endings(Connection& conn, std::string_view session_id, const Endings& endings) {
  auto tx = Transaction::begin(conn);
  if (!tx) return Written::Refused;
  auto session = load_session_by_id(conn, session_id);
  if (!session) return is_not_found(session.error()) ? Written::SessionGone : Written::Refused;
  bool wrote = false;
  for (const auto& ending : endings) {
    if (ending.step_type.empty()) continue;
    auto earlier = load_step_by_id(conn, ending.step_id);
    if (earlier) continue;
    if (!is_not_found(earlier.error())) return Written::Refused;
    auto max = load_max_step_sequence(conn, session_id);
    if (!max || (*max && **max == std::numeric_limits<int32_t>::max())) return Written::Refused;
    const NewResearchStep step{ending.step_id,   std::string(session_id), *max ? **max + 1 : 0,
                               ending.step_type, ending.content_json,     Timestamp::now()};
    if (!execute_step_insert(conn, step)) return Written::Refused;
    wrote = true;
  }
  // Every step there already: the status was written with them.
  if (!wrote && !endings.back().step_type.empty()) return Written::Before;
  if (!update_session_status(conn, session_id, endings.back().status, Timestamp::now())) {
    return Written::Refused;
  }
  return tx->commit() ? Written::Now : Written::Refused;
}

// One writer at a time, so that two readers of a session never both write its endings.
std::mutex& writing_mutex() {
  static std::mutex m;
  return m;
}

bool write_kept(Connection& conn, std::string_view session_id) {
  std::lock_guard writing(writing_mutex());
  Endings endings;
  {
    std::lock_guard lock(kept_mutex());
    auto it = kept().find(session_id);
    if (it == kept().end()) return true;
    endings = it->second;
  }
  const Written written = write_endings(conn, session_id, endings);
  if (written == Written::Refused) return false;
  bool none_left = true;
  {
    std::lock_guard lock(kept_mutex());
    auto it = kept().find(session_id);
    if (it != kept().end()) {
      // A run may have kept another ending meanwhile, after these: that one stays, and so does
      // the file, rewritten without what was written now.
      Endings& now = it->second;
      size_t same = 0;
      while (same < endings.size() && same < now.size() &&
             now[same].step_id == endings[same].step_id &&
             now[same].step_type == endings[same].step_type) {
        ++same;
      }
      now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(same));
      if (!now.empty()) {
        none_left = false;
        save_file(session_id, now);
      } else {
        kept().erase(it);
      }
    }
    if (none_left) remove_file(session_id);
  }
  const std::string count = endings.size() == 1 ? "" : fmt::format(" {}", endings.size());
  const std::string_view plural = endings.size() == 1 ? "" : "s";
  switch (written) {
    case Written::Now:
      log::info(kTarget, "Wrote the{} ending{} of session {} that the database had refused", count,
                plural, session_id);
      break;
    case Written::Before:
      log::info(kTarget, "The kept ending of session {} had been written already", session_id);
      break;
    case Written::SessionGone:
      log::info(kTarget, "Dropped the{} kept ending{} of session {}: the session was deleted",
                count, plural, session_id);
      break;
    case Written::Refused:
      break;
  }
  return none_left;
}

}  // namespace

void keep_unrecorded_ending(std::string_view session_id, UnrecordedEnding ending) {
  if (!is_single_path_segment(session_id)) return;
  if (ending.step_id.empty()) ending.step_id = new_uuid_v4();
  std::lock_guard lock(kept_mutex());
  Endings& endings = kept()[std::string(session_id)];
  endings.push_back(std::move(ending));
  save_file(session_id, endings);
}

bool write_unrecorded_ending(Connection& conn, std::string_view session_id) {
  {
    std::lock_guard lock(kept_mutex());
    if (kept().empty()) return true;
  }
  return write_kept(conn, session_id);
}

std::optional<std::string> kept_status(std::string_view session_id) {
  std::lock_guard lock(kept_mutex());
  auto it = kept().find(session_id);
  if (it == kept().end()) return std::nullopt;
  return it->second.back().status;
}

std::map<std::string, std::string, std::less<>> kept_statuses() {
  std::map<std::string, std::string, std::less<>> out;
  std::lock_guard lock(kept_mutex());
  for (const auto& [id, endings] : kept()) out.emplace(id, endings.back().status);
  return out;
}

void write_unrecorded_endings(Connection& conn) {
  if (auto dir = folder()) {
    remove_unfinished_files(*dir);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*dir, ec)) {
      if (entry.path().extension() != ".json") continue;
      const std::string session_id = entry.path().stem().string();
      auto endings = read_file(entry.path());
      if (!endings) {
        log::warn(kTarget, "Ignoring the unreadable kept ending {}", entry.path().string());
        continue;
      }
      bool named = true;
      for (auto& ending : *endings) {
        if (!ending.step_id.empty()) continue;
        ending.step_id = new_uuid_v4();
        named = false;
      }
      std::lock_guard lock(kept_mutex());
      // Named in the file before the steps are written, so that a kill after the write finds them.
      if (!named) save_file(session_id, *endings);
      kept().try_emplace(session_id, std::move(*endings));
    }
  }
  std::vector<std::string> ids;
  {
    std::lock_guard lock(kept_mutex());
    for (const auto& [id, endings] : kept()) ids.push_back(id);
  }
  for (const auto& id : ids) write_kept(conn, id);
  // Those the database still refuses, beside it where the disk takes them by now.
  std::lock_guard lock(kept_mutex());
  for (const auto& [id, endings] : kept()) save_file(id, endings);
}

}  // namespace kestrin::db
