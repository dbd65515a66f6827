// Thin RAII layer over the SQLite C API: connections, prepared statements with typed bound
// values, rows read by column name, and IMMEDIATE write transactions. Every connection opened
// here enforces foreign keys before any other statement runs. Errors carry SQLite's own message;
// one that the storage beneath the file caused (a full disk, a read-only file system, a failed
// read or write) also names the system's reason and the folder of the file, and one that meets a
// damaged file is told to the connection's corruption listener first.
//
// Ways to run SQL: query modules build a Query and run it with db::execute(conn, query)
// (db/query.hpp). The raw forms are for schema work (migrations, compatibility passes):
// Connection::exec for a script of statements, db::execute_raw_sql(conn, sql) for one statement
// (db/raw_rows.hpp). Connection::execute is the primitive under db::execute.
//
// Thread-safety: a Connection and its Statements are one thread's at a time (connections are
// opened without SQLite's own mutex); different connections may be used from different threads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrin::db {

// An error of the SQL layer: SQLite's result code and its message.
struct SqlError {
  int code = SQLITE_ERROR;
  std::string message;
  std::string display() const { return message; }
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

// SQLite found the file damaged: a page that does not read as a page, a header that is not a
// database's.
bool is_corruption(const SqlError& e);
// A value of a row read did not decode as its column's kind (a time that is no time, a text where
// a number stands): the row's bytes were read whole, so SQLite found nothing damaged.
bool is_decoding_error(const SqlError& e);
// The storage beneath the file failed rather than the statement: the disk or its quota is full, the
// file or its file system is read-only, a read or write failed, the file cannot be opened.
bool is_storage_fault(const SqlError& e);

// Told when a statement on a connection meets a damaged file. Called on the thread that ran the
// statement, from any connection that has the listener; answers the message the error carries
// from then on. Must be safe from any thread.
class CorruptionListener {
 public:
  virtual ~CorruptionListener() = default;
  // `file`: the database file as SQLite names it; `error`: SQLite's own error.
  virtual std::string corruption_met(const std::string& file, const SqlError& error) = 0;
};

using Null = std::monostate;
using Value = std::variant<Null, int64_t, double, std::string, std::vector<uint8_t>>;

// A "file:" URI for a filesystem path; '%', '?' and '#' are percent-encoded so that they cannot
// end the path or start a query inside the URI.
std::string file_uri(std::string_view path);

class Statement;

class Connection {
 public:
  // Opens read-write, creating the file, with URI names allowed; switches foreign keys on.
  static SqlResult<Connection> open(const std::string& uri);

  Connection() = default;
  Connection(Connection&& o) noexcept : db_(o.db_), listener_(std::move(o.listener_)) {
    o.db_ = nullptr;
  }
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();

  sqlite3* raw() const { return db_; }
  bool is_open() const { return db_ != nullptr; }

  // Runs one or more statements without bound values (schema scripts, pragmas).
  SqlResult<void> exec(std::string_view sql);
  SqlResult<Statement> prepare(std::string_view sql);
  // Prepares, binds `params` in order, runs to completion; returns the change count. Query
  // modules use db::execute with a Query instead.
  SqlResult<int64_t> execute(std::string_view sql, const std::vector<Value>& params = {});

  int64_t changes() const;
  int64_t last_insert_rowid() const;

  // Every later error of this connection (and of its statements) that meets a damaged file goes
  // to `listener` first; none: they are returned as they are. Set it before the first prepare:
  // a statement keeps the listener its connection had.
  void set_corruption_listener(std::shared_ptr<CorruptionListener> listener);
  // Closing leaves the write-ahead log as it is instead of copying it into the database file, so
  // that a damaged file set aside stays as it was found.
  void leave_files_as_they_are_on_close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::shared_ptr<CorruptionListener> listener_;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : st_(o.st_), db_(o.db_), listener_(o.listener_) {
    o.st_ = nullptr;
  }
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // Binds values to the question marks in order, starting at the first.
  SqlResult<void> bind_all(const std::vector<Value>& params);
  SqlResult<void> bind(int index, const Value& v);  // 1-based

  // Advances to the next row; true when a row is available, false when done.
  SqlResult<bool> step();
  SqlResult<void> reset();

  int column_count() const;
  std::string column_name(int i) const;
  // Index of a column by name, or the query builder's error when it is absent.
  SqlResult<int> column_index(std::string_view name) const;
  bool is_null(int i) const;
  int64_t get_int64(int i) const;
  double get_double(int i) const;
  std::string get_text(int i) const;
  std::vector<uint8_t> get_blob(int i) const;
  Value get_value(int i) const;

  // Column reads by name: fail with "Column `name` was not present in query" when absent, and
  // with a decode error when the stored kind does not fit.
  SqlResult<int64_t> int64_col(std::string_view name) const;
  SqlResult<std::optional<int64_t>> opt_int64_col(std::string_view name) const;
  SqlResult<std::string> text_col(std::string_view name) const;
  SqlResult<std::optional<std::string>> opt_text_col(std::string_view name) const;
  // The text in the statement's own memory: valid until the statement steps, resets or ends.
  SqlResult<std::string_view> text_view_col(std::string_view name) const;
  SqlResult<double> double_col(std::string_view name) const;
  SqlResult<std::optional<double>> opt_double_col(std::string_view name) const;
  SqlResult<bool> bool_col(std::string_view name) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* st, sqlite3* db, CorruptionListener* listener)
      : st_(st), db_(db), listener_(listener) {}
  SqlError error(int rc) const;
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  // The connection's; it outlives its statements.
  CorruptionListener* listener_ = nullptr;
};

// BEGIN IMMEDIATE through begin(), or a savepoint when the connection is already inside a
// transaction, so that a body that needs all-or-nothing can run alone or inside its caller's
// transaction. Rolls back (to the savepoint) on destruction unless committed; committing a
// savepoint releases it into the outer transaction.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& conn);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_), done_(o.done_), savepoint_(o.savepoint_) {
    o.done_ = true;
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  SqlResult<void> commit();
  SqlResult<void> rollback();
  Connection& connection() { return *conn_; }
  bool is_savepoint() const { return savepoint_; }

 private:
  Transaction(Connection* c, bool savepoint) : conn_(c), savepoint_(savepoint) {}
  Connection* conn_;
  bool done_ = false;
  bool savepoint_ = false;
};

// True while the connection is inside a transaction.
bool in_transaction(const Connection& conn);

// Sets `synchronous = NORMAL` on the connection. The setting belongs to the connection, not the
// file, so the pool and the migration opener set it on every connection they open (after the
// busy time-out: setting it reads the schema). With our files in WAL mode, a commit then returns
// once the log is written, without waiting for a disk flush: a crash of the process loses
// nothing committed, and a power loss can take back only the last commits, never corrupt the
// file.
SqlResult<void> set_normal_synchronous(Connection& conn);

}  // namespace kestrin::db
