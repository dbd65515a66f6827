// Damaged database files: found by a check before a database is opened for its migrations, or by
// a statement that meets SQLite's corruption error while the program runs. A damaged file is kept
// aside untouched: renamed, with the files SQLite keeps beside it, into the folder "damaged" next
// to it, and never written again; a mark beside it says that what still reads of it is to be
// carried into the new database (db/recovery/salvage.hpp) until that is done, so a start cut short
// or a restart after damage met while running carries it still. What happened is told in one
// sentence that names the file, what came back and where the damaged file is kept.
//
// Thread-safety: the free functions are safe from any thread; so is a DamageWatch. A CheckAhead
// is used from the thread that began it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
// the time limit stops it, on a connection that writes nothing to the file, and the full check of
// every indexed table of few rows (its rows held up to its indexes). A missing or empty file is
// sound. A row that breaks its table's own constraints (a NULL where the column holds none, a
// value of another type, a CHECK) is damage: SQLite wrote no such row, a page of another table's
// rows stands in the table's tree.
// Faults that are not damage (a file that cannot be opened or is locked) are left to the caller's
// own opening, which reports them.
DatabaseCheck check_database_file(const std::filesystem::path& file,
                                  const DatabaseCheckSettings& settings = {});

// The check of a database file made ahead of the start that acts on it, on a thread of its own,
// while the start does work that leaves the file alone (the registry's read). Begun only where no
// setting aside is pending beside the file; what the check found counts only while the file and
// its log are the very ones it read, unchanged. Waited for before anything else touches the file.
class CheckAhead {
 public:
  // None when a setting aside is pending beside `file`: that file is checked once it is finished.
  static std::unique_ptr<CheckAhead> begin(const std::filesystem::path& file,
                                           const DatabaseCheckSettings& settings = {});
  ~CheckAhead();
  CheckAhead(const CheckAhead&) = delete;
  CheckAhead& operator=(const CheckAhead&) = delete;

  // Waits until the check has ended.
  void wait();
  // What the check found, when `file` and its log are still the ones it read; none otherwise
  // (the caller checks the file again).
  std::optional<DatabaseCheck> take(const std::filesystem::path& file);

 private:
  struct Seen;
  CheckAhead(std::filesystem::path file, const DatabaseCheckSettings& settings);

  std::filesystem::path file_;
  std::unique_ptr<Seen> before_;
  std::optional<DatabaseCheck> found_;
  std::jthread thread_;
};

// Renames `file` and its companions (-wal, -shm, -journal) into kDamagedFolder beside it, under
// the file's name with the time (UTC) added, and answers where the file itself went. The salvage
// mark is written first, then the companions move, then the file: a file whose mark cannot be
// written, or one of whose companions cannot follow, is not moved (the companions moved so far
// go back beside it).
platform::FileResult<std::filesystem::path> keep_damaged_file_aside(
    const std::filesystem::path& file);

// Finishes what a keeping aside cut short left (a kill between the renames, a companion that an
// earlier version left behind), before anything reads the kept copy or makes a database at
// `file`: a file whose companions moved follows them, and the companions that still lie beside
// `file` where no database is (none, or an empty file) move beside the newest kept copy. Answers
// that copy when its salvage is still asked for (as kept_file_to_salvage); an error when a file
// that must move cannot, since SQLite would apply a log left there to the database made there.
platform::FileResult<std::optional<std::filesystem::path>> finish_keeping_aside(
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
// For a file kept aside that could not be read just now for a cause other than what it holds (a
// failing disk's read error, too many open files): nothing was made or dropped, and the next start
// tries again.
std::string salvage_not_read_text(const std::filesystem::path& file,
                                  const std::filesystem::path& kept, std::string_view reason);
// For a file found damaged while the program runs, whose readable rows are being carried into a
// new database at its place.
std::string being_repaired_text(const std::filesystem::path& file,
                                const std::filesystem::path& kept);
std::string damaged_while_running_text(const std::filesystem::path& file,
                                       const std::filesystem::path& kept);
std::string damaged_not_kept_text(const std::filesystem::path& file, std::string_view reason);
std::string missing_beside_projects_text(const std::filesystem::path& file, bool empty,
                                         size_t projects);

// A pool's watch over its database file: the first corruption error that one of its connections
// meets sets the file aside and fixes the sentence that this and every later error carries.
// Every pool of one database file shares its watch (for_file), so that damage one of them meets
// closes all of them: a pool left open would go on to make a new, empty file where the damaged
// one was. With a repair set, what still reads of the file set aside is carried into a new
// database at its place then and there, on a thread of the watch's own, while the pools make
// their check-outs wait; once it is in place the watch counts a new generation, and a connection
// of an earlier one (still open on the file set aside) commits nothing and is never reused.
class DamageWatch final {
 public:
  // Carries the kept copy of `file` into a new database at its place; answers the sentence that
  // tells what came back, or the sentence that says why nothing could be made (the file then stays
  // set aside, for a later start to carry).
  using Repair =
      std::function<std::expected<std::string, std::string>(const std::filesystem::path& file)>;
  // Told every sentence of the watch's for the user, as it comes: the damage met, then what its
  // repair did. Called on the thread that met the damage or on the repair's.
  using Notice = std::function<void(const std::string& sentence)>;

  // What one connection of the watched file tells it.
  class ConnectionWatch final : public CorruptionListener {
   public:
    ConnectionWatch(std::shared_ptr<DamageWatch> watch, uint64_t generation)
        : watch_(std::move(watch)), generation_(generation) {}
    std::string corruption_met(const std::string& file, const SqlError& error) override;
    // Whether a commit would land in a file set aside: this file's, or an earlier generation's.
    bool refuses_commits() const;
    uint64_t generation() const { return generation_; }

   private:
    std::shared_ptr<DamageWatch> watch_;
    uint64_t generation_;
  };

  // The watch of the database at `uri`, shared with every other holder of it while one lives.
  static std::shared_ptr<DamageWatch> for_file(const std::string& uri);
  DamageWatch() = default;
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;
  // Waits for a repair that runs.
  ~DamageWatch();

  void set_repair(Repair repair, Notice notice);
  // The listener of a connection opened now, of the current generation.
  std::shared_ptr<ConnectionWatch> watch_connection();
  // The sentence while the file is set aside (being repaired, or until a restart).
  std::optional<std::string> damage() const;
  // Counts the databases that took the file's place while the program ran.
  uint64_t generation() const;
  // Returns once no repair runs; true when the file at its place is sound (repaired, or never
  // found damaged).
  bool wait_for_repair() const;

 private:
  std::string met(uint64_t generation, const std::string& file, const SqlError& error);
  void repair(std::filesystem::path file);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::weak_ptr<DamageWatch> self_;      // set by for_file
  std::optional<std::string> sentence_;  // guarded by mu_
  std::string last_sentence_;            // guarded by mu_; told to connections of old generations
  uint64_t generation_ = 0;              // guarded by mu_
  bool repairing_ = false;               // guarded by mu_
  Repair repair_;                        // guarded by mu_
  Notice notice_;                        // guarded by mu_
  std::thread repairer_;                 // guarded by mu_; joined by the destructor
};

}  // namespace kestrin::db::recovery
