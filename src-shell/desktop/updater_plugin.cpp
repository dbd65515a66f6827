// The updater plug-in: the page's way to the program's updater (its endpoints, signature check
// and installation). An offered update is a resource that is downloaded, then installed.
#include <fmt/format.h>

#include <mutex>

#include "desktop/modules.hpp"

namespace vexora_studio::desktop {

using nlohmann::json;

namespace {

// Shared by the resource table and the commands working on it. `update` is filled in before the
// object is added to the table and only read afterwards, so it needs no lock; `package` changes
// later and does.
struct OfferedUpdate {
  Update update;
  std::mutex mu;
  std::optional<std::string> package;  // guarded by mu; verified bytes once downloaded
};

// Turns the page's "rid" argument back into the resource that "check" added. The returned
// shared_ptr keeps the object alive for as long as the command holds it.
std::expected<std::shared_ptr<OfferedUpdate>, std::string> offered(CommandCall& c) {
  auto rid = c.args.find("rid");
  // The negative check comes before the cast to uint32_t below, where -1 would wrap to 4294967295
  // and be looked up as an id.
  if (rid == c.args.end() || !rid->is_number_integer() || rid->get<int64_t>() < 0) {
    return std::unexpected(std::string("missing number argument \"rid\""));
  }
  auto update = c.app.resources().get<OfferedUpdate>(rid->get<uint32_t>());
  if (!update)
    return std::unexpected(fmt::format("resource id {} is invalid", rid->get<int64_t>()));
  return update;
}

// Progress of a download, as the events "updater://download" the page may listen to.
ChunkFn progress_events(AppHandle app) {
  // The handle is captured by value because the callback outlives this function's parameter. The
  // result of emit is dropped, so a failed event does not stop the download.
  return [app](size_t chunk, std::optional<uint64_t> length) mutable {
    (void)app.emit("updater://download",
                   json{{"event", "Progress"},
                        {"chunkLength", chunk},
                        {"contentLength", length ? json(*length) : json(nullptr)}});
  };
}

}  // namespace

Plugin updater_plugin() {
  Plugin p{"updater", {}, nullptr};
  p.commands["check"] =
      Command{CommandRun::Task, [](CommandCall& c) -> CommandResult {
                auto updater = c.app.updater();
                if (!updater) return std::unexpected(updater.error().display());
                auto found = updater->check(c.stop);
                if (!found) return std::unexpected(found.error());
                // Null tells the page that nothing newer is offered, as distinct from a failed
                // check, which was returned above.
                if (!*found) return json(nullptr);
                auto update = std::make_shared<OfferedUpdate>();
                update->update = **found;
                const Update& u = update->update;
                // An empty date or empty notes reach the page as null, not as "".
                json answer{{"currentVersion", u.current_version},
                            {"version", u.version},
                            {"date", u.pub_date.empty() ? json(nullptr) : json(u.pub_date)},
                            {"body", u.notes.empty() ? json(nullptr) : json(u.notes)}};
                // Moving the pointer leaves the object where it is. Each check that finds an
                // update adds a new resource, with no package yet.
                answer["rid"] = c.app.resources().add(std::move(update));
                return answer;
              }};
  p.commands["download"] = Command{CommandRun::Task, [](CommandCall& c) -> CommandResult {
                                     auto update = offered(c);
                                     if (!update) return std::unexpected(update.error());
                                     auto updater = c.app.updater();
                                     if (!updater)
                                       return std::unexpected(updater.error().display());
                                     // Runs without holding `mu`, which is taken only to store the
                                     // bytes; a failed download thus leaves an earlier package in
                                     // place.
                                     auto bytes = updater->download(
                                         (*update)->update, progress_events(c.app), {}, c.stop);
                                     if (!bytes) return std::unexpected(bytes.error());
                                     std::lock_guard lock((*update)->mu);
                                     (*update)->package = std::move(*bytes);
                                     return json(nullptr);
                                   }};
  p.commands["install"] = Command{
      CommandRun::Task, [](CommandCall& c) -> CommandResult {
        auto update = offered(c);
        if (!update) return std::unexpected(update.error());
        auto updater = c.app.updater();
        if (!updater) return std::unexpected(updater.error().display());
        // Held until the install returns: install reads the package through a string_view, which a
        // concurrent "download" on the same rid would otherwise invalidate by replacing the
        // string.
        std::lock_guard lock((*update)->mu);
        if (!(*update)->package) {
          return std::unexpected(
              std::string("plugin:updater|install refused: the update has not been downloaded"));
        }
        auto installed = updater->install(*(*update)->package);
        if (!installed) return std::unexpected(installed.error());
        return json(nullptr);
      }};
  p.commands["download_and_install"] =
      Command{CommandRun::Task, [](CommandCall& c) -> CommandResult {
                auto update = offered(c);
                if (!update) return std::unexpected(update.error());
                auto updater = c.app.updater();
                if (!updater) return std::unexpected(updater.error().display());
                // Leaves the resource's `package` untouched, so a later "install" with this rid is
                // still refused unless "download" has stored one.
                auto done = updater->download_and_install((*update)->update, progress_events(c.app),
                                                          {}, c.stop);
                if (!done) return std::unexpected(done.error());
                return json(nullptr);
              }};
  return p;
}

}  // namespace vexora_studio::desktop
