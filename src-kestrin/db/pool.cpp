#include "db/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "db/recovery/damage.hpp"

namespace kestrin::db {

using Clock = std::chrono::steady_clock;

SqlResult<void> SqlitePragmas::on_acquire(Connection& conn) {
  auto r = conn.exec("PRAGMA busy_timeout = 5000;");
  if (!r) {
    log::error("kestrin::db", "Failed to set SQLite busy_timeout: {}", r.error().display());
    return r;
  }
  if (auto s = set_normal_synchronous(conn); !s) {
    log::error("kestrin::db", "Failed to set SQLite synchronous mode: {}", s.error().display());
    return s;
  }
  return {};
}

namespace detail {

struct IdleConnection {
  Connection conn;
  Clock::time_point created;
  Clock::time_point idle_since;
  uint64_t generation = 0;  // of the file it was opened on (recovery::DamageWatch)
};

struct OpenedConnection {
  Connection conn;
  uint64_t generation = 0;
};

struct PoolImpl {
  std::string uri;
  PoolSettings settings;
  std::shared_ptr<ConnectionCustomizer> customizer;
  // Given to every connection it opens; none unless the settings ask for it.
  std::shared_ptr<recovery::DamageWatch> damage;

  // uri, settings, customizer and damage are fixed at build; the rest below is guarded by mu.
  mutable std::mutex mu;
  std::condition_variable_any cv;
  // The maintenance thread sleeps on a variable of its own, and a freed slot wakes every waiter:
  // a check-out backing off after a failed open also waits on `cv` and would swallow a single
  // notification, leaving the check-out that could use the slot asleep until its time-out.
  std::condition_variable_any maintenance_cv;
  // Most recently returned at the back: reusing warm connections lets the others age out.
  std::deque<IdleConnection> idle;        // guarded by mu
  size_t total = 0;                       // guarded by mu; open connections, idle or in use
  size_t opening = 0;                     // guarded by mu; opens in progress, against max_size
  std::optional<std::string> last_error;  // guarded by mu

  // Declared last: destroyed (stopped and joined) first, while the state above is intact.
  std::jthread maintainer;

  PoolImpl(std::string u, PoolSettings s, std::shared_ptr<ConnectionCustomizer> c)
      : uri(std::move(u)), settings(s), customizer(std::move(c)) {
    if (settings.watch_for_damage) damage = recovery::DamageWatch::for_file(uri);
  }

  std::optional<std::string> damaged() const {
    return damage ? damage->damage() : std::optional<std::string>();
  }
  // Whether a connection of `generation` is open on a file set aside since.
  bool set_aside(uint64_t generation) const {
    return damage && (damage->damage() || damage->generation() != generation);
  }

  ~PoolImpl() {
    if (maintainer.joinable()) {
      maintainer.request_stop();
      maintainer.join();
    }
    for (auto& ic : idle) close(ic.conn, ic.generation);
  }

  void close(Connection& conn, uint64_t generation) {
    // The file set aside stays as it was found: its log is not copied into it, and a new
    // database at its place keeps its own.
    if (set_aside(generation)) conn.leave_files_as_they_are_on_close();
    customizer->on_release(conn);
    conn = Connection();
  }

  std::expected<OpenedConnection, std::string> open_one() {
    auto conn = Connection::open(uri);
    if (!conn) return std::unexpected(conn.error().display());
    uint64_t generation = 0;
    if (damage) {
      auto watch = damage->watch_connection();
      generation = watch->generation();
      // A connection checked out before the damage was met still holds the file set aside:
      // nothing it writes afterwards may land in the kept copy.
      sqlite3_commit_hook(
          conn->raw(),
          [](void* watch) {
            return static_cast<recovery::DamageWatch::ConnectionWatch*>(watch)->refuses_commits()
                       ? 1
                       : 0;
          },
          watch.get());
      conn->set_corruption_listener(std::move(watch));
    }
    if (auto r = customizer->on_acquire(*conn); !r) {
      close(*conn, generation);
      return std::unexpected(r.error().display());
    }
    return OpenedConnection{std::move(*conn), generation};
  }

  // The maintenance pass: closes idle connections past the idle time-out or the lifetime.
  void reap() {
    std::vector<IdleConnection> doomed;
    {
      std::lock_guard lock(mu);
      auto now = Clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        bool expired = now - it->idle_since >= settings.idle_timeout ||
                       now - it->created >= settings.max_lifetime;
        if (expired) {
          doomed.push_back(std::move(*it));
          it = idle.erase(it);
          --total;
        } else {
          ++it;
        }
      }
    }
    for (auto& c : doomed) close(c.conn, c.generation);
    if (!doomed.empty()) cv.notify_all();
  }

  void maintain(std::stop_token st) {
    while (!st.stop_requested()) {
      {
        std::unique_lock lock(mu);
        maintenance_cv.wait_for(lock, st, settings.maintenance_interval, [] { return false; });
      }
      if (st.stop_requested()) break;
      reap();
    }
  }

  void give_back(Connection conn, Clock::time_point created, uint64_t generation) {
    if (set_aside(generation)) {
      close(conn, generation);
      return forget_one();
    }
    {
      std::lock_guard lock(mu);
      idle.push_back(IdleConnection{std::move(conn), created, Clock::now(), generation});
    }
    cv.notify_all();
  }

  // Closes every idle connection of a pool whose file was found damaged.
  void close_idle() {
    std::deque<IdleConnection> doomed;
    {
      std::lock_guard lock(mu);
      doomed.swap(idle);
      total -= doomed.size();
    }
    for (auto& ic : doomed) close(ic.conn, ic.generation);
    if (!doomed.empty()) cv.notify_all();
  }

  void forget_one() {
    {
      std::lock_guard lock(mu);
      --total;
    }
    cv.notify_all();
  }
};

}  // namespace detail

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolImpl> pool, Connection conn,
                                   Clock::time_point created, uint64_t generation)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created), generation_(generation) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    created_ = o.created_;
    generation_ = o.generation_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (pool_ == nullptr) return;
  auto pool = std::move(pool_);
  pool_ = nullptr;
  if (conn_.is_open()) {
    pool->give_back(std::move(conn_), created_, generation_);
  } else {
    pool->forget_one();
  }
}

DbResult<DbPool> DbPool::build(std::string uri, PoolSettings settings,
                               std::shared_ptr<ConnectionCustomizer> customizer) {
  if (settings.max_size == 0) return std::unexpected(DbError::pool("max_size must be positive"));
  if (customizer == nullptr) customizer = std::make_shared<SqlitePragmas>();
  auto impl = std::make_shared<detail::PoolImpl>(std::move(uri), settings, std::move(customizer));
  // The thread sees the pool through a plain pointer: it must never keep the pool alive, and the
  // pool's destructor joins it before anything it uses goes away.
  detail::PoolImpl* raw = impl.get();
  impl->maintainer = std::jthread([raw](std::stop_token st) { raw->maintain(st); });
  return DbPool(std::move(impl));
}

DbResult<PooledConnection> DbPool::get() const {
  auto& p = *impl_;
  const auto deadline = Clock::now() + p.settings.connection_timeout;
  auto retry_delay = p.settings.open_retry_delay;
  auto timed_out = [&p] {
    std::string text = "timed out waiting for connection";
    if (p.last_error) text += ": " + *p.last_error;
    return std::unexpected(DbError::pool(std::move(text)));
  };
  std::unique_lock lock(p.mu);
  while (true) {
    // Checked at every turn: a check-out that waited must not open the path a damaged file left.
    // While the file's repair runs, it waits for the new database.
    if (p.damaged()) {
      lock.unlock();
      p.close_idle();
      if (p.damage->wait_for_repair()) {
        lock.lock();
        continue;
      }
      if (auto damage = p.damaged())
        return std::unexpected(DbError::connection(std::move(*damage)));
      lock.lock();
      continue;
    }
    if (!p.idle.empty()) {
      detail::IdleConnection ic = std::move(p.idle.back());
      p.idle.pop_back();
      lock.unlock();
      if (p.set_aside(ic.generation)) {
        // Open on a file that a repair has replaced since.
        p.close(ic.conn, ic.generation);
        lock.lock();
        --p.total;
        p.cv.notify_all();
        continue;
      }
      if (!p.settings.test_on_check_out || ic.conn.exec("SELECT 1").has_value()) {
        return PooledConnection(impl_, std::move(ic.conn), ic.created, ic.generation);
      }
      // A connection that fails the test is closed and its slot freed for another open.
      p.close(ic.conn, ic.generation);
      lock.lock();
      --p.total;
      p.cv.notify_all();
      continue;
    }
    if (p.total + p.opening < p.settings.max_size) {
      ++p.opening;
      lock.unlock();
      auto conn = p.open_one();
      lock.lock();
      --p.opening;
      if (conn) {
        ++p.total;
        return PooledConnection(impl_, std::move(conn->conn), Clock::now(), conn->generation);
      }
      log::error("kestrin::db", "Failed to open a pooled connection to {}: {}", p.uri,
                 conn.error());
      p.last_error = conn.error();
      p.cv.notify_all();
      if (Clock::now() >= deadline) return timed_out();
      // Back off so that a file that cannot be opened does not flood the log.
      p.cv.wait_until(lock, std::min(deadline, Clock::now() + retry_delay), [] { return false; });
      retry_delay = std::min(retry_delay * 2, std::chrono::milliseconds(5'000));
      continue;
    }
    if (p.cv.wait_until(lock, deadline) == std::cv_status::timeout && p.idle.empty() &&
        p.total + p.opening >= p.settings.max_size) {
      return timed_out();
    }
  }
}

std::optional<std::string> DbPool::damage() const { return impl_->damaged(); }

uint64_t DbPool::generation() const { return impl_->damage ? impl_->damage->generation() : 0; }

bool DbPool::wait_for_repair() const {
  return impl_->damage ? impl_->damage->wait_for_repair() : true;
}

PoolState DbPool::state() const {
  std::lock_guard lock(impl_->mu);
  return PoolState{impl_->total, impl_->idle.size()};
}

const PoolSettings& DbPool::settings() const { return impl_->settings; }
const std::string& DbPool::uri() const { return impl_->uri; }

}  // namespace kestrin::db
