/*
 * Builds a new table on each call, mapping the paths of the three user interface files to the
 * views that the accessors declared here return.
 */
#include "page/assets.hpp"

#include <string_view>

namespace vexora_studio::page {

namespace files {
std::string_view index_html();
std::string_view main_js();
std::string_view style_css();
}  // namespace files

app_config::EmbeddedAssets embedded_assets() {
  app_config::EmbeddedAssets assets;
  assets.files.emplace("/index.html", files::index_html());
  assets.files.emplace("/main.js", files::main_js());
  assets.files.emplace("/style.css", files::style_css());
  return assets;
}

}  // namespace vexora_studio::page
