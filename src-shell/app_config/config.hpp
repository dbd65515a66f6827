// The application's own settings record for the desktop framework: identity, the one window,
// where the user interface comes from, bundle icons and sidecar, security settings and the
// settings of the plug-ins that take some. Built once at start and constant afterwards.
//
// Thread-safety: plain values; built on one thread, only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vexora_studio::app_config {

inline constexpr std::string_view kProductName = "Vexora Studio";
inline constexpr std::string_view kIdentifier = "com.vexora.studio";
// The framework's own link scheme, which every application built on it answers to, and ours.
inline constexpr std::string_view kFrameworkLinkScheme = "desktop";
inline constexpr std::string_view kAppLinkScheme = "vexora-studio";
// The sign-in provider's API; the user interface may reach its user-management paths only.
inline constexpr std::string_view kSignInApiBase = "https://api.signin.vexora.cloud";

// A URL held in parsed form.
struct Url {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string path;
};

// Parses "scheme://host[:port]/path". Throws std::invalid_argument on anything else: the only
// text it reads is a constant of this program.
Url parse_url(std::string_view text);

enum class ScrollBarStyle { Default };
enum class TitleBarStyle { Visible };

// One window. Members not named by this application hold what the framework's reader of window
// settings gives a missing key.
struct WindowConfig {
  std::string label;
  std::string url;  // inside the application's own assets
  std::string title;
  double width = 800.0;
  double height = 600.0;
  bool create = true;

  bool drag_drop_enabled = true, resizable = true, maximizable = true, minimizable = true,
       closable = true, focus = true, focusable = true, visible = true, decorations = true,
       shadow = true, allow_link_preview = true, general_autofill_enabled = true;

  bool center = false, fullscreen = false, maximized = false, transparent = false,
       always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false,
       content_protected = false, skip_taskbar = false, no_redirection_bitmap = false,
       hidden_title = false, accept_first_mouse = false, incognito = false,
       zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false,
       javascript_disabled = false, disable_input_accessory_view = false,
       limit_navigations_to_app_bound_domains = false;

  std::optional<double> x, y, min_width, min_height, max_width, max_height;
  std::optional<bool> prevent_overflow, devtools, background_throttling;
  std::optional<std::string> theme, background_color, user_agent, proxy_url,
      additional_browser_args, data_directory, data_store_identifier, parent, window_classname,
      window_effects, traffic_light_position, tabbing_identifier, activity_name,
      created_by_activity_name, requested_by_scene_identifier;

  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
};

enum class Pattern { Plain };

struct SecurityConfig {
  std::optional<std::string> csp;      // release builds
  std::optional<std::string> dev_csp;  // development builds
  std::optional<std::map<std::string, std::string>> headers;
  std::vector<std::string> capabilities;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  Pattern pattern = Pattern::Plain;
};

struct AppSection {
  bool tray_icon = false;
  bool macos_private_api = false;
  bool with_global_api = false;
  bool enable_gtk_app_id = false;
};

struct BuildConfig {
  Url dev_url;
  std::string frontend_dist;  // a folder
  std::optional<std::string> before_dev_command, before_build_command, before_bundle_command;
  std::optional<std::string> runner;
  std::optional<std::vector<std::string>> features;
  std::vector<std::string> additional_watch_folders;
};

struct BundleConfig {
  bool active = true;
  bool use_local_tools_dir = false;
  bool create_updater_artifacts = false;
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  std::optional<std::string> publisher, homepage, copyright, license, category, short_description,
      long_description;
  std::optional<std::vector<std::string>> resources, file_associations;
};

struct Config {
  std::string product_name;
  std::string identifier;
  std::optional<std::string> version;  // absent: the package identity's
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  AppSection app;
  BuildConfig build;
  BundleConfig bundle;
  // Plug-in name to its settings; only the plug-ins that take some have an entry.
  std::map<std::string, nlohmann::json> plugins;
};

Config build_config();

// The link schemes of the deep-link settings, in their order.
std::vector<std::string> deep_link_schemes(const Config& config);

}  // namespace vexora_studio::app_config
