// The embedded asset table the application context is built from: every file of the user
// interface by its path ("/index.html"). The pages load no inline script, so the table lists no
// script hashes.
#pragma once

#include "app_config/context.hpp"

namespace vexora_studio::page {

app_config::EmbeddedAssets embedded_assets();

}  // namespace vexora_studio::page
