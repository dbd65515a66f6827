// The framework's core modules that the shell answers itself (path, event, app, resources,
// image) and those it hands to its front end (window, webview).
#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "desktop/modules.hpp"

namespace vexora_studio::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Answered by "desktop_version"; the application's own version comes from its package instead.
constexpr std::string_view kCoreFrameworkVersion = "1.0.0";

Command core_at_once(CommandFn fn) { return Command{CommandRun::AtOnce, std::move(fn)}; }

// Reports a missing or wrongly typed argument by throwing, where the handlers' own checks return
// an error value. That lets a handler use the result inside an expression.
std::string core_text_arg(const CommandCall& c, const char* name) {
  auto it = c.args.find(name);
  if (it == c.args.end() || !it->is_string()) {
    throw std::invalid_argument(fmt::format("missing text argument \"{}\"", name));
  }
  return it->get<std::string>();
}

// All or nothing: a single entry that is not text throws, while an empty array is accepted and
// gives an empty list.
std::vector<std::string> core_text_list(const CommandCall& c, const char* name) {
  auto it = c.args.find(name);
  if (it == c.args.end() || !it->is_array()) {
    throw std::invalid_argument(fmt::format("missing list argument \"{}\"", name));
  }
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) throw std::invalid_argument(fmt::format("\"{}\" holds a non-text", name));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The value of an absolute variable, else `home`/`fallback`.
std::expected<fs::path, std::string> xdg_dir(const char* var, const PathResolver& r,
                                             const char* fallback) {
  const char* v = std::getenv(var);
  // An unset, empty or relative value is ignored. With XDG_CACHE_HOME set to "cache" the result is
  // still the home folder's ".cache". The home folder is asked for after this check, so failing to
  // find it does no harm when the variable is usable.
  if (v != nullptr && v[0] == '/') return fs::path(v);
  auto home = r.home_dir();
  if (!home) return home;
  return *home / fallback;
}

// A lexically normal path without a trailing separator (the root stays "/").
std::string normal_text(const fs::path& p) {
  // Works on the text alone and neither reads the disk nor follows links: "/a/b/../c/" becomes
  // "/a/c/" and then "/a/c". An empty path comes out as ".".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

// Maps the page's number for a base folder to a path, or to an error in words. Folders come from
// an XDG variable with a fallback under home, or straight from the resolver; nothing is created or
// checked for existence here.
std::expected<fs::path, std::string> base_directory(int directory, const PathResolver& r) {
  // Adds the application's identifier as a last folder and passes an error through untouched, so
  // ".config" under home becomes ".config/<identifier>".
  auto app =
      [&](std::expected<fs::path, std::string> base) -> std::expected<fs::path, std::string> {
    if (!base) return base;
    return *base / r.identifier();
  };
  // The number comes from the page and may match no enumerator. Such a value passes through the
  // switch and reaches the error after it, so each new enumerator needs a case here.
  switch (static_cast<BaseDirectory>(directory)) {
    case BaseDirectory::Audio:
      return xdg_dir("XDG_MUSIC_DIR", r, "Music");
    case BaseDirectory::Cache:
      return xdg_dir("XDG_CACHE_HOME", r, ".cache");
    case BaseDirectory::Config:
      return xdg_dir("XDG_CONFIG_HOME", r, ".config");
    case BaseDirectory::Data:
    case BaseDirectory::LocalData:
      return xdg_dir("XDG_DATA_HOME", r, ".local/share");
    case BaseDirectory::Document:
      return r.document_dir();
    case BaseDirectory::Download:
      return r.download_dir();
    case BaseDirectory::Picture:
      return xdg_dir("XDG_PICTURES_DIR", r, "Pictures");
    case BaseDirectory::Public:
      return xdg_dir("XDG_PUBLICSHARE_DIR", r, "Public");
    case BaseDirectory::Video:
      return xdg_dir("XDG_VIDEOS_DIR", r, "Videos");
    case BaseDirectory::Resource:
      return r.resource_dir();
    case BaseDirectory::Temp: {
      std::error_code ec;
      // The error_code form reports a missing temporary folder as a value instead of throwing.
      auto tmp = fs::temp_directory_path(ec);
      if (ec) return std::unexpected(std::string("unknown path: no temporary folder"));
      return tmp;
    }
    case BaseDirectory::AppConfig:
      return app(xdg_dir("XDG_CONFIG_HOME", r, ".config"));
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData:
      return r.app_data_dir();
    case BaseDirectory::AppCache:
      return app(xdg_dir("XDG_CACHE_HOME", r, ".cache"));
    case BaseDirectory::AppLog:
      return r.app_log_dir();
    case BaseDirectory::Desktop:
      return r.desktop_dir();
    case BaseDirectory::Executable:
      return xdg_dir("XDG_BIN_HOME", r, ".local/bin");
    case BaseDirectory::Font: {
      auto data = xdg_dir("XDG_DATA_HOME", r, ".local/share");
      if (!data) return data;
      return *data / "fonts";
    }
    case BaseDirectory::Home:
      return r.home_dir();
    // Unlike the XDG folders above there is no fallback under home, so an unset variable is an
    // error.
    case BaseDirectory::Runtime: {
      if (auto dir = r.runtime_dir()) return *dir;
      return std::unexpected(std::string("unknown path: XDG_RUNTIME_DIR is not set"));
    }
    case BaseDirectory::Template:
      return xdg_dir("XDG_TEMPLATES_DIR", r, "Templates");
  }
  return std::unexpected(fmt::format("unknown base directory {}", directory));
}

// The commands share normal_text, so their results carry no trailing separator and no inner "..".
// Two of them depend on more than their text: "resolve_directory" on the base folders and
// "resolve" on the working folder. The others are pure text operations and say nothing about
// whether a file exists.
Plugin path_module() {
  Plugin p{"path", {}, nullptr};
  p.commands["resolve_directory"] = core_at_once([](CommandCall& c) -> CommandResult {
    auto d = c.args.find("directory");
    if (d == c.args.end() || !d->is_number_integer()) {
      return std::unexpected(std::string("missing number argument \"directory\""));
    }
    auto base = base_directory(d->get<int>(), c.app.path());
    if (!base) return std::unexpected(base.error());
    fs::path out = *base;
    // Without a text "path" the answer is the base folder itself.
    if (auto rel = c.args.find("path"); rel != c.args.end() && rel->is_string()) {
      const fs::path sub(rel->get<std::string>());
      // Only a path below the base folder: an absolute one or ".." would leave it.
      const fs::path norm = sub.lexically_normal();
      // In a normal relative path ".." can remain only at the front, so looking at the first
      // element is enough. "a/../b" becomes "b" and is accepted; "a/../../b" becomes "../b" and is
      // refused. The absolute case needs its own test because appending an absolute path replaces
      // the base. The comparison is one of text and does not see links.
      if (sub.is_absolute() || (!norm.empty() && *norm.begin() == "..")) {
        return std::unexpected(std::string("path must be relative to the base directory"));
      }
      if (!sub.empty()) out /= sub;
    }
    return json(normal_text(out));
  });
  p.commands["resolve"] = core_at_once([](CommandCall& c) -> CommandResult {
    // The folder the program was launched from comes first; the process's current folder stands in
    // when none was recorded.
    fs::path out = c.app.launch().working_dir;
    if (out.empty()) {
      std::error_code ec;
      out = fs::current_path(ec);
    }
    // Appending an absolute part discards what came before it, so "/a", "b", "/c" resolves to
    // "/c".
    for (const auto& part : core_text_list(c, "paths")) out /= part;
    return json(normal_text(out));
  });
  p.commands["normalize"] = core_at_once([](CommandCall& c) -> CommandResult {
    const std::string path = core_text_arg(c, "path");
    if (path.empty()) return json(".");
    return json(normal_text(path));
  });
  p.commands["join"] = core_at_once([](CommandCall& c) -> CommandResult {
    fs::path out;
    for (const auto& part : core_text_list(c, "paths")) {
      if (!part.empty()) out /= part;
    }
    // An empty list, or one holding nothing but empty parts, gives ".".
    return json(normal_text(out));
  });
  p.commands["dirname"] = core_at_once([](CommandCall& c) -> CommandResult {
    const fs::path path(core_text_arg(c, "path"));
    // Normalising first drops a trailing separator; otherwise the parent of "/a/b/" would come out
    // as "/a/b" instead of "/a". A bare name such as "file" has an empty parent and is refused.
    const fs::path parent = fs::path(normal_text(path)).parent_path();
    if (parent.empty()) return std::unexpected(std::string("Path has no parent"));
    return json(parent.string());
  });
  p.commands["extname"] = core_at_once([](CommandCall& c) -> CommandResult {
    const std::string ext = fs::path(core_text_arg(c, "path")).extension().string();
    // extension() includes the dot: "a.tar.gz" gives ".gz" and the answer is "gz". A size below 2
    // covers both no extension and a name that ends in a dot. A name like ".profile" counts as
    // having none.
    if (ext.size() < 2) return std::unexpected(std::string("Path has no extension"));
    return json(ext.substr(1));
  });
  p.commands["basename"] = core_at_once([](CommandCall& c) -> CommandResult {
    const fs::path path(normal_text(core_text_arg(c, "path")));
    std::string name = path.filename().string();
    // The root has an empty file name, and "." and ".." name no entry of their own.
    if (name.empty() || name == "." || name == "..") {
      return std::unexpected(std::string("Path has no base name"));
    }
    if (auto ext = c.args.find("ext"); ext != c.args.end() && ext->is_string()) {
      const std::string& e = ext->get_ref<const std::string&>();
      // The ending is compared as plain text, dot included if the page gave one. The size test
      // keeps the name from becoming empty: ".txt" with the ending ".txt" stays ".txt".
      if (!e.empty() && name.size() > e.size() && name.ends_with(e)) {
        name.erase(name.size() - e.size());
      }
    }
    return json(name);
  });
  p.commands["is_absolute"] = core_at_once([](CommandCall& c) -> CommandResult {
    return json(fs::path(core_text_arg(c, "path")).is_absolute());
  });
  return p;
}

// Sending goes through the application handle, while "listen" and "unlisten" hand out and take
// back ids. The state is held by a shared pointer because the handlers outlive this function and
// both must see the same map.
Plugin event_module() {
  struct State {
    std::mutex mu;
    uint32_t next = 1;
    std::map<uint32_t, std::string> listeners;  // guarded by mu
  };
  auto state = std::make_shared<State>();
  auto emit = [](CommandCall& c) -> CommandResult {
    const std::string name = core_text_arg(c, "event");
    // An event sent without a payload carries null.
    const json payload = c.args.value("payload", json());
    if (auto sent = c.app.emit(name, payload); !sent)
      return std::unexpected(sent.error().display());
    return json(nullptr);
  };
  Plugin p{"event", {}, nullptr};
  p.commands["emit"] = core_at_once(emit);
  p.commands["emit_to"] = core_at_once([emit](CommandCall& c) -> CommandResult {
    // The one window "main" is the only target that receives; any other label names nothing.
    const json target = c.args.value("target", json("main"));
    // The target may be a plain label or an object. "main", {"kind": "Any"} and {"label": "main"}
    // all reach the window; a value of any other JSON type reaches nobody.
    bool to_main = false;
    if (target.is_string()) {
      to_main = target.get<std::string>() == "main";
    } else if (target.is_object()) {
      const std::string kind = target.value("kind", "");
      const std::string label = target.value("label", "");
      to_main = kind == "Any" || label == "main";
    }
    if (!to_main) {
      // No window of that label: nobody to receive it, as with a window that does not listen.
      const std::string name = core_text_arg(c, "event");
      // A malformed name still goes to emit, so the caller gets emit's own answer to it and not a
      // silent success.
      if (!is_valid_event_name(name)) return emit(c);
      return json(nullptr);
    }
    return emit(c);
  });
  p.commands["listen"] = core_at_once([state](CommandCall& c) -> CommandResult {
    const std::string name = core_text_arg(c, "event");
    if (!is_valid_event_name(name)) {
      return std::unexpected(fmt::format(
          "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`: {}", name));
    }
    std::lock_guard lock(state->mu);
    // Ids start at 1 and are taken under the lock, so two calls at the same time cannot receive
    // the same one.
    const uint32_t id = state->next++;
    state->listeners.emplace(id, name);
    return json(id);
  });
  p.commands["unlisten"] = core_at_once([state](CommandCall& c) -> CommandResult {
    auto id = c.args.find("eventId");
    if (id == c.args.end() || !id->is_number_integer() || id->get<int64_t>() < 0) {
      return std::unexpected(std::string("missing number argument \"eventId\""));
    }
    std::lock_guard lock(state->mu);
    // Erasing an id that is not there is no error, so a repeated "unlisten" succeeds. The app
    // module's "remove_listener" reports that case instead.
    state->listeners.erase(id->get<uint32_t>());
    return json(nullptr);
  });
  return p;
}

// Most answers are read from the context or fixed. The listener ids have a state of their own,
// counted apart from the event module's: both start at 1, so an id means something only to the
// module that gave it.
Plugin app_module() {
  struct State {
    std::mutex mu;
    uint32_t next = 1;
    std::map<uint32_t, std::string> listeners;  // guarded by mu
  };
  auto state = std::make_shared<State>();
  Plugin app{"app", {}, nullptr};
  app.commands["name"] = core_at_once(
      [](CommandCall& c) -> CommandResult { return json(c.app.context().package.name); });
  app.commands["version"] = core_at_once(
      [](CommandCall& c) -> CommandResult { return json(c.app.context().package.version.text()); });
  app.commands["identifier"] = core_at_once(
      [](CommandCall& c) -> CommandResult { return json(c.app.context().config.identifier); });
  app.commands["desktop_version"] =
      core_at_once([](CommandCall&) -> CommandResult { return json(kCoreFrameworkVersion); });
  // The package the program came in is not recorded in the program: no bundle type is known.
  app.commands["bundle_type"] =
      core_at_once([](CommandCall&) -> CommandResult { return json(nullptr); });
  // This window layer shows the configuration's one window and creates no others.
  app.commands["supports_multiple_windows"] =
      core_at_once([](CommandCall&) -> CommandResult { return json(false); });
  app.commands["register_listener"] = core_at_once([state](CommandCall& c) -> CommandResult {
    const std::string name = core_text_arg(c, "event");
    std::lock_guard lock(state->mu);
    const uint32_t id = state->next++;
    state->listeners.emplace(id, name);
    return json(id);
  });
  app.commands["remove_listener"] = core_at_once([state](CommandCall& c) -> CommandResult {
    auto id = c.args.find("id");
    if (id == c.args.end() || !id->is_number_integer() || id->get<int64_t>() < 0) {
      return std::unexpected(std::string("missing number argument \"id\""));
    }
    std::lock_guard lock(state->mu);
    // erase returns how many entries went, so 0 means the id was never given out or is already
    // removed.
    if (state->listeners.erase(id->get<uint32_t>()) == 0) {
      return std::unexpected(fmt::format("listener {} not found", id->get<uint32_t>()));
    }
    return json(nullptr);
  });
  return app;
}

// Closes by id the resources that other modules put in the application's table, such as open files
// and images. An id the table does not accept is an error for the page.
Plugin resources_module() {
  Plugin p{"resources", {}, nullptr};
  p.commands["close"] = core_at_once([](CommandCall& c) -> CommandResult {
    auto rid = c.args.find("rid");
    if (rid == c.args.end() || !rid->is_number_integer() || rid->get<int64_t>() < 0) {
      return std::unexpected(std::string("missing number argument \"rid\""));
    }
    if (!c.app.resources().close(rid->get<uint32_t>())) {
      return std::unexpected(fmt::format("resource id {} is invalid", rid->get<uint32_t>()));
    }
    return json(nullptr);
  });
  return p;
}

// Builds a module whose commands are not carried out here. Those in `commands` are forwarded with
// their arguments and stop token, and those in `unavailable` are answered with a fixed refusal.
Plugin front_end_module(std::string name, const std::vector<std::string>& commands,
                        const std::vector<std::string>& unavailable) {
  Plugin p{name, {}, nullptr};
  for (const auto& command : commands) {
    // The name and command are captured by value, since the handler runs long after this
    // function's parameters are gone.
    p.commands[command] =
        Command{CommandRun::Task, [name, command](CommandCall& c) -> CommandResult {
                  return c.app.front_end_command(name, command, c.args, c.stop);
                }};
  }
  for (const auto& command : unavailable) {
    // Runs after the loop above and assigns by name, so a command in both lists ends up refused.
    // Registering it at all lets the page read why it failed.
    p.commands[command] = core_at_once([name, command](CommandCall&) -> CommandResult {
      return std::unexpected(
          fmt::format("plugin:{}|{} is not available on this platform", name, command));
    });
  }
  return p;
}

}  // namespace vexora_studio::desktop
