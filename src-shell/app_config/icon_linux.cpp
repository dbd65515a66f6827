#include "app_config/icon.hpp"

namespace vexora_studio::app_config {

std::expected<Icon, std::string> load_default_window_icon() {
  return std::unexpected(std::string("the program file carries no icon resource"));
}

}  // namespace vexora_studio::app_config
