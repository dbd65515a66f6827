#include "db/recovery/damage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <map>
#include <stop_token>
#include <thread>

#include "common/logging.hpp"
#include "db/paths.hpp"
#include "db/recovery/schema.hpp"
#include "platform/file_stream.hpp"

namespace kestrin::db::recovery {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDamageTarget = "kestrin::db";
// What SQLite keeps beside a database file; it belongs to the file and goes where it goes.
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};
// The first line of every finding of the integrity check on a table's or an index's pages.
constexpr std::string_view kPageFinding = "*** in database ";

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string damage_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Stops the statement running on `db` once `limit` has passed, unless stopped first.
class CheckInterrupter {
 public:
  CheckInterrupter(sqlite3* db, std::chrono::milliseconds limit)
      : thread_([this, db, limit](std::stop_token st) {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, st, limit, [] { return false; });
          if (!st.stop_requested()) sqlite3_interrupt(db);
        }) {}
  // Joins before the connection can close.
  ~CheckInterrupter() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// Tables of no more rows than this are checked against their indexes too: a page of another
// table's rows written over one of theirs breaks no rule the quick check reads, but the rows no
// longer match their table's keys. The check of a table this small costs next to nothing.
constexpr int64_t kSmallTable = 1000;

// Runs the full check on every table of the file that holds few rows, the rows held up to its
// indexes; notes the first finding as damage.
void check_small_tables(Connection& conn, DatabaseCheck& out) {
  auto tables = conn.prepare(
      "SELECT t.name FROM sqlite_schema t WHERE t.type = 'table' AND t.name NOT LIKE 'sqlite_%' "
      "AND EXISTS (SELECT 1 FROM sqlite_schema i WHERE i.type = 'index' AND i.tbl_name = "
      "t.name)");
  if (!tables) return;
  std::vector<std::string> names;
  while (tables->step().value_or(false)) names.push_back(tables->get_text(0));
  for (const std::string& name : names) {
    auto few = conn.prepare(fmt::format("SELECT count(*) FROM (SELECT 1 FROM {} LIMIT {})",
                                        sql_name(name), kSmallTable + 1));
    if (!few || !few->step().value_or(false) || few->get_int64(0) > kSmallTable) continue;
    auto check = conn.prepare("SELECT * FROM pragma_integrity_check(?)");
    if (!check || !check->bind_all({name})) continue;
    while (true) {
      auto row = check->step();
      if (!row) {
        if ((row.error().code & 0xff) == SQLITE_INTERRUPT) {
          out.complete = false;
        } else if (is_corruption(row.error())) {
          out.damage = row.error().message;
        }
        return;
      }
      if (!*row) break;
      std::string line = check->get_text(0);
      if (line == "ok") continue;
      out.damage = line.substr(0, line.find('\n'));
      return;
    }
  }
}

}  // namespace

DatabaseCheck check_database_file(const fs::path& file, const DatabaseCheckSettings& settings) {
  const auto started = std::chrono::steady_clock::now();
  DatabaseCheck out;
  auto finish = [&] {
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return out;
  };
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0) return finish();
  auto conn = Connection::open(db_uri(file));
  if (!conn) return finish();
  // A sound file is copied from its log at the next opening instead; a damaged one stays as found.
  conn->leave_files_as_they_are_on_close();
  (void)conn->exec("PRAGMA busy_timeout = 5000;");
  auto note = [&](const SqlError& e) {
    if (is_corruption(e)) out.damage = e.message;
  };
  // Every statement reads the header and the schema first.
  if (auto r = conn->exec("SELECT count(*) FROM sqlite_schema;"); !r) {
    note(r.error());
    return finish();
  }
  if (settings.time_limit <= std::chrono::milliseconds(0)) {
    out.complete = false;
    return finish();
  }
  auto st = conn->prepare("PRAGMA quick_check;");
  if (!st) {
    note(st.error());
    return finish();
  }
  {
    CheckInterrupter interrupter(conn->raw(), settings.time_limit);
    while (true) {
      auto row = st->step();
      if (!row) {
        if ((row.error().code & 0xff) == SQLITE_INTERRUPT) {
          out.complete = false;
        } else {
          note(row.error());
        }
        break;
      }
      if (!*row) break;
      std::string line = st->get_text(0);
      if (line == "ok") continue;
      if (line.starts_with(kPageFinding)) {
        // The first finding says enough; the pages it leaves unreachable follow one a line.
        std::string_view findings(line);
        findings.remove_prefix(std::min(findings.find('\n') + 1, findings.size()));
        out.damage = std::string(findings.substr(0, findings.find('\n')));
        break;
      }
      // A row that breaks its own table's constraints was not written by SQLite as it stands:
      // a page of another table's rows stands in the table's tree.
      if (line.starts_with("NULL value in ") || line.starts_with("non-") ||
          line.starts_with("CHECK constraint failed")) {
        out.damage = line;
        break;
      }
      log::warn(kDamageTarget, "The database check of {} found: {}", file.string(), line);
    }
    if (!out.damage && out.complete) check_small_tables(*conn, out);
  }
  return finish();
}

namespace {

// What a file is: which file, its size and its times; none when it is missing or cannot be read,
// and, for a log, when it is empty (the check's own reading makes an empty log where none was).
struct FileSeen {
  std::optional<platform::FileVersion> version;
  bool operator==(const FileSeen&) const = default;
};

FileSeen seen(const fs::path& file, bool log) {
  auto fd = platform::open_file(
      file, {.access = platform::Access::Read, .creation = platform::Creation::OpenExisting});
  if (!fd) return {};
  auto version = platform::file_version(*fd);
  if (!version || (log && version->size == 0)) return {};
  return FileSeen{*version};
}

bool salvage_pending(const fs::path& file) {
  auto entries = platform::list_directory_beneath(file.parent_path(), kDamagedFolder);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(),
                     [](const auto& entry) { return entry.name.ends_with(kSalvageMarkSuffix); });
}

}  // namespace

struct CheckAhead::Seen {
  FileSeen file, wal, journal;
  bool operator==(const Seen&) const = default;
  static Seen of(const fs::path& file) {
    return Seen{seen(file, false), seen(file.string() + "-wal", true),
                seen(file.string() + "-journal", true)};
  }
};

std::unique_ptr<CheckAhead> CheckAhead::begin(const fs::path& file,
                                              const DatabaseCheckSettings& settings) {
  if (salvage_pending(file)) return nullptr;
  return std::unique_ptr<CheckAhead>(new CheckAhead(file, settings));
}

CheckAhead::CheckAhead(fs::path file, const DatabaseCheckSettings& settings)
    : file_(std::move(file)), before_(std::make_unique<Seen>(Seen::of(file_))) {
  thread_ = std::jthread([this, settings] { found_ = check_database_file(file_, settings); });
}

CheckAhead::~CheckAhead() { wait(); }

void CheckAhead::wait() {
  if (thread_.joinable()) thread_.join();
}

std::optional<DatabaseCheck> CheckAhead::take(const fs::path& file) {
  wait();
  // The check's own connection leaves the files as they are: a file that changed since is not
  // the one it read.
  if (file != file_ || !found_ || !(Seen::of(file_) == *before_)) return std::nullopt;
  return std::exchange(found_, std::nullopt);
}

platform::FileResult<fs::path> keep_damaged_file_aside(const fs::path& file) {
  const fs::path folder = file.parent_path();
  if (auto r = platform::create_directories_beneath(folder, kDamagedFolder, 0700); !r) {
    return std::unexpected(r.error());
  }
  const std::string stamp = damage_stamp();
  const std::string stem = file.stem().string();
  const std::string ext = file.extension().string();
  fs::path relative;
  for (int n = 1;; ++n) {
    std::string name =
        fmt::format("{}-{}{}{}", stem, stamp, n > 1 ? fmt::format("-{}", n) : "", ext);
    relative = fs::path(kDamagedFolder) / name;
    bool taken = entry_exists(folder / relative);
    for (auto suffix : kCompanions) {
      taken = taken || entry_exists(folder / (relative.string() + std::string(suffix)));
    }
    if (!taken) break;
  }
  const fs::path mark = folder / (relative.string() + std::string(kSalvageMarkSuffix));
  // Set aside without its mark, the file would never be carried: it stays where it is instead.
  if (auto r = platform::write_file_atomic(mark, "", 0600); !r) {
    log::warn(kDamageTarget, "The salvage of {} could not be marked: {}", file.string(),
              r.error().message());
    return std::unexpected(r.error());
  }
  // The file's companions go first and the file last: a file kept without its log would be read
  // without the rows the log holds, and the log left behind would be applied to the new database
  // made in its place. A move cut short is finished by the next start (finish_keeping_aside).
  std::vector<std::string_view> moved;
  auto undo = [&](std::error_code why) {
    for (auto suffix : moved) {
      if (auto r = platform::rename_beneath(folder / (relative.string() + std::string(suffix)),
                                            folder, file.filename().string() + std::string(suffix));
          !r) {
        log::warn(kDamageTarget, "{}{} could not be put back beside its database: {}",
                  file.string(), suffix, r.error().message());
        return std::unexpected(why);  // the mark stays: the next start finishes the move
      }
    }
    std::error_code ec;
    fs::remove(mark, ec);
    return std::unexpected(why);
  };
  for (auto suffix : kCompanions) {
    const fs::path companion = file.string() + std::string(suffix);
    if (!entry_exists(companion)) continue;
    if (auto r =
            platform::rename_beneath(companion, folder, relative.string() + std::string(suffix));
        !r) {
      log::warn(kDamageTarget, "{} could not be kept aside with its database: {}",
                companion.string(), r.error().message());
      return undo(r.error());
    }
    moved.push_back(suffix);
  }
  if (auto r = platform::rename_beneath(file, folder, relative); !r) return undo(r.error());
  return folder / relative;
}

namespace {

// Moves `file`'s companion `suffix` beside `kept`, unless there is none; one already there is
// never replaced. A stray one that is empty (a connection still open on the database may make it
// anew) holds nothing and goes.
platform::FileResult<void> move_companion(const fs::path& file, const fs::path& kept,
                                          std::string_view suffix) {
  const fs::path stray = file.string() + std::string(suffix);
  if (!entry_exists(stray)) return {};
  const std::string name = kept.filename().string() + std::string(suffix);
  if (entry_exists(kept.parent_path() / name)) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(stray, ec)) && fs::file_size(stray, ec) == 0 &&
        !ec) {
      return platform::remove_from_folder(file.parent_path(), stray.filename().string());
    }
    log::error(kDamageTarget, "{} lies beside {}, which has a {} of its own", stray.string(),
               kept.string(), suffix);
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  }
  log::warn(kDamageTarget, "{} was left behind by its database: it goes beside {}", stray.string(),
            kept.string());
  return platform::rename_beneath(stray, kept.parent_path().parent_path(),
                                  fs::path(kDamagedFolder) / name);
}

}  // namespace

platform::FileResult<std::optional<fs::path>> finish_keeping_aside(const fs::path& file) {
  const fs::path folder = file.parent_path() / kDamagedFolder;
  auto entries = platform::list_directory_beneath(file.parent_path(), kDamagedFolder);
  if (!entries) return std::optional<fs::path>();
  // A move cut after the companions and before the file: the file follows them.
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    if (!name.ends_with(kSalvageMarkSuffix)) continue;
    const fs::path kept = folder / name.substr(0, name.size() - kSalvageMarkSuffix.size());
    std::error_code ec;
    if (fs::is_regular_file(kept, ec) || !fs::is_regular_file(file, ec)) continue;
    const bool followed =
        std::any_of(std::begin(kCompanions), std::end(kCompanions),
                    [&](auto suffix) { return entry_exists(kept.string() + std::string(suffix)); });
    if (!followed) continue;
    log::warn(kDamageTarget, "Setting {} aside as {} was cut short: it is finished", file.string(),
              kept.string());
    for (auto suffix : kCompanions) {
      if (auto r = move_companion(file, kept, suffix); !r) return std::unexpected(r.error());
    }
    if (auto r = platform::rename_beneath(file, file.parent_path(),
                                          fs::path(kDamagedFolder) / kept.filename());
        !r) {
      return std::unexpected(r.error());
    }
  }
  std::optional<fs::path> kept = kept_file_to_salvage(file);
  std::error_code ec;
  // An empty file there holds no database that the companions could belong to.
  if (kept && (fs::file_size(file, ec) == 0 || ec)) {
    // A companion that did not follow its file (a move cut between the two, or a rename that
    // failed) belongs to the kept copy, not to the database to be made here.
    for (auto suffix : kCompanions) {
      if (auto r = move_companion(file, *kept, suffix); !r) return std::unexpected(r.error());
    }
  }
  return kept;
}

std::optional<fs::path> kept_file_to_salvage(const fs::path& file) {
  const fs::path folder = file.parent_path() / kDamagedFolder;
  auto entries = platform::list_directory_beneath(file.parent_path(), kDamagedFolder);
  if (!entries) return std::nullopt;
  std::optional<fs::path> newest;
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    if (!name.ends_with(kSalvageMarkSuffix)) continue;
    const fs::path kept = folder / name.substr(0, name.size() - kSalvageMarkSuffix.size());
    std::error_code ec;
    if (!fs::is_regular_file(kept, ec)) {
      forget_salvage(kept);
      continue;
    }
    // The time in the name orders them.
    if (!newest || kept.filename().string() > newest->filename().string()) newest = kept;
  }
  return newest;
}

void forget_salvage(const fs::path& kept) {
  if (auto r = platform::remove_from_folder(
          kept.parent_path(), kept.filename().string() + std::string(kSalvageMarkSuffix));
      !r) {
    log::warn(kDamageTarget, "The salvage mark of {} could not be removed: {}", kept.string(),
              r.error().message());
  }
}

namespace {

// 200055 as "200,055".
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", grouped(n), n == 1 ? one : many);
}

}  // namespace

std::string salvaged_at_start_text(const fs::path& file, const fs::path& kept,
                                   const SalvageReport& report) {
  std::vector<std::string> parts = {
      counted(report.carried("research_sessions"), "session", "sessions"),
      counted(report.carried("research_steps"), "step", "steps"),
      counted(report.carried("research_projects"), "project", "projects"),
      counted(report.carried("project_artifacts"), "artifact", "artifacts"),
  };
  if (report.carried("settings") > 0) parts.emplace_back("the settings");
  std::string list;
  for (size_t i = 0; i < parts.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  // What came back otherwise than as it was.
  std::string notes;
  auto note = [&](std::string text) { notes += "; " + text; };
  int64_t other_placeholders = 0, cleared = 0;
  for (const auto& t : report.tables) {
    if (t.table != "research_projects" && t.table != "research_sessions") {
      other_placeholders += t.placeholders;
    }
    cleared += t.cleared;
  }
  const auto listed_as = [&](int64_t n, std::string_view one, std::string_view many,
                             std::string_view name) {
    note(fmt::format("{} whose own {} could not be read {} listed as \"{}\"", counted(n, one, many),
                     n == 1 ? "row" : "rows", n == 1 ? "is" : "are", name));
  };
  if (int64_t n = report.placeholders("research_projects"); n > 0) {
    listed_as(n, "project", "projects", kRecoveredProjectName);
  }
  if (int64_t n = report.placeholders("research_sessions"); n > 0) {
    listed_as(n, "session", "sessions", kRecoveredSessionName);
  }
  int64_t rehomed = 0;
  for (const auto& t : report.tables) rehomed += t.rehomed;
  if (rehomed > 0) {
    note(fmt::format("{} whose project no record names {} in a new project listed as \"{}\"",
                     counted(rehomed, "such row", "such rows"), rehomed == 1 ? "is" : "are",
                     kRecoveredProjectName));
  }
  if (other_placeholders > 0) {
    note(fmt::format("{} that could not be read stand in as placeholders",
                     counted(other_placeholders, "other row", "other rows")));
  }
  if (cleared > 0) {
    note(fmt::format("{} to rows that could not be read {} cleared",
                     counted(cleared, "reference", "references"), cleared == 1 ? "was" : "were"));
  }
  if (int64_t n = report.left_out(); n > 0) {
    note(fmt::format("{} that read but could not be carried {} left out", counted(n, "row", "rows"),
                     n == 1 ? "was" : "were"));
  }
  if (int64_t n = report.ambiguous_pages; n > 0) {
    note(fmt::format("{} whose rows fit more than one table {} left out",
                     counted(n, "page", "pages"), n == 1 ? "was" : "were"));
  }
  // What was damaged: the schema, where it had to be rebuilt, and the tables that lost rows.
  const std::string damaged = report.damaged_tables();
  std::vector<std::string> what;
  if (report.schema_rebuilt) {
    what.emplace_back("its schema could not be read and was rebuilt from the pages of its tables");
  }
  if (!damaged.empty()) what.push_back("unreadable pages of " + damaged);
  std::string told;
  for (const auto& w : what) told += (told.empty() ? " (" : "; ") + w;
  if (!told.empty()) told += ")";
  return fmt::format(
      "The database {} was damaged{}, so it was kept aside untouched as {} and what could still "
      "be read of it was carried into a new one: {} ({} in all){}{}.",
      file.string(), told, kept.string(), list, counted(report.carried(), "row", "rows"), notes,
      !damaged.empty() ? "; what stood on the unreadable pages could not be read"
      : report.ambiguous_pages == 0 && report.left_out() == 0 ? ", every row of it"
                                                              : "");
}

std::string damaged_at_start_text(const fs::path& file, const fs::path& kept) {
  return fmt::format(
      "The database {} was damaged, so it was kept aside as {} and a new, empty one was made in "
      "its place; to get its sessions and projects back, quit Vexora Studio, put a repaired or "
      "backed-up copy at {} and remove the files {}-wal and {}-shm beside it, which belong to "
      "the database now in use.",
      file.string(), kept.string(), file.string(), file.string(), file.string());
}

std::string salvage_not_written_text(const fs::path& file, const fs::path& kept,
                                     std::string_view reason) {
  return fmt::format(
      "The database {} was damaged and is kept aside untouched as {}, but what still reads of it "
      "could not be written into a new database because the disk is full or refused the writes "
      "({}); free some space on the disk and start Vexora Studio again, and that start carries "
      "it into a new database.",
      file.string(), kept.string(), reason);
}

std::string salvage_not_read_text(const fs::path& file, const fs::path& kept,
                                  std::string_view reason) {
  return fmt::format(
      "The database {} was damaged and is kept aside untouched as {}, but it could not be read "
      "just now ({}); nothing of it was dropped, and the next start of Vexora Studio tries again "
      "to carry what still reads of it into a new database.",
      file.string(), kept.string(), reason);
}

std::string damaged_while_running_text(const fs::path& file, const fs::path& kept) {
  return fmt::format(
      "The database {} is damaged and was kept aside untouched as {}; restart Vexora Studio to "
      "carry what can still be read of it into a new database.",
      file.string(), kept.string());
}

std::string damaged_not_kept_text(const fs::path& file, std::string_view reason) {
  return fmt::format(
      "The database {} is damaged and could not be kept aside ({}); quit Vexora Studio, move the "
      "file somewhere else and start it again.",
      file.string(), reason);
}

std::string missing_beside_projects_text(const fs::path& file, bool empty, size_t projects) {
  const std::string held = counted(static_cast<int64_t>(projects), "project", "projects");
  if (empty) {
    return fmt::format(
        "The database {} was empty although the data folder holds {}, so their sessions are "
        "lost; a new database was made and the projects are listed again as \"Recovered "
        "project\".",
        file.string(), held);
  }
  return fmt::format(
      "The database {} was missing although the data folder holds {}, so their sessions are "
      "lost; a new database was made without them, and their folders stay in {}.",
      file.string(), held, (file.parent_path().parent_path() / "projects").string());
}

std::string being_repaired_text(const fs::path& file, const fs::path& kept) {
  return fmt::format(
      "The database {} is damaged and was kept aside untouched as {}; what can still be read of "
      "it is being carried into a new database, and Vexora Studio goes on with it once it is in "
      "place.",
      file.string(), kept.string());
}

std::shared_ptr<DamageWatch> DamageWatch::for_file(const std::string& uri) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<DamageWatch>> watches;  // guarded by mu
  std::lock_guard lock(mu);
  std::erase_if(watches, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<DamageWatch>& slot = watches[uri];
  std::shared_ptr<DamageWatch> watch = slot.lock();
  if (!watch) {
    watch = std::make_shared<DamageWatch>();
    watch->self_ = watch;
    slot = watch;
  }
  return watch;
}

DamageWatch::~DamageWatch() {
  std::thread repairer;
  {
    std::lock_guard lock(mu_);
    repairer = std::move(repairer_);
  }
  if (repairer.joinable()) repairer.join();
}

void DamageWatch::set_repair(Repair repair, Notice notice) {
  std::lock_guard lock(mu_);
  repair_ = std::move(repair);
  notice_ = std::move(notice);
}

std::shared_ptr<DamageWatch::ConnectionWatch> DamageWatch::watch_connection() {
  std::lock_guard lock(mu_);
  return std::make_shared<ConnectionWatch>(self_.lock(), generation_);
}

std::string DamageWatch::ConnectionWatch::corruption_met(const std::string& file,
                                                         const SqlError& error) {
  return watch_->met(generation_, file, error);
}

bool DamageWatch::ConnectionWatch::refuses_commits() const {
  std::lock_guard lock(watch_->mu_);
  return watch_->sentence_.has_value() || watch_->generation_ != generation_;
}

std::string DamageWatch::met(uint64_t generation, const std::string& file, const SqlError& error) {
  std::string told;
  Notice notice;
  {
    std::lock_guard lock(mu_);
    // The file this connection holds was set aside already (and maybe repaired since): the
    // database now at its place is not the one it met damaged.
    if (generation != generation_) return last_sentence_;
    if (sentence_) return *sentence_;
    log::error(kDamageTarget, "A statement on {} found it damaged: {}", file, error.message);
    // A commit of another connection meanwhile waits for mu_, and is refused once it is free.
    auto kept = keep_damaged_file_aside(file);
    if (!kept) {
      sentence_ = damaged_not_kept_text(file, kept.error().message());
    } else if (repair_) {
      sentence_ = being_repaired_text(file, *kept);
      repairing_ = true;
      if (repairer_.joinable()) repairer_.join();  // a repair of an earlier generation, ended
      // The repair holds no holder of the watch (it opens no pool), so the last one is let go
      // elsewhere, and its destructor waits for the repair to end.
      repairer_ = std::thread([this, file] { repair(file); });
    } else {
      sentence_ = damaged_while_running_text(file, *kept);
    }
    log::error(kDamageTarget, "{}", *sentence_);
    last_sentence_ = *sentence_;
    told = *sentence_;
    notice = notice_;
  }
  if (notice) notice(told);
  return told;
}

void DamageWatch::repair(std::filesystem::path file) {
  Repair repair;
  {
    std::lock_guard lock(mu_);
    repair = repair_;
  }
  std::expected<std::string, std::string> done = std::unexpected(std::string());
  try {
    done = repair(file);
  } catch (const std::exception& e) {
    done = std::unexpected(
        damaged_not_kept_text(file, fmt::format("its repair failed: {}", e.what())));
  }
  Notice notice;
  std::string told;
  {
    std::lock_guard lock(mu_);
    repairing_ = false;
    if (done) {
      sentence_.reset();
      ++generation_;
      last_sentence_ = *done;
    } else {
      sentence_ = done.error();
      last_sentence_ = done.error();
    }
    told = last_sentence_;
    notice = notice_;
  }
  cv_.notify_all();
  if (notice) notice(told);
}

std::optional<std::string> DamageWatch::damage() const {
  std::lock_guard lock(mu_);
  return sentence_;
}

uint64_t DamageWatch::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool DamageWatch::wait_for_repair() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !repairing_; });
  return !sentence_;
}

}  // namespace kestrin::db::recovery
