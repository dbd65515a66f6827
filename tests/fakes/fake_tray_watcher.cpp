/*
 * A private session bus connection, run on its own thread and main loop, takes the
 * StatusNotifierWatcher name and answers tray items that register. The constructor waits until
 * serve() reports through finish_start() that it is ready or has failed. Callbacks on that thread
 * write the registrations, items and signals under the State mutex, and the accessors copy them
 * out under the same mutex. call() and property() use the same connection from the caller's thread
 * to query an item and turn its answer into JSON. The destructor joins the thread before it
 * releases the GLib objects.
 */
#include "fakes/fake_tray_watcher.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrin::fakes {

using nlohmann::json;

namespace {

constexpr const char* kFakeWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kFakeWatcherXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)XML";

// Takes ownership of the error and frees it, so callers must not use it again; the strip removes
// the prefix that GDBus puts before a remote error's own message.
std::string fake_error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// Recurses through containers. Tuples, dictionary entries and most arrays become JSON arrays,
// string-keyed dictionaries become objects, and a variant is replaced by what it holds, so ('a',
// <5>) gives ["a", 5].
json variant_json(GVariant* v) {
  auto children = [v] {
    json out = json::array();
    for (gsize i = 0; i < g_variant_n_children(v); ++i) {
      GVariant* child = g_variant_get_child_value(v, i);
      out.push_back(variant_json(child));
      g_variant_unref(child);
    }
    return out;
  };
  switch (g_variant_classify(v)) {
    case G_VARIANT_CLASS_BOOLEAN:
      return g_variant_get_boolean(v) != FALSE;
    case G_VARIANT_CLASS_BYTE:
      return g_variant_get_byte(v);
    case G_VARIANT_CLASS_INT16:
      return g_variant_get_int16(v);
    case G_VARIANT_CLASS_UINT16:
      return g_variant_get_uint16(v);
    case G_VARIANT_CLASS_INT32:
      return g_variant_get_int32(v);
    case G_VARIANT_CLASS_UINT32:
      return g_variant_get_uint32(v);
    case G_VARIANT_CLASS_INT64:
      return g_variant_get_int64(v);
    case G_VARIANT_CLASS_UINT64:
      return g_variant_get_uint64(v);
    case G_VARIANT_CLASS_HANDLE:
      return g_variant_get_handle(v);
    case G_VARIANT_CLASS_DOUBLE:
      return g_variant_get_double(v);
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
      return g_variant_get_string(v, nullptr);
    case G_VARIANT_CLASS_VARIANT: {
      GVariant* inner = g_variant_get_variant(v);
      json out = variant_json(inner);
      g_variant_unref(inner);
      return out;
    }
    case G_VARIANT_CLASS_ARRAY: {
      const GVariantType* element = g_variant_type_element(g_variant_get_type(v));
      // The type decides, not the contents, so an empty a{sv} gives {} and not []. The key test
      // must follow the entry test, as only dictionary entries have a key type.
      if (g_variant_type_is_dict_entry(element) &&
          g_variant_type_equal(g_variant_type_key(element), G_VARIANT_TYPE_STRING)) {
        json out = json::object();
        for (const auto& entry : children()) out[entry[0].get<std::string>()] = entry[1];
        return out;
      }
      return children();
    }
    case G_VARIANT_CLASS_MAYBE:
      return g_variant_n_children(v) == 0 ? json(nullptr) : children()[0];
    case G_VARIANT_CLASS_TUPLE:
    case G_VARIANT_CLASS_DICT_ENTRY:
      return children();
  }
  return nullptr;
}

}  // namespace

struct FakeTrayWatcher::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool ready = false;                        // guarded by mu
  std::string error;                         // guarded by mu
  bool refusing = false;                     // guarded by mu
  std::vector<Registration> registrations;   // guarded by mu
  std::vector<std::string> items;            // guarded by mu
  // (sender, interface, member) of every signal seen.
  std::vector<std::tuple<std::string, std::string, std::string>> signals;  // guarded by mu

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;  // set before ready, read afterwards
  std::thread thread;

  // Called once on each path through serve(), with an empty text for success; the constructor
  // stays blocked until it runs.
  void finish_start(std::string failure) {
    std::lock_guard lock(mu);
    error = std::move(failure);
    ready = true;
    cv.notify_all();
  }

  // On the fake's thread: connects, takes the name, serves until the loop is quit.
  void serve() {
    // GDBus delivers calls and signals to the context that is the thread default when they are
    // registered, so this must come before the registrations for the callbacks to run on this
    // thread.
    g_main_context_push_thread_default(context);
    GError* error_out = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error_out);
    if (address != nullptr) {
      // A connection of its own, not the process's shared one, so closing it below disturbs no
      // other user. The message bus flag makes it say Hello and get a unique name, without which
      // the bus takes no other calls.
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error_out);
      g_free(address);
    }
    if (bus == nullptr) {
      finish_start("no session bus: " + fake_error_text(error_out));
      g_main_context_pop_thread_default(context);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFakeWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{&State::on_method, &State::on_property, nullptr, {}};
    const guint object = g_dbus_connection_register_object(
        bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, &error_out);
    g_dbus_node_info_unref(node);
    // Subscribed before the name is taken, so that the departure of an item that found the watcher
    // by name is not missed.
    const guint owners = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_owner_changed,
        this, nullptr);
    const guint all = g_dbus_connection_signal_subscribe(
        bus, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &State::on_signal, this, nullptr);
    std::string failure;
    if (object == 0) {
      failure = fake_error_text(error_out);
    } else {
      // The name is asked for after the object is exported, so a client that sees the name can
      // already reach the object. Only a reply of 1 counts as owning it; any other becomes the
      // start error.
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", kFakeWatcherName, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error_out);
      guint32 reply = 0;
      if (owned == nullptr) {
        failure = fake_error_text(error_out);
      } else {
        g_variant_get(owned, "(u)", &reply);
        g_variant_unref(owned);
        if (reply != 1) failure = "the watcher's name is taken on this bus";
      }
    }
    // Copied, not moved, since the next line tests it. Calls that arrive before the loop runs wait
    // in the context; after a failure the loop is skipped and only the clean-up follows.
    finish_start(failure);
    if (failure.empty()) g_main_loop_run(loop);
    g_dbus_connection_signal_unsubscribe(bus, all);
    g_dbus_connection_signal_unsubscribe(bus, owners);
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    // Closing also gives up the name. bus stays set, so after a start that failed past the
    // connection, call() gets an error from the closed connection.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_main_context_pop_thread_default(context);
  }

  static void on_method(GDBusConnection* connection, const gchar* sender, const gchar*,
                        const gchar*, const gchar* method, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    // Only items count here: a host's registration gets an empty reply and leaves no trace.
    if (std::string_view(method) != "RegisterStatusNotifierItem") {
      return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    const gchar* given = nullptr;
    g_variant_get(params, "(&s)", &given);
    std::string service = given;
    {
      std::lock_guard lock(self->mu);
      if (self->refusing) {
        return g_dbus_method_invocation_return_error_literal(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "this tray takes no icons");
      }
    }
    // A bus name's owner, asked at once; a path names an object of the caller's.
    std::string owner = sender;
    if (!service.starts_with("/")) {
      GVariant* answer = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetNameOwner", g_variant_new("(s)", service.c_str()), G_VARIANT_TYPE("(s)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (answer == nullptr) {
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                     G_DBUS_ERROR_NAME_HAS_NO_OWNER,
                                                     "%s has no owner", service.c_str());
      }
      const gchar* name = nullptr;
      g_variant_get(answer, "(&s)", &name);
      owner = name;
      g_variant_unref(answer);
    }
    {
      std::lock_guard lock(self->mu);
      self->registrations.push_back({service, owner});
      // Every accepted registration is kept, repeats included, but a service is listed once: two
      // calls with "/Item" give two registrations and one item.
      if (std::find(self->items.begin(), self->items.end(), service) == self->items.end()) {
        self->items.push_back(service);
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  kFakeWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service.c_str()), nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string_view n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // The remaining declared property is the item list. Its strings are borrowed until
    // g_variant_new_strv() copies them, so the lock must last to the return; the length is passed
    // because the vector has no closing null.
    std::lock_guard lock(self->mu);
    std::vector<const gchar*> names;
    for (const auto& s : self->items) names.push_back(s.c_str());
    return g_variant_new_strv(names.data(), static_cast<gssize>(names.size()));
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant* params, gpointer data) {
    auto* self = static_cast<State*>(data);
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty new owner means the name is gone; a name gained or handed over leaves the items
    // alone.
    if (*new_owner != '\0') return;
    std::lock_guard lock(self->mu);
    // A bus name gone, or a connection gone with the paths it registered.
    std::erase_if(self->items, [&](const std::string& service) {
      if (service == name) return true;
      for (const auto& r : self->registrations) {
        // A path has no bus name of its own to watch: "/Item" from ":1.7" goes when the unique
        // name ":1.7" does. registrations is left as it was.
        if (r.service == service && r.owner == name && service.starts_with("/")) return true;
      }
      return false;
    });
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*,
                        const gchar* interface, const gchar* member, GVariant*, gpointer data) {
    auto* self = static_cast<State*>(data);
    std::lock_guard lock(self->mu);
    self->signals.emplace_back(sender != nullptr ? sender : "", interface, member);
  }
};

FakeTrayWatcher::FakeTrayWatcher() : state_(std::make_shared<State>()) {
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // The raw pointer stays valid, because the destructor joins the thread before state_ is
  // released.
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->ready; });
}

FakeTrayWatcher::~FakeTrayWatcher() {
  g_main_loop_quit(state_->loop);
  state_->thread.join();
  // Released only after the join, as serve() uses the connection and the context to its end.
  if (state_->bus != nullptr) g_object_unref(state_->bus);
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

std::string FakeTrayWatcher::error() const {
  std::lock_guard lock(state_->mu);
  return state_->error;
}

std::vector<FakeTrayWatcher::Registration> FakeTrayWatcher::registrations() const {
  std::lock_guard lock(state_->mu);
  return state_->registrations;
}

std::vector<std::string> FakeTrayWatcher::items() const {
  std::lock_guard lock(state_->mu);
  return state_->items;
}

// The bus stamps a client's signals with its unique name, so owner has to be one such as ":1.7",
// as a Registration keeps it, and not a well-known name. Members come in order of arrival, repeats
// included.
std::vector<std::string> FakeTrayWatcher::signals_from(const std::string& owner,
                                                       const std::string& interface) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [sender, iface, member] : state_->signals) {
    if (sender == owner && iface == interface) out.push_back(member);
  }
  return out;
}

void FakeTrayWatcher::set_refusing(bool refusing) {
  std::lock_guard lock(state_->mu);
  state_->refusing = refusing;
}

// args is GVariant text and must be a tuple, "()" for none or "(1, 'a')" for two. The result holds
// the output values as an array even when there is only one; a method without results gives [].
// The call waits up to 5000 ms on the caller's thread.
std::expected<json, std::string> FakeTrayWatcher::call(const std::string& destination,
                                                       const std::string& path,
                                                       const std::string& interface,
                                                       const std::string& method,
                                                       const std::string& args) const {
  if (state_->bus == nullptr) return std::unexpected(std::string("the watcher has no bus"));
  GError* error = nullptr;
  GVariant* params = g_variant_parse(nullptr, args.c_str(), nullptr, nullptr, &error);
  if (params == nullptr) return std::unexpected("bad arguments: " + fake_error_text(error));
  GVariant* answer = g_dbus_connection_call_sync(
      state_->bus, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), params,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (answer == nullptr) return std::unexpected(fake_error_text(error));
  json out = variant_json(answer);
  g_variant_unref(answer);
  return out;
}

std::expected<json, std::string> FakeTrayWatcher::property(const std::string& destination,
                                                           const std::string& path,
                                                           const std::string& interface,
                                                           const std::string& name) const {
  // Printing the pair gives text that call() can parse back, with quotes escaped where needed;
  // ref_sink takes over the floating reference so that it can be dropped here.
  GVariant* args = g_variant_ref_sink(g_variant_new("(ss)", interface.c_str(), name.c_str()));
  gchar* text = g_variant_print(args, FALSE);
  g_variant_unref(args);
  auto answer = call(destination, path, "org.freedesktop.DBus.Properties", "Get", text);
  g_free(text);
  if (!answer) return answer;
  // Get returns one variant, so the array has one element, already unwrapped.
  return (*answer)[0];
}

// ready() runs on the caller's thread with no lock held, so it may use the accessors. It is tried
// at least once, even with a zero limit, and again after the last sleep, so the wait can pass the
// limit by about 20 ms.
bool FakeTrayWatcher::wait_for(const std::function<bool()>& ready,
                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kestrin::fakes
