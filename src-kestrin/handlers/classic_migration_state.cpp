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
  ClassicMigrationMembers& m = members_;
  for (const std::string& id : ids) {
    if (m.deleting_projects.contains(id)) {
      out.push_back(QueueOutcome::Deleting);
      continue;
    }
    if (auto it = m.statuses.find(id); it != m.statuses.end()) {
      if (it->second.kind == ClassicMigrationEntry::Kind::Queued) {
        out.push_back(QueueOutcome::AlreadyQueued);
        continue;
      }
      if (it->second.kind == ClassicMigrationEntry::Kind::Running) {
        out.push_back(QueueOutcome::AlreadyRunning);
        continue;
      }
    }
    m.statuses[id] = ClassicMigrationEntry{};
    m.queue.push_back(ClassicMigrationQueueItem{id, runner});
    out.push_back(QueueOutcome::Queued);
  }
  if (!m.queue.empty() && !m.worker_running && !shut_down_) {
    m.worker_running = true;
    // The worker this replaces has cleared its flag already and only returns.
    worker_ = spawn("classic migration worker",
                    [this](std::stop_token st) { run_classic_project_migration(st); });
  }
  return out;
}

std::optional<ClassicMigrationEntry> ClassicMigrationState::entry(std::string_view project_id) {
  return locked([&](ClassicMigrationMembers& m) -> std::optional<ClassicMigrationEntry> {
    auto it = m.statuses.find(std::string(project_id));
    if (it == m.statuses.end()) return std::nullopt;
    return it->second;
  });
}

std::map<std::string, ClassicMigrationEntry> ClassicMigrationState::statuses() {
  return locked([](ClassicMigrationMembers& m) { return m.statuses; });
}

bool ClassicMigrationState::worker_running() {
  return locked([](ClassicMigrationMembers& m) { return m.worker_running; });
}

ClassicMigrationState::DeleteStart ClassicMigrationState::begin_classic_delete(
    std::string_view project_id) {
  return locked([&](ClassicMigrationMembers& m) {
    std::string id(project_id);
    if (auto it = m.statuses.find(id); it != m.statuses.end()) {
      auto kind = it->second.kind;
      if (kind == ClassicMigrationEntry::Kind::Queued ||
          kind == ClassicMigrationEntry::Kind::Running) {
        return DeleteStart::BeingMigrated;
      }
    }
    return m.deleting_projects.insert(id).second ? DeleteStart::Proceed
                                                 : DeleteStart::AlreadyDeleting;
  });
}

void ClassicMigrationState::finish_classic_delete(std::string_view project_id, bool deleted) {
  locked([&](ClassicMigrationMembers& m) {
    std::string id(project_id);
    m.deleting_projects.erase(id);
    if (deleted) m.statuses.erase(id);
  });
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
    ClassicMigrationQueueItem item;
    {
      std::lock_guard lock(mu_);
      if (members_.queue.empty() || st.stop_requested()) {
        members_.worker_running = false;
        return;
      }
      item = std::move(members_.queue.front());
      members_.queue.pop_front();
      members_.statuses[item.project_id] =
          ClassicMigrationEntry{ClassicMigrationEntry::Kind::Running, "", ""};
    }
    log::info(kTarget, "[classic_migration] starting migration for project {}", item.project_id);
    Task<std::expected<std::string, std::string>> migration =
        spawn("classic migration " + item.project_id,
              [runner = item.runner, id = item.project_id](std::stop_token mst) {
                return (*runner)(id, mst);
              });
    while (!migration.join_for(kStopCheck)) {
      if (st.stop_requested()) migration.stop();
    }
    auto ended = migration.await();
    std::expected<std::string, std::string> outcome =
        ended ? std::move(*ended)
              : std::unexpected("migration task aborted: " + ended.error().message);
    ClassicMigrationEntry next;
    if (outcome) {
      log::info(kTarget, "[classic_migration] migration succeeded for project {} -> {}",
                item.project_id, *outcome);
      next = {ClassicMigrationEntry::Kind::Migrated, *outcome, ""};
    } else {
      log::error(kTarget, "[classic_migration] migration failed for project {}: {}",
                 item.project_id, outcome.error());
      next = {ClassicMigrationEntry::Kind::Failed, "", outcome.error()};
    }
    std::lock_guard lock(mu_);
    members_.statuses[item.project_id] = std::move(next);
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
