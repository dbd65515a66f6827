// Tasks: long work on a thread of its own that is asked to stop through a std::stop_token and
// is always joined, never detached. `spawn` starts one and returns its handle; `await` gives the
// body's result, or a TaskError when the body threw (the exception never escapes the thread) or
// the thread could not be started. A TaskGroup holds tasks that nobody awaits one by one
// (reconcilers, notes, watchdogs): it stops them together and waits for them with a limit.
//
// Thread-safety: a Task handle is used by one thread at a time, except stop(), which any thread
// may call. A TaskGroup is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrin {

struct TaskError {
  enum class Kind {
    Panicked,    // the body threw
    NotStarted,  // no thread could be started, or the group was stopping
    NoTask,      // an empty handle, or one already awaited
  };
  Kind kind = Kind::Panicked;
  std::string task;  // the task's name
  std::string message;
  // "{task} task panicked: {message}", "{task} task could not start: {message}",
  // "{task}: no task to await"
  std::string display() const;
  bool operator==(const TaskError&) const = default;
};

namespace detail {

// The text of the exception in flight; "unknown exception" for one that is not std::exception.
std::string current_exception_text();

template <class T>
struct TaskState {
  explicit TaskState(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                  // guarded by mu
  std::optional<std::expected<T, TaskError>> result;  // guarded by mu
};

}  // namespace detail

template <class T = void>
class Task {
 public:
  using Result = std::expected<T, TaskError>;

  Task() = default;
  Task(Task&&) noexcept = default;
  // Stops and joins the task this handle held before taking the other one.
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Asks the body to stop and waits for it: a task is never left running without its handle.
  ~Task() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& name() const {
    static const std::string kNone;
    return state_ ? state_->name : kNone;
  }

  // Requests a stop through the body's token; does not wait.
  void stop() {
    if (thread_.joinable()) thread_.request_stop();
  }

  // True once the body has returned or thrown.
  bool finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->done;
  }

  // Waits at most `timeout` for the body to end; true when it has (its thread is then joined).
  bool join_for(std::chrono::steady_clock::duration timeout) {
    if (!state_) return true;
    {
      std::unique_lock lock(state_->mu);
      if (!state_->cv.wait_for(lock, timeout, [&] { return state_->done; })) return false;
    }
    if (thread_.joinable()) thread_.join();
    return true;
  }

  // Waits for the end and gives the body's result, or why there is none. Empties the handle.
  Result await() {
    if (!state_) return std::unexpected(TaskError{TaskError::Kind::NoTask, "", ""});
    {
      std::unique_lock lock(state_->mu);
      state_->cv.wait(lock, [&] { return state_->done; });
    }
    if (thread_.joinable()) thread_.join();
    Result r = std::move(*state_->result);
    state_.reset();
    return r;
  }

 private:
  template <class F>
  friend auto spawn(std::string name, F&& fn)
      -> Task<std::invoke_result_t<std::decay_t<F>&, std::stop_token>>;
  friend class TaskGroup;

  void reset() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    state_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
  // Declared last: joined before the state it writes goes away.
  std::jthread thread_;
};

// Starts `fn(std::stop_token)` on a new thread. An exception thrown by `fn` becomes the task's
// TaskError; a thread that cannot be started gives a task that has already failed.
template <class F>
auto spawn(std::string name, F&& fn)
    -> Task<std::invoke_result_t<std::decay_t<F>&, std::stop_token>> {
  using T = std::invoke_result_t<std::decay_t<F>&, std::stop_token>;
  using Result = std::expected<T, TaskError>;
  Task<T> task;
  auto state = std::make_shared<detail::TaskState<T>>(std::move(name));
  task.state_ = state;
  auto finish = [](detail::TaskState<T>& s, Result r) {
    {
      std::lock_guard lock(s.mu);
      s.result.emplace(std::move(r));
      s.done = true;
    }
    s.cv.notify_all();
  };
  try {
    task.thread_ = std::jthread(
        [state, finish, body = std::decay_t<F>(std::forward<F>(fn))](std::stop_token st) mutable {
          Result r = [&]() -> Result {
            try {
              if constexpr (std::is_void_v<T>) {
                body(st);
                return {};
              } else {
                return body(st);
              }
            } catch (...) {
              return std::unexpected(TaskError{TaskError::Kind::Panicked, state->name,
                                               detail::current_exception_text()});
            }
          }();
          finish(*state, std::move(r));
        });
  } catch (const std::system_error& e) {
    finish(*state, std::unexpected(TaskError{TaskError::Kind::NotStarted, state->name, e.what()}));
  }
  return task;
}

// Tasks that run side by side and end together. Finished tasks are reaped (joined and their
// failures logged at error level, as nobody awaits them) whenever the group is used.
class TaskGroup {
 public:
  explicit TaskGroup(std::string name);
  // Stops every task and joins it, however long that takes; call stop_and_wait first to bound
  // the wait and learn which tasks overran.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const std::string& name() const { return name_; }

  // Starts a task in the group. Refused once the group is stopping.
  template <class F>
  std::expected<void, TaskError> spawn(std::string name, F&& fn) {
    std::lock_guard lock(mu_);
    reap_locked();
    if (stopping_) {
      return std::unexpected(
          TaskError{TaskError::Kind::NotStarted, std::move(name), "its group is stopping"});
    }
    Task<void> t = kestrin::spawn(std::move(name), std::forward<F>(fn));
    tasks_.push_back(std::move(t));
    return {};
  }

  // Takes over a running task, for owners that hand off a task they no longer await.
  void adopt(Task<void> task);

  // Asks every task to stop and refuses new ones; does not wait.
  void stop();
  // Waits at most `limit` until no task runs; true when none does.
  bool wait_for(std::chrono::steady_clock::duration limit);
  // stop(), then wait_for(limit); the names of the tasks still running afterwards.
  std::vector<std::string> stop_and_wait(std::chrono::steady_clock::duration limit);
  size_t running();

 private:
  void reap_locked();

  const std::string name_;
  std::mutex mu_;
  bool stopping_ = false;        // guarded by mu_
  std::list<Task<void>> tasks_;  // guarded by mu_
};

}  // namespace kestrin
