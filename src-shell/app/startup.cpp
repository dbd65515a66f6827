#include "app/startup.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "commands/commands.hpp"
#include "common/logging.hpp"

namespace vexora_studio {

namespace {
constexpr std::string_view kLogTarget = "vexora_studio_lib";
}

std::expected<void, std::string> setup_app(desktop::AppHandle& app) {
  auto dir = app.path().app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec || !std::filesystem::is_directory(*dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(fmt::format("Failed to create app data directory: {}", ec.message()));
  }
  app.set_app_menu(desktop::Menu{});
  spawn_startup_sequence(app);
  return {};
}

void spawn_startup_sequence(desktop::AppHandle&) {
  // The start-up task (start kind, backend, readiness, preflight, migrations, completion)
  // is spawned here once it exists.
}

void on_second_instance(desktop::AppHandle&, const desktop::SecondStart& start) {
  commands::on_second_instance(start.args);
}

std::expected<void, std::string> terminate_own_process_tree() { return {}; }


}  // namespace vexora_studio
