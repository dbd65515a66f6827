// DbPool: a thread-safe pool of SQLite connections to one database file. Copies of a DbPool share
// one pool; its connections close when the last copy and the last checked-out connection are
// gone. Connections open on demand (nothing is opened up front), each newly opened connection
// passes through the customizer's on-acquire hook before it is handed out, every check-out first
// tests the connection with "SELECT 1", and one maintenance thread per pool closes connections
// that stayed idle too long or outlived their maximum lifetime. Connections in use are never
// closed by maintenance. A pool that watches for damage sets its file aside when a statement on
// one of its connections meets SQLite's corruption error (db/recovery/damage.hpp), and from then
// on refuses every commit of a connection still checked out (with the sentence that says so) and
// closes each connection given back. While the watch's repair carries the file into a new
// database at its place, check-outs wait for it and then go on with the new database; without a
// repair, or when it could not make one, every check-out is refused with the sentence.
//
// Thread-safety: a DbPool (and each of its copies) is safe from any thread; a PooledConnection
// is one thread's at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace kestrin::db {

struct PoolSettings {
  size_t max_size = 3;
  bool test_on_check_out = true;
  std::chrono::milliseconds connection_timeout{30'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds max_lifetime{300'000};
  std::chrono::milliseconds maintenance_interval{30'000};
  // Pause after a failed open before a waiting check-out tries again.
  std::chrono::milliseconds open_retry_delay{100};
  // Whether a corruption error sets the file aside and closes the pool for business.
  bool watch_for_damage = false;

  static PoolSettings global() {
    PoolSettings s;
    s.watch_for_damage = true;
    return s;
  }
  static PoolSettings project() {
    PoolSettings s;
    s.max_size = 1;
    return s;
  }
};

// Hooks run on connections the pool opens and closes.
class ConnectionCustomizer {
 public:
  virtual ~ConnectionCustomizer() = default;
  // Runs on every newly opened connection before it is handed out; an error discards it.
  virtual SqlResult<void> on_acquire(Connection& conn) = 0;
  // Runs when the pool closes a connection.
  virtual void on_release(Connection& conn) { (void)conn; }
  virtual std::string debug() const = 0;
};

// Sets the busy time-out on every pooled connection, so that a writer waits for a lock instead
// of failing at once, and `synchronous = NORMAL` (set_normal_synchronous).
class SqlitePragmas final : public ConnectionCustomizer {
 public:
  SqlResult<void> on_acquire(Connection& conn) override;
  std::string debug() const override { return "SqlitePragmas"; }
};

class DbPool;
namespace detail {
struct PoolImpl;
}

// A connection checked out of a pool; it goes back to the pool when this handle is destroyed.
// It keeps its pool alive, so a pool dropped elsewhere stays usable by its holder.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& o) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return conn_; }
  Connection* operator->() { return &conn_; }
  Connection& get() { return conn_; }

 private:
  friend class DbPool;
  friend struct detail::PoolImpl;
  PooledConnection(std::shared_ptr<detail::PoolImpl> pool, Connection conn,
                   std::chrono::steady_clock::time_point created, uint64_t generation);
  void give_back();

  std::shared_ptr<detail::PoolImpl> pool_;
  Connection conn_;
  std::chrono::steady_clock::time_point created_;
  uint64_t generation_ = 0;
};

struct PoolState {
  size_t connections = 0;  // open connections, in use or idle
  size_t idle = 0;
};

class DbPool {
 public:
  // Builds a pool for the "file:" address `uri`. Opens nothing; fails only on unusable settings
  // (a PoolError).
  static DbResult<DbPool> build(
      std::string uri, PoolSettings settings,
      std::shared_ptr<ConnectionCustomizer> customizer = std::make_shared<SqlitePragmas>());

  // Waits up to the connection time-out for a usable connection. Fails with a PoolError whose
  // message is "timed out waiting for connection", followed by ": " and the last error met while
  // opening a connection when there was one; once the file was found damaged, with a
  // ConnectionError whose message is the sentence of damage(), after its repair if one runs.
  DbResult<PooledConnection> get() const;

  // The sentence that tells the user the pool's file was found damaged and set aside; none while
  // it is not known to be damaged (or the pool does not watch for damage).
  std::optional<std::string> damage() const;
  // Counts the databases that took the place of a damaged file while the program ran; 0 for a
  // pool that does not watch for damage.
  uint64_t generation() const;
  // Returns once no repair of the file runs; true when the file at its place is sound.
  bool wait_for_repair() const;

  PoolState state() const;
  const PoolSettings& settings() const;
  const std::string& uri() const;

 private:
  explicit DbPool(std::shared_ptr<detail::PoolImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::PoolImpl> impl_;
};

}  // namespace kestrin::db
