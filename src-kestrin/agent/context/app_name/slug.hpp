// The app name used on the self-hosted Flarn platform: lower case, words joined by single
// hyphens, nothing but a-z, 0-9 and "-".
#pragma once

#include <string>
#include <string_view>

namespace kestrin::agent::context::app_name {

std::string flarn_enterprise_slug(std::string_view name);

}  // namespace kestrin::agent::context::app_name
