/*
 * Loads the window's module from a library beside the executable and connects the window it
 * creates with the running application. The tag in the file is checked before the library is
 * opened, and the table from its entry function then creates the window. Requests from the module
 * that need the application go through a host, which copies the handle under a mutex and has a
 * fallback when there is none. Commands for the window go through the front end, which waits for a
 * reply where the caller needs one. The host holds an application only from show until run
 * returns, so show must come before run.
 */
#include "window/window.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "common/logging.hpp"
#include "json/json.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/programs.hpp"

namespace vexora_studio::window {

namespace {

constexpr std::string_view kWindowLogTarget = "desktop::window";

// The table points into the library's memory, so the two are kept together and the library must
// stay open as long as the table is used.
struct LoadedWindowModule {
  kestrin::platform::DynamicLibrary library;
  // Either a table that passed every check, and so is not null, or the complete sentence for the
  // user.
  std::expected<const WindowModule*, std::string> table;
};

// Wraps a bare reason in the full sentence. The refusals of other_version are sentences already
// and are not passed through here.
std::string not_loaded(std::string_view why) {
  return fmt::format(
      "the window cannot open because its library could not be loaded ({}); start with "
      "--headless to run without it",
      why);
}

constexpr std::string_view kReinstall =
    "install the program again, or start with --headless to run without a window";

// The sentence that refuses a module of another version of the program (or of no known one),
// told by the tag in its file; none when the tag is this program's, or the file cannot be read as
// a library at all, which opening it then reports in the system's words.
std::optional<std::string> other_version(const std::filesystem::path& file) {
  // Two levels of failure: the outer one means the file could not be read as a library, an empty
  // inner one that it has no such section.
  auto section = kestrin::platform::read_library_section(file, kWindowModuleTagSection,
                                                         sizeof(WindowModuleTag));
  if (!section) return std::nullopt;
  const WindowModuleTag ours = window_module_tag();
  WindowModuleTag theirs;
  // The size must match exactly, or the copy below would read past the section or leave part of
  // the tag unset.
  const bool tagged = *section && (*section)->size() == sizeof theirs;
  if (tagged) std::memcpy(&theirs, (*section)->data(), sizeof theirs);
  // The order matters: without a tag, `theirs` is uninitialised and must not be read. The final
  // byte must be zero because the version is read below as a C string, which would otherwise run
  // past the array.
  if (!tagged || std::memcmp(theirs.magic, ours.magic, sizeof ours.magic) != 0 ||
      theirs.program_version[sizeof theirs.program_version - 1] != '\0') {
    return fmt::format(
        "the window's module {} does not say which version of the program it belongs to, so it "
        "is not loaded; {}",
        file.string(), kReinstall);
  }
  // Compared for equality, not for order: a module of 1.4.0 is refused by program 1.4.1 and by
  // 1.3.9 alike.
  const std::string_view version(theirs.program_version);
  if (version != ours.program_version) {
    return fmt::format(
        "the window's module {} belongs to version {} of the program, not to this version {}, "
        "so it is not loaded; {}",
        file.string(), version, ours.program_version, kReinstall);
  }
  // Reached only when the version strings agree, so this tells apart two builds that carry the
  // same version but differ in their interface.
  if (theirs.interface_version != ours.interface_version) {
    return fmt::format(
        "the window's module {} belongs to another build of version {} of the program, so it "
        "is not loaded; {}",
        file.string(), version, kReinstall);
  }
  return std::nullopt;
}

LoadedWindowModule load_window_module_file() {
  LoadedWindowModule loaded;
  const auto exe = kestrin::platform::own_executable_path();
  if (!exe) {
    loaded.table = std::unexpected(not_loaded("the program's own file is unknown"));
    return loaded;
  }
  const auto file =
      exe->parent_path() / kestrin::platform::dynamic_library_file_name(kWindowModuleStem);
  // Must come before the open, because opening a library already runs its initialisers.
  if (auto other = other_version(file)) {
    loaded.table = std::unexpected(std::move(*other));
    return loaded;
  }
  auto library = kestrin::platform::DynamicLibrary::open(file);
  if (!library) {
    loaded.table = std::unexpected(not_loaded(library.error().display()));
    return loaded;
  }
  auto entry = library->symbol(kWindowModuleEntry);
  if (!entry) {
    loaded.table =
        std::unexpected(not_loaded(fmt::format("{}: {}", file.string(), entry.error().display())));
    return loaded;
  }
  const WindowModule* table = reinterpret_cast<WindowModuleEntry>(*entry)();
  // The version is tested before the function pointers, since a table of another version may be
  // laid out differently and its later fields could not be trusted to be there.
  if (table == nullptr || table->version != kWindowModuleVersion ||
      table->open_display == nullptr || table->create_window == nullptr) {
    loaded.table = std::unexpected(
        not_loaded(fmt::format("{} belongs to another build of the program", file.string())));
    return loaded;
  }
  loaded.library = std::move(*library);
  loaded.table = table;
  return loaded;
}

}  // namespace

// The host over the application while the window shows it.
class AppWindowHost : public WindowHost {
 public:
  void attach(desktop::AppHandle app) {
    std::lock_guard lock(mutex_);
    app_ = std::move(app);
  }
  void detach() {
    // Declared before the lock, so it is destroyed after the mutex is released. If the handle
    // ended under the lock, a call from its destructor back into this host would block on the same
    // mutex.
    std::optional<desktop::AppHandle> gone;
    std::lock_guard lock(mutex_);
    gone.swap(app_);
  }

  std::string dump_json(const nlohmann::json& value) const override {
    return kestrin::json::dump_sorted(value);
  }
  // Drops the parser's reason and returns none for malformed text. The text `null` is valid and
  // gives a JSON null, which is not the same as none.
  std::optional<nlohmann::json> parse_json(std::string_view text) const override {
    auto doc = kestrin::json::parse_strict(text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
  }
  void log_error(std::string_view message) const override {
    kestrin::log::error(kWindowLogTarget, "{}", message);
  }

  std::optional<app_config::WindowConfig> main_window() const override {
    auto app = handle();
    if (!app) return std::nullopt;
    std::optional<app_config::WindowConfig> found;
    for (const auto& w : app->context().config.windows) {
      // The loop does not stop at a match, so the last window labelled main with `create` set
      // wins; one with `create` unset is passed over.
      if (w.label == "main" && w.create) found = w;
    }
    return found;
  }
  std::string asset_url(std::string_view window_url) const override {
    return desktop::asset_url(window_url);
  }
  bool is_asset_url(std::string_view url) const override { return desktop::is_asset_url(url); }
  desktop::AssetResponse serve_asset(std::string_view url) const override {
    auto app = handle();
    // A raw pointer out of the context, so the local `app` has to stay in scope until the asset is
    // served.
    const auto* assets = app ? app->context().assets.get() : nullptr;
    if (assets != nullptr) return desktop::serve_asset(*assets, url);
    desktop::AssetResponse r;
    r.status = 404;
    r.content_type = "text/plain; charset=utf-8";
    return r;
  }

  void invoke(desktop::Invocation call,
              std::function<void(desktop::CommandResult)> reply) const override {
    auto app = handle();
    // The reply is still called, at once and on the caller's thread, so that a request made after
    // the end does not wait for ever.
    if (!app) return reply(std::unexpected(std::string("the application has ended")));
    app->invoke(std::move(call), std::move(reply));
  }
  void menu_event(std::string_view id) const override {
    if (auto app = handle()) app->menu_event(id);
  }
  std::optional<desktop::Menu> app_menu() const override {
    auto app = handle();
    return app ? app->app_menu() : std::nullopt;
  }
  std::vector<std::string> icon_files() const override {
    std::vector<std::string> files;
    auto app = handle();
    if (!app) return files;
    const auto folder = app->path().resource_dir();
    for (const auto& icon : app->context().config.bundle.icons) {
      // Normalised as text only, without looking at the disk: `./icons/a.png` under `/opt/x`
      // becomes `/opt/x/icons/a.png` whether or not it exists.
      files.push_back((folder / icon).lexically_normal().string());
    }
    return files;
  }
  std::optional<app_config::Icon> default_icon() const override {
    auto app = handle();
    if (!app) return std::nullopt;
    return app->context().default_window_icon;
  }

 private:
  // Returns a copy, so callers use the application without holding the mutex, and a detach
  // meanwhile does not take the handle from under them.
  std::optional<desktop::AppHandle> handle() const {
    std::lock_guard lock(mutex_);
    return app_;
  }

  mutable std::mutex mutex_;
  std::optional<desktop::AppHandle> app_;
};

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::expected<const WindowModule*, std::string> load_window_module() {
  // Never destroyed: the module's code runs until the process ends.
  static LoadedWindowModule* loaded = new LoadedWindowModule(load_window_module_file());
  return loaded->table;
}

WindowFrontEnd::WindowFrontEnd(const WindowModule& module, WindowOptions options)
    : host_(std::make_shared<AppWindowHost>()), window_(module.create_window(host_, options)) {}

WindowFrontEnd::~WindowFrontEnd() = default;

void WindowFrontEnd::deliver_event(std::string_view name, const nlohmann::json& payload) {
  window_->deliver_event(name, payload);
}

std::expected<nlohmann::json, std::string> WindowFrontEnd::carry_out(std::string_view module,
                                                                     std::string_view command,
                                                                     const nlohmann::json& args,
                                                                     std::stop_token stop) {
  struct Answer {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<desktop::CommandResult> result;  // guarded by mu
  };
  // Shared with the reply, which may arrive after a stop has ended the wait and this function has
  // returned.
  auto answer = std::make_shared<Answer>();
  // Called before the lock is taken, so a reply made during the call itself does not deadlock.
  window_->carry_out(std::string(module), std::string(command), args,
                     [answer](desktop::CommandResult r) {
                       std::lock_guard lock(answer->mu);
                       answer->result = std::move(r);
                       answer->cv.notify_all();
                     });
  std::unique_lock lock(answer->mu);
  // False only when a stop was requested and there is still no result; an answer that is already
  // there wins over the stop.
  if (!answer->cv.wait(lock, stop, [&] { return answer->result.has_value(); })) {
    return std::unexpected(
        fmt::format("plugin:{}|{} was stopped: the application is ending", module, command));
  }
  return std::move(*answer->result);
}

void WindowFrontEnd::post(std::string_view module, std::string_view command,
                          const nlohmann::json& args) {
  // Carried out on the main loop in the order given; what it answers concerns no one.
  window_->carry_out(std::string(module), std::string(command), args,
                     [](const desktop::CommandResult&) {});
}

void WindowFrontEnd::show(desktop::AppHandle app) {
  // Attached first, because until then the host reports no main window, icons or menu.
  host_->attach(std::move(app));
  window_->show();
}

void WindowFrontEnd::run(int signal_fd) {
  window_->run(signal_fd);
  // From here on the host answers as if there were no application: commands get an error, assets a
  // 404, and menu events are dropped.
  host_->detach();
}

}  // namespace vexora_studio::window

#if defined(__SANITIZE_ADDRESS__)
// A sanitized program that opens the window's module: the libraries the module brings keep
// thread-local storage that is allocated when they are opened, whose layout the statically linked
// runtime misreads when it tracks it, and its leak check at exit then fails on a bad address. The
// leak check still scans every thread's stack and the storage of the libraries loaded at start.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
