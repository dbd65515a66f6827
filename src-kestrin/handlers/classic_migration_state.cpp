#include "handlers/classic_migration_state.hpp"

#include <chrono>

#include "common/logging.hpp"

namespace kestrin::handlers::classic_migration_state {
namespace {

constexpr std::string_view kTarget = "kestrin::handlers::classic_migration_state";
// How often the worker looks at its stop while it awaits a migration.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

}  // namespace

ClassicMigrationState::~ClassicMigrationState() { shutdown(); }

std::vector<QueueOutcome> ClassicMigrationState::queue_classic_migrations(
    const std::vector<std::string>& ids, const ClassicMigrationRunner& runner) {
  std::vector<QueueOutcome> out;
  out.reserve(ids.size());
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    if (deleting_projects_.contains(id)) {
      out.push_back(QueueOutcome::Deleting);
      continue;
    }
    if (auto it = statuses_.find(id); it != statuses_.end()) {
      if (it->second.kind == ClassicMigrationEntry::Kind::Queued) {
        out.push_back(QueueOutcome::AlreadyQueued);
        continue;
      }
      if (it->second.kind == ClassicMigrationEntry::Kind::Running) {
        out.push_back(QueueOutcome::AlreadyRunning);
        continue;
      }
    }
    statuses_[id] = ClassicMigrationEntry{};
    queue_.push_back(Item{id, runner});
    out.push_back(QueueOutcome::Queued);
  }
  if (!queue_.empty() && !worker_running_ && !shut_down_) {
    worker_running_ = true;
    // The worker this replaces has cleared its flag already and only returns.
    worker_ = spawn("classic migration worker",
                    [this](std::stop_token st) { run_classic_project_migration(st); });
  }
  return out;
}

std::optional<ClassicMigrationEntry> ClassicMigrationState::entry(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = statuses_.find(std::string(id));
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, ClassicMigrationEntry> ClassicMigrationState::statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

bool ClassicMigrationState::worker_running() const {
  std::lock_guard lock(mu_);
  return worker_running_;
}

ClassicMigrationState::DeleteStart ClassicMigrationState::begin_classic_delete(
    std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = statuses_.find(std::string(id)); it != statuses_.end()) {
    if (it->second.kind == ClassicMigrationEntry::Kind::Queued ||
        it->second.kind == ClassicMigrationEntry::Kind::Running) {
      return DeleteStart::BeingMigrated;
    }
  }
  if (!deleting_projects_.insert(std::string(id)).second) return DeleteStart::AlreadyDeleting;
  return DeleteStart::Proceed;
}

void ClassicMigrationState::finish_classic_delete(std::string_view id, bool deleted) {
  std::lock_guard lock(mu_);
  deleting_projects_.erase(std::string(id));
  if (deleted) statuses_.erase(std::string(id));
}

void ClassicMigrationState::shutdown() {
  Task<void> worker;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    worker = std::move(worker_);
  }
  // Stopped and joined outside the lock, which the worker takes to record its last outcome.
  worker.stop();
  (void)worker.await();
}

void ClassicMigrationState::run_classic_project_migration(std::stop_token st) {
  while (true) {
    Item item;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || st.stop_requested()) {
        worker_running_ = false;
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
      statuses_[item.id] = ClassicMigrationEntry{ClassicMigrationEntry::Kind::Running, "", ""};
    }
    log::info(kTarget, "[classic_migration] starting migration for project {}", item.id);
    Task<std::expected<std::string, std::string>> migration = spawn(
        "classic migration " + item.id,
        [runner = item.runner, id = item.id](std::stop_token mst) { return (*runner)(id, mst); });
    while (!migration.join_for(kStopCheck)) {
      if (st.stop_requested()) migration.stop();
    }
    auto ended = migration.await();
    std::expected<std::string, std::string> outcome =
        ended ? std::move(*ended)
              : std::unexpected("migration task aborted: " + ended.error().message);
    ClassicMigrationEntry next;
    if (outcome) {
      log::info(kTarget, "[classic_migration] migration succeeded for project {} -> {}", item.id,
                *outcome);
      next = {ClassicMigrationEntry::Kind::Migrated, *outcome, ""};
    } else {
      log::error(kTarget, "[classic_migration] migration failed for project {}: {}", item.id,
                 outcome.error());
      next = {ClassicMigrationEntry::Kind::Failed, "", outcome.error()};
    }
    std::lock_guard lock(mu_);
    statuses_[item.id] = std::move(next);
  }
}

std::string_view queue_outcome_text(QueueOutcome outcome) {
  switch (outcome) {
    case QueueOutcome::Queued:
      return "queued";
    case QueueOutcome::AlreadyQueued:
      return "already_queued";
    case QueueOutcome::AlreadyRunning:
      return "already_running";
    case QueueOutcome::Deleting:
      return "deleting";
  }
  return "queued";
}

}  // namespace kestrin::handlers::classic_migration_state
