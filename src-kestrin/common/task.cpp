#include "common/task.hpp"

#include <fmt/format.h>

#include <exception>

#include "common/logging.hpp"

namespace kestrin {
namespace {

constexpr std::string_view kTaskTarget = "kestrin::common::task";

}  // namespace

std::string TaskError::display() const {
  switch (kind) {
    case Kind::Panicked:
      return fmt::format("{} task panicked: {}", task, message);
    case Kind::NotStarted:
      return fmt::format("{} task could not start: {}", task, message);
    case Kind::NoTask:
      return fmt::format("{}: no task to await", task);
  }
  return message;
}

namespace detail {

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

TaskGroup::TaskGroup(std::string name) : name_(std::move(name)) {}

TaskGroup::~TaskGroup() {
  std::list<Task<void>> tasks;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    reap_locked();
    tasks = std::move(tasks_);
  }
  for (auto& t : tasks) t.stop();
  for (auto& t : tasks) {
    if (auto r = t.await(); !r) log::error(kTaskTarget, "{}", r.error().display());
  }
}

void TaskGroup::adopt(Task<void> task) {
  if (!task) return;
  std::lock_guard lock(mu_);
  reap_locked();
  if (stopping_) task.stop();
  tasks_.push_back(std::move(task));
}

void TaskGroup::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (auto& t : tasks_) t.stop();
}

bool TaskGroup::wait_for(std::chrono::steady_clock::duration limit) {
  // Waits on the tasks' states without the group's lock, so that a task may still use the group
  // (spawn a follow-up, for one) while it is being waited for; joining happens in the reap.
  std::vector<std::shared_ptr<detail::TaskState<void>>> states;
  {
    std::lock_guard lock(mu_);
    reap_locked();
    for (auto& t : tasks_) states.push_back(t.state_);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (auto& s : states) {
    std::unique_lock lock(s->mu);
    if (!s->cv.wait_until(lock, deadline, [&] { return s->done; })) {
      all = false;
      break;
    }
  }
  std::lock_guard lock(mu_);
  reap_locked();
  return all && tasks_.empty();
}

std::vector<std::string> TaskGroup::stop_and_wait(std::chrono::steady_clock::duration limit) {
  stop();
  wait_for(limit);
  std::vector<std::string> names;
  std::lock_guard lock(mu_);
  reap_locked();
  for (auto& t : tasks_) names.push_back(t.name());
  return names;
}

size_t TaskGroup::running() {
  std::lock_guard lock(mu_);
  reap_locked();
  return tasks_.size();
}

void TaskGroup::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->finished()) {
      ++it;
      continue;
    }
    if (auto r = it->await(); !r) log::error(kTaskTarget, "{}", r.error().display());
    it = tasks_.erase(it);
  }
}

}  // namespace kestrin
