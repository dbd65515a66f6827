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

// A research project's folder is its environment: one with a `.venv` of its own was promoted
// by an install and runs there; one without runs in the shared session environment, which is
// what a session registers for it.
constexpr ScannedFolder kPromotedProject{"projects", true, EnvType::ResearchProject,
                                         ServiceType::None,
                                         "Reconstructed ResearchProject environment: {}"};
constexpr ScannedFolder kSharedProject{"projects", false, EnvType::ResearchSession,
                                       ServiceType::None,
                                       "Reconstructed research project folder: {}"};

constexpr ScannedFolder kFolders[] = {
    {"uploads", true, EnvType::Project, ServiceType::Preview,
     "Reconstructed Project environment: {}"},
    {"environments", true, EnvType::DataView, ServiceType::None,
     "Reconstructed DataView environment: {}"},
    {"sessions", false, EnvType::ResearchSession, ServiceType::None,
     "Reconstructed ResearchSession: {}"},
    kSharedProject,
};

bool has_venv(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::file_status venv = std::filesystem::status(folder / ".venv", ec);
  return !ec && std::filesystem::exists(venv);
}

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
      const bool venv = has_venv(entry.path());
      if (folder.needs_venv && !venv) continue;
      const ScannedFolder& kind =
          folder.name == kSharedProject.name && venv ? kPromotedProject : folder;
      log::info("kestrin::metadata", fmt::runtime(kind.record), name);
      EnvDetails details;
      details.path = utf8::repair(entry.path().string());
      details.env_type = kind.env_type;
      details.services = std::vector<Service>{Service{kind.service_type, std::nullopt, "", {}, {}}};
      insert_environment(data.environments, name, std::move(details));
    }
  }
  return data;
}

}  // namespace kestrin::metadata
