/*
 * Wraps SQLite handles in move-only owners and turns result codes into SqlResult errors.
 * Connection::open gives a connection, prepare gives a Statement, and that is bound, stepped and
 * read by column before it is reset or dropped. Failed SQLite calls on an open connection go
 * through db_error, which reads state SQLite keeps on the handle, so it has to run before the next
 * call on that handle. Transaction issues its SQL through Connection::exec and asks SQLite itself
 * whether it is nested.
 */
#include "db/sqlite.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>

#include "platform/file.hpp"

namespace kestrin::db {
namespace {

// Extended codes keep the general code in their low byte: SQLITE_IOERR_READ is 266, and 266 & 0xff
// is 10, SQLITE_IOERR.
int primary_code(int code) { return code & 0xff; }

// The system's reason for a storage fault: for a failed read, write or open the errno SQLite kept
// with it (it keeps none for other codes, and an earlier one would be stale), for a full disk the
// system's own words for it.
std::string storage_reason(sqlite3* db, int rc) {
  // Zero stands for "no reason known" and comes back as an empty string, which db_error words
  // differently.
  int err = 0;
  switch (primary_code(rc)) {
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      err = db != nullptr ? sqlite3_system_errno(db) : 0;
      break;
    case SQLITE_FULL:
      err = ENOSPC;
      break;
    default:
      break;
  }
  return err != 0 ? platform::errno_text(err) : std::string();
}

// What is read-only when a file that cannot be opened or written is: its folder (where the
// journal files beside it are made) or the file itself; none when both take writes. The errno
// SQLite keeps for such a failure is of its last try (often a read-only open of a journal file
// that is not there), which names neither.
std::string read_only_reason(int rc, const std::filesystem::path& file) {
  if (primary_code(rc) != SQLITE_CANTOPEN && primary_code(rc) != SQLITE_READONLY) return {};
  const std::filesystem::path folder = file.parent_path();
  // A missing path does not count as refused: the file may simply not have been created yet, and
  // that says nothing about write permission.
  auto refused = [](const platform::FileResult<void>& w) {
    return !w && w.error() != std::errc::no_such_file_or_directory;
  };
  // The folder is asked first, so when both refuse, the message names the folder.
  if (auto w = platform::check_writable(folder); refused(w)) {
    return fmt::format("the folder {} is read-only: {}", folder.string(), w.error().message());
  }
  if (auto w = platform::check_writable(file); refused(w)) {
    return fmt::format("the file {} is read-only: {}", file.string(), w.error().message());
  }
  return {};
}

// `message` is SQLite's text for `rc`; a storage fault adds why and where, and a damaged file is
// told to the listener, whose answer the error carries.
SqlError db_error(sqlite3* db, int rc, std::string message, CorruptionListener* listener) {
  // The code is kept whole in the error, extended part included, so callers can still tell the
  // variants of a failure apart.
  SqlError e{rc, std::move(message)};
  const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  // In-memory and temporary databases have no file name, so their storage faults keep SQLite's
  // bare text. The commit hook test below compares the whole code, 531, because its low byte, 19,
  // is shared by every constraint failure.
  if (is_storage_fault(e) && file != nullptr && *file != '\0') {
    if (std::string read_only = read_only_reason(rc, file); !read_only.empty()) {
      e.message = fmt::format("{} ({})", e.message, read_only);
      return e;
    }
    std::string reason = storage_reason(db, rc);
    std::string folder = std::filesystem::path(file).parent_path().string();
    // With message "disk I/O error", reason "R" and file /data/a.db this gives "disk I/O error (R
    // in /data)"; without a reason, "disk I/O error (in /data)".
    e.message = reason.empty() ? fmt::format("{} (in {})", e.message, folder)
                               : fmt::format("{} ({} in {})", e.message, reason, folder);
  } else if ((is_corruption(e) || rc == SQLITE_CONSTRAINT_COMMITHOOK) && listener != nullptr) {
    // A commit hook refuses only the commits into a file found damaged.
    e.message = listener->corruption_met(file != nullptr ? file : "", e);
  }
  return e;
}

// Takes the text from the handle, where the next SQLite call may overwrite it. A failed open can
// leave no handle at all; the generic text for the code is used then.
SqlError db_error(sqlite3* db, int rc, CorruptionListener* listener) {
  return db_error(db, rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), listener);
}

}  // namespace

bool is_decoding_error(const SqlError& e) { return e.code == SQLITE_MISMATCH; }

// Compares low bytes, so variants count too: SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11,
// SQLITE_CORRUPT.
bool is_corruption(const SqlError& e) {
  return primary_code(e.code) == SQLITE_CORRUPT || primary_code(e.code) == SQLITE_NOTADB;
}

// db_error adds a place only to codes accepted here. SQLITE_READONLY has no case in
// storage_reason, so its cause can come only from read_only_reason.
bool is_storage_fault(const SqlError& e) {
  switch (primary_code(e.code)) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

// Works in one pass over the input, so the '%' of an escape it has just written is not escaped
// again: "/a#b?5%" becomes "file:/a%23b%3F5%25". The result needs SQLITE_OPEN_URI, which
// Connection::open sets.
std::string file_uri(std::string_view path) {
  std::string out = "file:";
  for (char c : path) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '?':
        out += "%3F";
        break;
      case '#':
        out += "%23";
        break;
      default:
        out += c;
    }
  }
  return out;
}

SqlResult<Connection> Connection::open(const std::string& uri) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      uri.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message lives in it, so the
    // error is built first and the handle closed after.
    SqlError e = db_error(db, rc, nullptr);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  // Without this, a commit refused by a hook would arrive as plain 19 and db_error could not tell
  // it from other constraint failures.
  sqlite3_extended_result_codes(db, 1);
  Connection conn(db);
  // Debian's library leaves enforcement off; it must be on before anything else runs.
  if (auto r = conn.exec("PRAGMA foreign_keys = ON;"); !r) return std::unexpected(r.error());
  return conn;
}

// Closes the handle held so far before taking the other; the self check keeps a connection from
// closing its own. Statements hold the sqlite3 handle and survive a move, but a Transaction points
// at the Connection object, which must stay in place while one is open.
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
    listener_ = std::move(o.listener_);
  }
  return *this;
}

// This shared_ptr keeps the listener alive for the raw pointers in the connection's statements, so
// it must stay set as long as they live.
void Connection::set_corruption_listener(std::shared_ptr<CorruptionListener> listener) {
  listener_ = std::move(listener);
}

// Has to be called before the destructor or a move assignment closes the handle; on a connection
// that is not open it does nothing.
void Connection::leave_files_as_they_are_on_close() {
  if (db_ != nullptr) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// sqlite3_close_v2 accepts unfinalized statements: the handle is then freed when the last of them
// is finalized.
Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Must run outside a transaction: SQLite refuses to change this setting inside one.
SqlResult<void> set_normal_synchronous(Connection& conn) {
  return conn.exec("PRAGMA synchronous = NORMAL;");
}

// Stops at the first failing statement; those before it keep their effect unless the script runs
// in a transaction. Rows are dropped, as no callback is given.
SqlResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec reads up to a terminating zero, which a string_view does not promise, hence the
  // copy.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message is copied out before sqlite3_free releases it; freeing null does nothing.
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return std::unexpected(db_error(db_, rc, std::move(text), listener_.get()));
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The length is passed, so the text needs no terminating zero. Only the first statement is
  // compiled, since no tail pointer is asked for.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc, listener_.get()));
  // Blank or comment-only text compiles to SQLITE_OK with no statement, so it is turned into an
  // error here.
  if (st == nullptr) return std::unexpected(SqlError{SQLITE_MISUSE, "empty SQL statement"});
  return Statement(st, db_, listener_.get());
}

SqlResult<int64_t> Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  // Rows are stepped over and dropped; a statement that returns rows is not finished until the
  // step that reports no more.
  while (true) {
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  // SQLite updates this count only for INSERT, UPDATE and DELETE: a CREATE TABLE run after a
  // delete of 3 rows still answers 3.
  return changes();
}

// Counts direct changes only; rows touched by triggers or foreign key actions are left out.
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Finalizes the statement held so far, then takes the other's and nulls its pointer, so that each
// statement is finalized once.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    st_ = o.st_;
    db_ = o.db_;
    listener_ = o.listener_;
    o.st_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

SqlError Statement::error(int rc) const { return db_error(db_, rc, listener_); }

// SQLite counts parameters from 1, so params[0] goes to index 1. Surplus values fail with
// SQLITE_RANGE; question marks left without a value read as NULL.
SqlResult<void> Statement::bind_all(const std::vector<Value>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    if (auto r = bind(static_cast<int>(i) + 1, params[i]); !r) return r;
  }
  return {};
}

// A statement that has been stepped must be reset before this, or SQLite answers SQLITE_MISUSE.
SqlResult<void> Statement::bind(int index, const Value& v) {
  int rc = std::visit(
      [&](const auto& x) -> int {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          return sqlite3_bind_null(st_, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(st_, index, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(st_, index, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value may be gone by the time the
          // statement steps.
          return sqlite3_bind_text64(st_, index, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          // The blob case is also the catch-all: a new alternative in Value would land here and
          // need data() and size().
          return sqlite3_bind_blob64(st_, index, x.data(), x.size(), SQLITE_TRANSIENT);
        }
      },
      v);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

// sqlite3_reset repeats the error of a failed last step, so after such a step this fails too and
// the bindings stay. On success they are cleared, and no value leaks into the next run.
SqlResult<void> Statement::reset() {
  int rc = sqlite3_reset(st_);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  sqlite3_clear_bindings(st_);
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(st_); }

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n != nullptr ? n : "";
}

SqlResult<int> Statement::column_index(std::string_view name) const {
  // Every column read by name looks its index up: compared in SQLite's own memory, without a
  // copy of each name on the way.
  int n = column_count();
  // The comparison is exact, case included, and the first match wins: of two result columns named
  // `created_at`, the second cannot be reached by name.
  for (int i = 0; i < n; ++i) {
    const char* column = sqlite3_column_name(st_, i);
    if (column != nullptr && std::string_view(column) == name) return i;
  }
  return std::unexpected(
      SqlError{SQLITE_RANGE, fmt::format("Column `{}` was not present in query", name)});
}

bool Statement::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
// The plain getters let SQLite convert: NULL reads as 0 and the text "12abc" as 12. The readers by
// name check the stored type first.
int64_t Statement::get_int64(int i) const { return sqlite3_column_int64(st_, i); }
double Statement::get_double(int i) const { return sqlite3_column_double(st_, i); }

std::string Statement::get_text(int i) const {
  // The text is fetched before its length, because fetching may convert the value and change its
  // byte count. Using the length keeps embedded zero bytes.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  return p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::vector<uint8_t> Statement::get_blob(int i) const {
  // SQLite gives a null pointer for an empty blob as well as for NULL; both become an empty
  // vector, so use is_null to tell them apart.
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  return p != nullptr ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// Picks the getter by the stored type, so nothing is converted on the way.
Value Statement::get_value(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER:
      return get_int64(i);
    case SQLITE_FLOAT:
      return get_double(i);
    case SQLITE_TEXT:
      return get_text(i);
    case SQLITE_BLOB:
      return get_blob(i);
    default:
      return Null{};
  }
}

namespace {

SqlError decode_error(std::string_view name, std::string_view want, int type) {
  // Indexed by SQLite's type codes, INTEGER 1 to NULL 5; slot 0 is a filler. A text in `id` read
  // as a number ends in "expected INTEGER, found TEXT".
  static constexpr const char* kinds[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  return SqlError{SQLITE_MISMATCH,
                  fmt::format("error occurred while decoding column \"{}\": expected {}, found {}",
                              name, want, type >= 1 && type <= 5 ? kinds[type] : "?")};
}

}  // namespace

// Strict: NULL, a REAL such as 3.0 and a numeric text all fail instead of being converted.
SqlResult<int64_t> Statement::int64_col(std::string_view name) const {
  auto i = column_index(name);
  if (!i) return std::unexpected(i.error());
  int t = sqlite3_column_type(st_, *i);
  if (t != SQLITE_INTEGER) return std::unexpected(decode_error(name, "INTEGER", t));
  return get_int64(*i);
}

SqlResult<std::optional<int64_t>> Statement::opt_int64_col(std::string_view name) const {
  auto i = column_index(name);
  if (!i) return std::unexpected(i.error());
  int t = sqlite3_column_type(st_, *i);
  // NULL is a success holding an empty optional; an absent column has already failed above.
  if (t == SQLITE_NULL) return std::optional<int64_t>();
  if (t != SQLITE_INTEGER) return std::unexpected(decode_error(name, "INTEGER", t));
  return std::optional<int64_t>(get_int64(*i));
}

SqlResult<std::string> Statement::text_col(std::string_view name) const {
  auto i = column_index(name);
  if (!i) return std::unexpected(i.error());
  int t = sqlite3_column_type(st_, *i);
  if (t != SQLITE_TEXT) return std::unexpected(decode_error(name, "TEXT", t));
  return get_text(*i);
}

SqlResult<std::string_view> Statement::text_view_col(std::string_view name) const {
  auto i = column_index(name);
  if (!i) return std::unexpected(i.error());
  int t = sqlite3_column_type(st_, *i);
  // Only stored text passes, so the call below has no number to convert.
  if (t != SQLITE_TEXT) return std::unexpected(decode_error(name, "TEXT", t));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, *i));
  const int n = sqlite3_column_bytes(st_, *i);
  return p != nullptr ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

SqlResult<std::optional<std::string>> Statement::opt_text_col(std::string_view name) const {
  auto i = column_index(name);
  if (!i) return std::unexpected(i.error());
  int t = sqlite3_column_type(st_, *i);
  if (t == SQLITE_NULL) return std::optional<std::string>();
  if (t != SQLITE_TEXT) return std::unexpected(decode_error(name, "TEXT", t));
  return std::optional<std::string>(get_text(*i));
}

SqlResult<double> Statement::double_col(std::string_view name) const {
  auto i = column_index(name);
  if (!i) return std::unexpected(i.error());
  int t = sqlite3_column_type(st_, *i);
  // An INTEGER is accepted as well, since SQLite may store a whole number that way: 3 reads as
  // 3.0. Beyond 2^53 the result may be rounded.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) {
    return std::unexpected(decode_error(name, "REAL", t));
  }
  return get_double(*i);
}

SqlResult<std::optional<double>> Statement::opt_double_col(std::string_view name) const {
  auto i = column_index(name);
  if (!i) return std::unexpected(i.error());
  int t = sqlite3_column_type(st_, *i);
  if (t == SQLITE_NULL) return std::optional<double>();
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) {
    return std::unexpected(decode_error(name, "REAL", t));
  }
  return std::optional<double>(get_double(*i));
}

// Any nonzero integer is true, so 2 is too; NULL is a decode error, not false.
SqlResult<bool> Statement::bool_col(std::string_view name) const {
  auto v = int64_col(name);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

namespace {
// One name serves every depth: RELEASE and ROLLBACK TO act on the innermost savepoint of a name.
constexpr std::string_view kSavepoint = "kestrin_nested";
}  // namespace

// SQLite is asked instead of a flag kept here, because some failures, a full disk among them, can
// make it roll the transaction back by itself.
bool in_transaction(const Connection& conn) {
  return conn.raw() != nullptr && sqlite3_get_autocommit(conn.raw()) == 0;
}

// The outermost call takes the write lock at once; calls inside it only set savepoints. As these
// share one name, they must be ended innermost first.
SqlResult<Transaction> Transaction::begin(Connection& conn) {
  if (in_transaction(conn)) {
    if (auto r = conn.exec(fmt::format("SAVEPOINT {};", kSavepoint)); !r) {
      return std::unexpected(r.error());
    }
    return Transaction(&conn, true);
  }
  // IMMEDIATE: a deferred read-to-write upgrade fails at once with SQLITE_BUSY whatever the
  // busy time-out says, and our pools share one WAL file.
  if (auto r = conn.exec("BEGIN IMMEDIATE;"); !r) return std::unexpected(r.error());
  return Transaction(&conn, false);
}

Transaction::~Transaction() {
  // An object that was moved from has done_ set, so only the one that took over rolls back.
  if (!done_) (void)rollback();
}

SqlResult<void> Transaction::commit() {
  // Set before the SQL runs: a failed commit is undone right here, and the destructor must not
  // roll back again.
  done_ = true;
  if (savepoint_) {
    auto r = conn_->exec(fmt::format("RELEASE {};", kSavepoint));
    if (!r) (void)rollback();
    return r;
  }
  auto r = conn_->exec("COMMIT;");
  // A failed COMMIT, for example on SQLITE_BUSY, can leave the transaction open, which would turn
  // the next begin into a savepoint. The caller gets the commit's error, whatever this answers.
  if (!r) (void)conn_->exec("ROLLBACK;");
  return r;
}

SqlResult<void> Transaction::rollback() {
  done_ = true;
  if (savepoint_) {
    // ROLLBACK TO keeps the savepoint open; releasing it afterwards leaves the outer transaction
    // as it was before the savepoint began.
    auto r = conn_->exec(fmt::format("ROLLBACK TO {};", kSavepoint));
    // Runs even when the line before failed; the first error is the one returned.
    auto released = conn_->exec(fmt::format("RELEASE {};", kSavepoint));
    if (!r) return r;
    return released;
  }
  return conn_->exec("ROLLBACK;");
}

}  // namespace kestrin::db
