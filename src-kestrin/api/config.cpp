#include "api/config.hpp"

namespace kestrin::api {

std::optional<InstallKind> parse_install_kind(std::string_view text) {
  if (text == "fresh") return InstallKind::Fresh;
  if (text == "upgrade") return InstallKind::Upgrade;
  if (text == "repeat") return InstallKind::Repeat;
  return std::nullopt;
}

std::string_view install_kind_name(InstallKind kind) {
  switch (kind) {
    case InstallKind::Fresh:
      return "fresh";
    case InstallKind::Upgrade:
      return "upgrade";
    case InstallKind::Repeat:
      return "repeat";
  }
  return "repeat";
}

}  // namespace kestrin::api
