// Kept out of the unity build: GLib's macros stay in this file.
#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>

#include "desktop/file_manager.hpp"

namespace vexora_studio::desktop {

namespace {

// Serves as both the owner's bus name and the interface name in the call below.
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};

// Copies the message, so the text outlives the error that the caller frees.
std::string error_text(GError* error) {
  return error != nullptr ? std::string(error->message) : std::string("unknown error");
}

}  // namespace

std::expected<void, std::string> show_items_in_file_manager(
    const std::vector<std::filesystem::path>& items, std::chrono::milliseconds timeout,
    std::stop_token stop) {
  // One error slot serves every step. GLib wants it null on entry, which holds because each
  // failing step takes the error over and returns.
  GError* raw = nullptr;
  std::unique_ptr<GCancellable, GObjectUnref> cancellable(g_cancellable_new());
  // Triggering `stop` from another thread cancels the blocking calls below; a stop requested
  // beforehand cancels them at once. Declared after the cancellable, the callback is destroyed
  // first, so it cannot use a freed object.
  std::stop_callback cancel_on_stop(stop, [c = cancellable.get()] { g_cancellable_cancel(c); });

  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& item : items) {
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, &raw);
    if (uri == nullptr) {
      std::unique_ptr<GError, GErrorFree> error(raw);
      // The builder has not yet been consumed by g_variant_new, so its partial array must be
      // released here.
      g_variant_builder_clear(&uris);
      return std::unexpected(fmt::format("{} has no file address: {}", item.string(),
                                         error_text(error.get())));
    }
    // The builder copies the string, which is why `uri` can be freed right after.
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  // Built before anything can fail on the bus, so the builder is always consumed.
  GVariant* arguments = g_variant_ref_sink(g_variant_new("(ass)", &uris, ""));

  // A connection of this call's own: the process's shared one would end the program if the bus
  // went away.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable.get(), &raw);
  if (address == nullptr) {
    std::unique_ptr<GError, GErrorFree> error(raw);
    g_variant_unref(arguments);
    return std::unexpected(fmt::format("no session bus: {}", error_text(error.get())));
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable.get(), &raw);
  g_free(address);
  if (bus == nullptr) {
    std::unique_ptr<GError, GErrorFree> error(raw);
    g_variant_unref(arguments);
    return std::unexpected(fmt::format("the session bus does not answer: {}",
                                       error_text(error.get())));
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems", arguments, nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), cancellable.get(), &raw);
  // The arguments were sunk, so the call did not take them over and this function's reference is
  // still to be dropped.
  g_variant_unref(arguments);
  // Passes no cancellable, so a stop that ended the call does not also cut the closing short. Its
  // result is ignored because the outcome is already in `reply`.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::unique_ptr<GError, GErrorFree> error(raw);
    // Removes the "GDBus.Error:..." prefix that GLib puts before an error from the other side,
    // leaving its own words.
    if (error != nullptr) g_dbus_error_strip_remote_error(error.get());
    return std::unexpected(
        fmt::format("no file manager showed the items: {}", error_text(error.get())));
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace vexora_studio::desktop
