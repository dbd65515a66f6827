#include "metadata/reconstruct.hpp"

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"

namespace kestrin::metadata {
namespace {

struct ScannedFolder {
  std::string_view name;
  bool needs_venv;
  EnvType env_type;
  ServiceType service_type;
  std::string_view record;
};

constexpr ScannedFolder kFolders[] = {
    {"uploads", true, EnvType::Project, ServiceType::Preview,
     "Reconstructed Project environment: {}"},
    {"environments", true, EnvType::DataView, ServiceType::None,
     "Reconstructed DataView environment: {}"},
    {"sessions", false, EnvType::ResearchSession, ServiceType::None,
     "Reconstructed ResearchSession: {}"},
};

}  // namespace

EnvData reconstruct_metadata_from_filesystem(const std::filesystem::path& app_data) {
  namespace fs = std::filesystem;
  EnvData data;
  for (const ScannedFolder& folder : kFolders) {
    std::error_code ec;
    fs::directory_iterator it(app_data / folder.name, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code type_ec;
      // The listing's own type: a link to a folder is a link, and is skipped.
      fs::file_status st = entry.symlink_status(type_ec);
      if (type_ec || !fs::is_directory(st)) continue;
      std::string name = entry.path().filename().string();
      if (!utf8::is_valid(name)) continue;
      if (folder.name == "environments" && name == kLegacyBackendFolder) continue;
      if (folder.needs_venv) {
        std::error_code venv_ec;
        fs::file_status venv = fs::status(entry.path() / ".venv", venv_ec);
        if (venv_ec || !fs::exists(venv)) continue;
      }
      log::info("kestrin::metadata", fmt::runtime(folder.record), name);
      EnvDetails details;
      details.path = utf8::repair(entry.path().string());
      details.env_type = folder.env_type;
      details.services =
          std::vector<Service>{Service{folder.service_type, std::nullopt, "", {}, {}}};
      insert_environment(data.environments, name, std::move(details));
    }
  }
  return data;
}

}  // namespace kestrin::metadata
