// Damaged database files: found by a check before a database is opened for its migrations, or by
// a statement that meets SQLite's corruption error while the program runs. A damaged file is kept
// aside untouched: renamed, with the files SQLite keeps beside it, into the folder "damaged" next
// to it, and never written again; a mark beside it says that what still reads of it is to be
// carried into the new database (db/recovery/salvage.hpp) until that is done, so a start cut short
// or a restart after damage met while running carries it still. What happened is told in one
// sentence that names the file, what came back and where the damaged file is kept.
//
// Thread-safety: the free functions are safe from any thread; so is a DamageWatch.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/recovery/salvage.hpp"
#include "db/sqlite.hpp"
#include "platform/file.hpp"

namespace kestrin::db::recovery {

inline constexpr std::string_view kDamagedFolder = "damaged";
// Added to a kept file's name: the name of the mark that asks for its salvage.
inline constexpr std::string_view kSalvageMarkSuffix = ".to-salvage";

struct DatabaseCheckSettings {
  // The longest the integrity check may read (zero: the header and the schema only). What it
  // has not read by then passes: the statements that read it later find any damage there.
  std::chrono::milliseconds time_limit{500};
};

struct DatabaseCheck {
  std::optional<std::string> damage;  // SQLite's finding, when the file is damaged
  bool complete = true;               // false: the time limit cut the integrity check short
  std::chrono::milliseconds took{0};
};

// Reads the file's header and schema, then runs SQLite's quick integrity check until it ends or
// the time limit stops it, on a connection that writes nothing to the file. A missing or empty
// file is sound. A row that only breaks a column's constraint is logged, not counted as damage.
// Faults that are not damage (a file that cannot be opened or is locked) are left to the caller's
// own opening, which reports them.
DatabaseCheck check_database_file(const std::filesystem::path& file,
                                  const DatabaseCheckSettings& settings = {});

// Renames `file` and its companions (-wal, -shm, -journal) into kDamagedFolder beside it, under
// the file's name with the time (UTC) added, and answers where the file itself went. A companion
// that cannot follow is logged and left. The salvage mark is written before the file moves; a
// file whose mark cannot be written is not moved.
platform::FileResult<std::filesystem::path> keep_damaged_file_aside(
    const std::filesystem::path& file);

// The newest kept copy of `file` whose salvage is still asked for; none when there is none. A mark
// whose kept file is not there (a move cut short before it) is removed.
std::optional<std::filesystem::path> kept_file_to_salvage(const std::filesystem::path& file);
// Removes the salvage mark of `kept`: its salvage is done, or it is not to be made.
void forget_salvage(const std::filesystem::path& kept);

// The sentences that tell the user, for a file found damaged at the start whose readable rows
// were carried into a new database, for one of which nothing could be read (a new, empty database
// takes its place), for one found while the program runs (a restart carries it), for one that
// could not be set aside, and for a database missing or empty while the data folder holds
// projects (an empty one: they are listed again).
std::string salvaged_at_start_text(const std::filesystem::path& file,
                                   const std::filesystem::path& kept, const SalvageReport& report);
std::string damaged_at_start_text(const std::filesystem::path& file,
                                  const std::filesystem::path& kept);
// For a file kept aside whose salvage could not write its new database (a full disk): nothing is
// lost, and the next start with room on the disk carries it.
std::string salvage_not_written_text(const std::filesystem::path& file,
                                     const std::filesystem::path& kept, std::string_view reason);
std::string damaged_while_running_text(const std::filesystem::path& file,
                                       const std::filesystem::path& kept);
std::string damaged_not_kept_text(const std::filesystem::path& file, std::string_view reason);
std::string missing_beside_projects_text(const std::filesystem::path& file, bool empty,
                                         size_t projects);

// A pool's watch over its database file: the first corruption error that one of its connections
// meets sets the file aside and fixes the sentence that this and every later error carries.
// Every pool of one database file shares its watch (for_file), so that damage one of them meets
// closes all of them: a pool left open would go on to make a new, empty file where the damaged
// one was.
class DamageWatch final : public CorruptionListener {
 public:
  // The watch of the database at `uri`, shared with every other holder of it while one lives.
  static std::shared_ptr<DamageWatch> for_file(const std::string& uri);
  std::string corruption_met(const std::string& file, const SqlError& error) override;
  // The sentence, once the file was found damaged.
  std::optional<std::string> damage() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> sentence_;  // guarded by mu_
};

}  // namespace kestrin::db::recovery
