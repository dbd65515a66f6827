/*
 * Builds the application from its plug-ins, runs it from set-up to exit, and decides whether a
 * call from the user interface may reach a command. Builder::build gathers everything into one
 * shared state that each AppHandle points to, while App alone owns the task runtime.
 * AppHandle::invoke checks plug-in calls against the access-control table and their scope, checks
 * the shell's own commands by origin, then runs the body at once or as a task. One mutex in the
 * state guards the menu, the hooks and the runtime pointer. App::run must end before App is
 * destroyed, since the destructor cuts the handles off from the runtime.
 */
#include "desktop/app.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/logging.hpp"
#include "desktop/app_state.hpp"

namespace vexora_studio::desktop {

namespace {

constexpr std::string_view kAppLogTarget = "desktop";

// "plugin:<module>|<command>" split; none for any other form.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(
    std::string_view name) {
  // "plugin:dialog|open" gives "dialog" and "open"; the first bar splits, so "plugin:a|b|c" gives
  // "a" and "b|c". The views point into the caller's string, which must outlive them.
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const size_t bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return std::pair{name.substr(0, bar), name.substr(bar + 1)};
}

// True when the call comes from a local page and one of the entry's window patterns matches its
// window. An entry for another execution context never applies here, and an entry without windows
// matches nothing. Denials and grants both go through this test.
bool grant_applies(const app_config::GrantEntry& e, const Invocation& call) {
  if (e.context != app_config::ExecutionContext::Local || !call.local_origin) return false;
  for (const auto& w : e.windows) {
    if (glob_match(w, call.window)) return true;
  }
  return false;
}

CommandResult run_body(const Command& cmd, AppHandle& app, const nlohmann::json& args,
                       const ResolvedScope* scope, std::stop_token stop) {
  try {
    // The scope pointer is null for the shell's own commands, so a body must test it before use.
    // Argument access on JSON throws on a wrong type; the catch below turns that into an error
    // answer, so the caller still gets its reply.
    CommandCall call{app, args, scope, std::move(stop)};
    return cmd.body(call);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("command failed: {}", e.what()));
  }
}

// True when an allow or deny entry is an object with the given key. Deny entries count too: a
// scope holding just a denied path still has its path arguments checked. Entries that are not
// objects are passed over.
bool scope_names(const ResolvedScope& s, std::string_view member) {
  for (const auto* list : {&s.allow, &s.deny}) {
    for (const auto& e : *list) {
      if (e.is_object() && e.contains(member)) return true;
    }
  }
  return false;
}

// The refusal of a call whose "path" or "url" argument its scope does not admit; none when the
// scope admits them or names no entry of that kind. Checked here so that no plug-in command can
// act outside its scope by forgetting to look.
std::optional<std::string> outside_scope(const Invocation& call, const ResolvedScope& scope,
                                         const PathResolver& paths) {
  if (auto p = call.args.find("path"); p != call.args.end() && scope_names(scope, "path")) {
    // A "path" that is present but not a string, such as 5, is refused rather than skipped.
    if (!p->is_string() || !scope.allows_path(p->get<std::string>(), paths)) {
      return fmt::format("{} refused: the path is outside the allowed scope", call.command);
    }
  }
  if (auto u = call.args.find("url"); u != call.args.end() && scope_names(scope, "url")) {
    if (!u->is_string() || !scope.allows_url(u->get_ref<const std::string&>())) {
      return fmt::format("{} refused: the address is outside the allowed scope", call.command);
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Compared by ASCII ranges, so the locale plays no part and each byte of a non-ASCII letter
    // fails. "app/ready:1" passes, "app ready" does not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool CommandRegistry::add(std::string name, CommandRun run, CommandFn body) {
  return commands_.try_emplace(std::move(name), Command{run, std::move(body)}).second;
}

// The pointer refers into a map node, so it stays valid while further commands are added.
const Command* CommandRegistry::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, cmd] : commands_) out.push_back(name);
  return out;
}

const app_config::Context& AppHandle::context() const { return state_->context; }
const PathResolver& AppHandle::path() const { return state_->paths; }
const LaunchOptions& AppHandle::launch() const { return state_->launch; }

std::expected<void, EmitError> AppHandle::emit(std::string_view name,
                                               const nlohmann::json& payload) {
  // The name is checked before the front end, so a bad name is reported even when none is
  // attached.
  if (!is_valid_event_name(name)) {
    return std::unexpected(EmitError{fmt::format(
        "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`: {}", name)});
  }
  if (!state_->front_end) return std::unexpected(EmitError{"no front end is attached"});
  state_->front_end->deliver_event(name, payload);
  return {};
}

void AppHandle::invoke(Invocation call, std::function<void(CommandResult)> reply) {
  const Command* cmd = nullptr;
  std::optional<ResolvedScope> scope;
  // A malformed name such as "plugin:|open" does not split and is treated as one of the shell's
  // own commands below.
  if (auto parts = split_plugin_command(call.command)) {
    const auto& acl = state_->context.acl;
    // Denials are read first, so a denial that applies outweighs every grant of the same command.
    if (auto d = acl.denied.find(call.command); d != acl.denied.end()) {
      for (const auto& e : d->second) {
        if (grant_applies(e, call)) {
          return reply(std::unexpected(
              fmt::format("{} denied on window \"{}\"", call.command, call.window)));
        }
      }
    }
    auto granted = acl.allowed.find(call.command);
    if (granted == acl.allowed.end()) {
      return reply(std::unexpected(
          fmt::format("{} not allowed: it is not granted to the user interface", call.command)));
    }
    const app_config::GrantEntry* grant = nullptr;
    // The first grant that applies wins and it alone supplies the command scope; scopes of later
    // matching grants are not merged in, so the order of the entries matters.
    for (const auto& e : granted->second) {
      if (grant_applies(e, call)) {
        grant = &e;
        break;
      }
    }
    if (grant == nullptr) {
      return reply(std::unexpected(fmt::format("{} not allowed on window \"{}\"{}", call.command,
                                               call.window,
                                               call.local_origin ? "" : " from a remote page")));
    }
    ResolvedScope s;
    if (grant->scope_id) {
      if (auto it = acl.command_scopes.find(*grant->scope_id); it != acl.command_scopes.end()) {
        s.allow = it->second.allow;
        s.deny = it->second.deny;
      }
    }
    // The module's global entries are added to those of the command: one allowed entry from the
    // grant and two global ones make three. Deny entries are joined in the same way.
    if (auto g = acl.global_scopes.find(std::string(parts->first)); g != acl.global_scopes.end()) {
      s.allow.insert(s.allow.end(), g->second.allow.begin(), g->second.allow.end());
      s.deny.insert(s.deny.end(), g->second.deny.begin(), g->second.deny.end());
    }
    s.chosen = state_->chosen.of(parts->first);
    // Needs the complete scope, chosen paths included, and therefore comes after all three sources
    // are filled in.
    if (auto refused = outside_scope(call, s, state_->paths)) {
      return reply(std::unexpected(std::move(*refused)));
    }
    scope = std::move(s);
    auto plugin = state_->plugins.find(parts->first);
    if (plugin == state_->plugins.end()) {
      return reply(std::unexpected(fmt::format(
          "{} cannot be carried out: plug-in {} is not registered", call.command, parts->first)));
    }
    auto c = plugin->second.commands.find(parts->second);
    if (c == plugin->second.commands.end()) {
      return reply(std::unexpected(fmt::format("Command {} not found", call.command)));
    }
    cmd = &c->second;
  } else {
    // A page from elsewhere never reaches the shell's own commands.
    if (!call.local_origin) {
      return reply(std::unexpected(fmt::format("{} not allowed from a remote page", call.command)));
    }
    cmd = state_->commands.find(call.command);
    if (cmd == nullptr) {
      return reply(std::unexpected(fmt::format("Command {} not found", call.command)));
    }
  }

  if (cmd->run == CommandRun::AtOnce) {
    // Runs on the caller's thread with an empty stop token, which never signals a stop.
    AppHandle self(state_);
    return reply(run_body(*cmd, self, call.args, scope ? &*scope : nullptr, {}));
  }
  // Shared because both the task and the failure branch below need the callback: once moved into
  // the closure alone, it could not report that the task failed to start.
  auto shared_reply = std::make_shared<std::function<void(CommandResult)>>(std::move(reply));
  auto started =
      spawn(call.command, [state = state_, cmd, args = std::move(call.args),
                           scope = std::move(scope), shared_reply](std::stop_token stop) {
        AppHandle self(state);
        (*shared_reply)(run_body(*cmd, self, args, scope ? &*scope : nullptr, stop));
      });
  if (!started) {
    (*shared_reply)(std::unexpected(
        fmt::format("{} could not start: {}", call.command, started.error().display())));
  }
}

void AppHandle::menu_event(std::string_view id) {
  if (state_->on_menu) {
    AppHandle self(state_);
    state_->on_menu(self, id);
  }
}

void AppHandle::set_app_menu(Menu menu) {
  std::lock_guard lock(state_->mu);
  state_->menu = std::move(menu);
}

std::optional<Menu> AppHandle::app_menu() const {
  std::lock_guard lock(state_->mu);
  return state_->menu;
}

std::expected<void, kestrin::TaskError> AppHandle::spawn(
    std::string name, std::function<void(std::stop_token)> body) {
  // Held across the runtime's own spawn, so that App's destructor cannot clear the pointer and
  // destroy the group between the test and the call.
  std::lock_guard lock(state_->mu);
  if (state_->runtime == nullptr) {
    return std::unexpected(kestrin::TaskError{kestrin::TaskError::Kind::NotStarted, std::move(name),
                                              "the application has ended"});
  }
  return state_->runtime->spawn(std::move(name), std::move(body));
}

ResourceTable& AppHandle::resources() { return state_->resources; }

void AppHandle::allow_chosen_path(std::string_view plugin, ChosenPath chosen) {
  state_->chosen.add(plugin, std::move(chosen));
}

CommandResult AppHandle::front_end_command(std::string_view module, std::string_view command,
                                           const nlohmann::json& args, std::stop_token stop) {
  if (!state_->front_end) {
    return std::unexpected(fmt::format(
        "plugin:{}|{} cannot be carried out: no front end is attached", module, command));
  }
  return state_->front_end->carry_out(module, command, args, std::move(stop));
}

void AppHandle::post_to_front_end(std::string_view module, std::string_view command,
                                  const nlohmann::json& args) {
  // Without a front end the change is dropped silently, whereas front_end_command answers an
  // error.
  if (state_->front_end) state_->front_end->post(module, command, args);
}

std::expected<Updater, UpdaterError> AppHandle::updater() const {
  if (!state_->plugins.contains("updater")) {
    return std::unexpected(
        UpdaterError{UpdaterError::Kind::NotRegistered, "the updater plug-in is not registered"});
  }
  auto it = state_->context.config.plugins.find("updater");
  // "pubkey" must be present as a string even when it is empty; an empty one leaves the
  // installation's key in force.
  if (it == state_->context.config.plugins.end() || !it->second.is_object() ||
      !it->second.contains("pubkey") || !it->second["pubkey"].is_string()) {
    return std::unexpected(
        UpdaterError{UpdaterError::Kind::InvalidSettings, "the updater settings lack \"pubkey\""});
  }
  // The configuration's own endpoints and key come first; the installation's complete them.
  UpdaterSettings settings = state_->launch.updater;
  if (auto e = it->second.find("endpoints"); e != it->second.end() && e->is_array()) {
    std::vector<std::string> endpoints;
    for (const auto& v : *e) {
      if (v.is_string()) endpoints.push_back(v.get<std::string>());
    }
    // With "a", 5, "b" configured and "c" from the installation, the result is "a", "b", "c":
    // entries that are not strings are skipped.
    settings.endpoints.insert(settings.endpoints.begin(), endpoints.begin(), endpoints.end());
  }
  if (auto key = it->second.at("pubkey").get<std::string>(); !key.empty()) settings.pubkey = key;
  if (settings.endpoints.empty()) {
    return std::unexpected(UpdaterError{UpdaterError::Kind::EmptyEndpoints,
                                        "the updater does not have any endpoints set"});
  }
  return Updater(std::move(settings), state_->context.package.version.text());
}

std::string AppHandle::restart(const std::filesystem::path& program) {
  std::function<void()> hook;
  {
    std::lock_guard lock(state_->mu);
    // Copied out so that the hook runs without the lock; a hook calling spawn or app_menu would
    // otherwise lock the same mutex twice.
    hook = state_->restart_hook;
  }
  if (hook) hook();
  // By now the hook has run, so a caller that gets the error text back goes on without whatever
  // the hook ended.
  std::string failed = exec_program(program, state_->launch.args);
  kestrin::log::error(kAppLogTarget, "Failed to restart the application: {}", failed);
  return failed;
}

void AppHandle::set_restart_hook(std::function<void()> hook) {
  std::lock_guard lock(state_->mu);
  state_->restart_hook = std::move(hook);
}

void AppHandle::handle_link_args(const std::vector<std::string>& args) {
  std::function<void(AppHandle&, const std::vector<std::string>&)> handler;
  {
    std::lock_guard lock(state_->mu);
    handler = state_->link_handler;
  }
  AppHandle self(state_);
  // Called outside the lock for the same reason as the restart hook. With no handler installed the
  // arguments are dropped.
  if (handler) handler(self, args);
}

bool AppHandle::built() const { return state_->built.load(); }

void AppHandle::set_link_handler(
    std::function<void(AppHandle&, const std::vector<std::string>&)> handler) {
  std::lock_guard lock(state_->mu);
  state_->link_handler = std::move(handler);
}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(CommandRegistry commands) {
  commands_ = std::move(commands);
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventFn fn) {
  on_menu_ = std::move(fn);
  return *this;
}

std::expected<App, std::string> Builder::build(app_config::Context context, LaunchOptions launch,
                                               std::shared_ptr<FrontEnd> front_end) {
  App app;
  app.runtime_ = std::make_unique<kestrin::TaskGroup>("desktop runtime");
  app.state_ = std::make_shared<detail::AppState>(std::move(context), std::move(launch),
                                                  std::move(front_end));
  auto& st = *app.state_;
  // A plain pointer to the group on the heap; moving App moves the owner but not the group, so it
  // stays valid.
  st.runtime = app.runtime_.get();
  st.commands = std::move(commands_);
  st.setup = std::move(setup_);
  st.on_menu = std::move(on_menu_);
  for (auto& p : plugins_) {
    // Copied first, because the plug-in that holds the name is moved in the same call that uses it
    // as the key.
    std::string name = p.name;
    if (!st.plugins.try_emplace(name, std::move(p)).second) {
      return std::unexpected(fmt::format("plug-in {} is registered twice", name));
    }
    st.plugin_order.push_back(name);
  }
  plugins_.clear();
  AppHandle handle(app.state_);
  // Starts run after all plug-ins are registered, so a start can rely on the others being in the
  // map, though not on later ones having started.
  for (const auto& name : st.plugin_order) {
    const auto& start = st.plugins.find(name)->second.start;
    if (!start) continue;
    auto r = start(handle);
    if (!r) return std::unexpected(fmt::format("plug-in {} failed to start: {}", name, r.error()));
    // The remaining plug-ins are not started, yet the build succeeds; the caller learns of it
    // through ended_by_plugin.
    if (*r == PluginStart::EndProcess) {
      app.ended_by_plugin_ = true;
      break;
    }
  }
  st.built = true;
  return app;
}

App::~App() {
  // A moved-from App has no state, as happens when build returns its result. The body runs before
  // the members are destroyed, so the pointer is cleared while the group still exists.
  if (state_) {
    std::lock_guard lock(state_->mu);
    state_->runtime = nullptr;
  }
}

std::vector<std::string> App::plugin_names() const { return state_->plugin_order; }

// Ready is sent before set-up. If set-up fails, the loop and both exit events are skipped, but the
// tasks are still stopped, as set-up may have spawned some.
int App::run(const std::function<void(AppHandle&)>& loop, const RunEventFn& on_run_event) {
  AppHandle handle(state_);
  int code = 0;
  auto send = [&](RunEventKind kind) -> std::optional<int> {
    if (!on_run_event) return std::nullopt;
    return on_run_event(handle, RunEvent{kind});
  };
  send(RunEventKind::Ready);
  bool setup_failed = false;
  if (state_->setup) {
    auto r = state_->setup(handle);
    if (!r) {
      std::fprintf(stderr, "error while running the application: set-up failed: %s\n",
                   r.error().c_str());
      setup_failed = true;
      code = 101;
    }
  }
  if (!setup_failed) {
    loop(handle);
    send(RunEventKind::ExitRequested);
    // Only the answer to Exit can replace the code 0; answers to Ready and ExitRequested are
    // ignored.
    if (auto c = send(RunEventKind::Exit)) code = *c;
  }
  // Gives tasks five seconds to end; those still running are named in the log and do not change
  // the exit code.
  auto overran = runtime_->stop_and_wait(std::chrono::seconds(5));
  for (const auto& name : overran) {
    kestrin::log::warn(kAppLogTarget, "task {} did not stop in time at exit", name);
  }
  return code;
}

}  // namespace vexora_studio::desktop
