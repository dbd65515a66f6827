/*
 * Puts icons with menus into the desktop's system tray over D-Bus, by the StatusNotifierItem and
 * dbusmenu interfaces. Commands arrive by name with JSON arguments; a new icon gets its data
 * first, then its own bus connection, then its registration with the watcher, whose answer
 * completes the command. Later commands change the stored state and emit signals, and the host
 * reads the new values back through the property and method handlers. Host clicks go the other
 * way, through handlers that call the shared event callbacks. Bus callbacks hold weak pointers, so
 * an item's lifetime rests with the map and with registration calls still waiting for an answer.
 */
#include "window/module/tray_icons.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "window/module/window_commands.hpp"

namespace vexora_studio::window::gtk {

using nlohmann::json;

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Each item registers this same path, which works because each has a connection of its own; a
// second registration on one connection would clash.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Must be the path that the item's "Menu" property hands out, since the host looks there for the
// menu object.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Bounds both the asynchronous calls and the blocking RequestName call in open().
constexpr int kTrayCallTimeoutMs = 5000;

// GDBus dispatches by this description: a method or property missing here never reaches the
// handlers. Every property is read-only, which is why the vtables in open() have no setter.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <method name="ContextMenu">
   <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
  </method>
  <method name="Activate">
   <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
  </method>
  <method name="SecondaryActivate">
   <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
  </method>
  <method name="Scroll">
   <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
  </method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// GDBus checks a call's argument types against this text before on_menu_method runs, so the
// g_variant_get formats there must match these signatures. Change both together.
constexpr const char* kMenuXml = R"XML(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)XML";

// The interface of an XML text above. The node is parsed once and kept for the process, held
// by the caller's static, since its interfaces live inside it.
GDBusInterfaceInfo* tray_interface_info(GDBusNodeInfo* node, const char* name) {
  return node != nullptr ? g_dbus_node_info_lookup_interface(node, name) : nullptr;
}
GDBusInterfaceInfo* item_interface_info() {
  // The order of the two statics matters: the lookup below needs the node parsed. Bad XML leaves
  // both null.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static GDBusInterfaceInfo* info = tray_interface_info(node, kItemInterface);
  return info;
}
GDBusInterfaceInfo* menu_interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  static GDBusInterfaceInfo* info = tray_interface_info(node, kMenuInterface);
  return info;
}

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. The
// remote prefix is stripped, so "GDBus.Error:org.freedesktop.DBus.Error.Failed: busy" becomes
// "busy".
std::string tray_error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  // Copied before the error is freed, as the message lives inside it.
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// Calls `method` and hands its answer, or its error's text, to `done` on the main loop.
void tray_call(GDBusConnection* bus, const char* destination, const char* path,
               const char* interface, const char* method, GVariant* params,
               std::function<void(std::optional<std::string> error)> done) {
  // The C callback carries only a pointer, so the function moves to the heap; the callback below
  // takes it back and deletes it after the one run.
  auto* boxed = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_dbus_connection_call(
      bus, destination, path, interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
      kTrayCallTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::optional<std::string>)>> fn(
            static_cast<std::function<void(std::optional<std::string>)>*>(data));
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // A null answer covers an error from the other side as well as a timeout or a closed
        // connection; each comes with an error set.
        if (answer == nullptr) return (*fn)(tray_error_text(error));
        g_variant_unref(answer);
        (*fn)(std::nullopt);
      },
      boxed);
}

// "_" is the menu's mark of a mnemonic; the page's texts have none.
std::string menu_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A doubled mark shows as one plain underscore: "save_all" is sent as "save__all".
    if (c == '_') out.push_back('_');
    out.push_back(c);
  }
  return out;
}

// One node of the menu, kept in a flat vector. Its position there is the id the host uses for it,
// and position 0 is the root, which the page never sees.
struct TrayMenuEntry {
  // The page's own id, handed to menu_chosen; it plays no part on the bus, where the index is
  // used.
  std::string menu_id;
  std::string text;
  bool enabled = true;
  bool separator = false;
  // Empty for an entry that cannot be checked, which is different from false, a checkable entry
  // that is off.
  std::optional<bool> checked;
  // The accelerator as the menu's "shortcut" names it: the modifiers, then the key.
  std::vector<std::string> shortcut;
  // Indexes into the same vector, in display order. They hold only until take_menu rebuilds it.
  std::vector<int> children;
};

// An accelerator as the menu protocol's "shortcut" names it: the modifiers by its names, then the
// key by GTK's; none when GTK has no such accelerator.
std::vector<std::string> shortcut_of(std::string_view accelerator) {
  std::vector<std::string> parts;
  auto keys = accelerator_keys(accelerator);
  if (!keys) return parts;
  const std::pair<GdkModifierType, const char*> names[] = {{GDK_CONTROL_MASK, "Control"},
                                                           {GDK_MOD1_MASK, "Alt"},
                                                           {GDK_SHIFT_MASK, "Shift"},
                                                           {GDK_SUPER_MASK, "Super"}};
  // The modifiers come out in the order of the table, however the accelerator wrote them:
  // Shift+Ctrl gives "Control", "Shift", then the key's name.
  for (const auto& [mask, name] : names) {
    if ((keys->mods & mask) != 0) parts.emplace_back(name);
  }
  parts.emplace_back(gdk_keyval_name(keys->key));
  return parts;
}

// The host's calls carry only a point, so the rectangle is all zeros. The coordinates become
// doubles so that the JSON holds floating-point numbers throughout. A call stands for a whole
// click, hence the single "Up" state and no "Down" before it.
json click_payload(const std::string& id, int x, int y, const char* button) {
  return json{{"type", "Click"},
              {"id", id},
              {"position", {{"x", static_cast<double>(x)}, {"y", static_cast<double>(y)}}},
              {"rect",
               {{"position", {{"x", 0.0}, {"y", 0.0}}},
                {"size", {{"width", 0.0}, {"height", 0.0}}}}},
              {"button", button},
              {"buttonState", "Up"}};
}

// Takes ownership of the array and its strings, as "^as" in g_variant_get hands them over. A null
// array gives an empty vector.
std::vector<std::string> strv_vector(gchar** strv) {
  std::vector<std::string> out;
  for (gchar** s = strv; s != nullptr && *s != nullptr; ++s) out.emplace_back(*s);
  g_strfreev(strv);
  return out;
}

}  // namespace

// One icon with its menu. It must be owned by a shared_ptr before open(), since the bus callbacks
// are given weak_from_this(). The order is: fill the fields, take_icon and take_menu, open(),
// register_with_watcher(), and close() at the end. The setters may be called without a connection;
// they then only store the value.
class TrayItem : public std::enable_shared_from_this<TrayItem> {
 public:
  // Also cleans up after an open() that stopped halfway, since close() releases just what was set.
  ~TrayItem() { close(); }

  std::string id;
  // Shared by all items of one TrayIcons, so it lasts as long as any item that may still get a
  // host event.
  std::shared_ptr<const TrayEvents> events;
  // The item's bus name, empty until open() has built it; registration sends it to the watcher.
  std::string service;
  std::string title, tooltip;
  // A hidden icon stays registered and is only reported as "Passive"; the host decides what to do
  // with that.
  bool visible = true;
  bool menu_on_left = true;

  // Converts RGBA pixels to the byte order of IconPixmap, alpha first. Anything that is not a full
  // icon leaves the item with none, since the old one is cleared before the checks.
  void take_icon(const json& icon) {
    icon_width_ = icon_height_ = 0;
    argb_.clear();
    if (!icon.is_object() || !icon.contains("rgba") || !icon["rgba"].is_binary()) return;
    const auto& rgba = icon["rgba"].get_binary();
    const int width = icon.value("width", 0), height = icon.value("height", 0);
    // The byte count must match exactly: a 16 by 16 icon needs 1024 bytes. This also makes the
    // length a multiple of 4, so the loop below never reads past the end.
    if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4) return;
    argb_.resize(rgba.size());
    // A pixel with the bytes 10 20 30 FF is stored as FF 10 20 30.
    for (size_t i = 0; i < rgba.size(); i += 4) {
      argb_[i] = rgba[i + 3];
      argb_[i + 1] = rgba[i];
      argb_[i + 2] = rgba[i + 1];
      argb_[i + 3] = rgba[i + 2];
    }
    icon_width_ = width;
    icon_height_ = height;
  }

  // Rebuilds the whole menu. The root is put in first even when there are no items, because
  // has_menu() and the host's requests for id 0 rely on it. Sends no signal; set_menu does that.
  void take_menu(const json& items) {
    entries_.assign(1, TrayMenuEntry{});
    if (items.is_array()) add_entries(0, items);
  }

  // Its connection with the item and its menu, and its name on the bus; the error's text.
  std::optional<std::string> open(unsigned number) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return tray_error_text(error);
    // A connection of its own rather than the shared one from g_bus_get_sync: the object paths are
    // the same for each item, and closing it removes just this icon.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus_ == nullptr) return tray_error_text(error);
    static const GDBusInterfaceVTable item_vtable{&TrayItem::on_item_method,
                                                  &TrayItem::on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{&TrayItem::on_menu_method,
                                                  &TrayItem::on_menu_property, nullptr, {}};
    // GDBus owns the boxed weak pointer and frees it through free_weak when the object is
    // unregistered. A strong pointer here would keep the item alive for as long as it is
    // registered.
    item_object_ = g_dbus_connection_register_object(
        bus_, kItemPath, item_interface_info(), &item_vtable,
        new std::weak_ptr<TrayItem>(weak_from_this()), &TrayItem::free_weak, &error);
    if (item_object_ == 0) return tray_error_text(error);
    menu_object_ = g_dbus_connection_register_object(
        bus_, kMenuPath, menu_interface_info(), &menu_vtable,
        new std::weak_ptr<TrayItem>(weak_from_this()), &TrayItem::free_weak, &error);
    if (menu_object_ == 0) return tray_error_text(error);
    // The process id and the number make the name unique: process 4321 with number 2 gets
    // "org.kde.StatusNotifierItem-4321-2". The objects are registered before the name is claimed,
    // so whoever finds the name can already call them.
    service = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), number);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", service.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTrayCallTimeoutMs, nullptr, &error);
    if (owned == nullptr) return tray_error_text(error);
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    // 1 means that this connection is now the name's primary owner. Any other reply counts as
    // failure, as the watcher would find someone else behind the name.
    if (reply != 1) return fmt::format("the name {} is taken on the session bus", service);
    return std::nullopt;
  }

  // Registers the item with the watcher; `done` gets the watcher's refusal, if any. Once taken,
  // the item registers again with each watcher that replaces this one.
  void register_with_watcher(std::function<void(std::optional<std::string>)> done) {
    tray_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
              g_variant_new("(s)", service.c_str()),
              [self = shared_from_this(), done = std::move(done)](std::optional<std::string> e) {
                // The item may have been closed during the wait, so the connection is checked
                // again. A nonzero watch_ means this is a repeated registration, which must not
                // start a second watch.
                if (!e && self->bus_ != nullptr && self->watch_ == 0) self->watch_watcher();
                done(std::move(e));
              });
  }

  // May be called repeatedly: each id is reset to zero and the connection to null, so a later
  // call, such as the destructor's, does nothing.
  void close() {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    watch_ = 0;
    if (bus_ == nullptr) return;
    // The objects go before the connection, while it can still be used to unregister them.
    if (item_object_ != 0) g_dbus_connection_unregister_object(bus_, item_object_);
    if (menu_object_ != 0) g_dbus_connection_unregister_object(bus_, menu_object_);
    item_object_ = menu_object_ = 0;
    // Closing gives the name up: the watcher sees the item go.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
  }

  void set_title(const json& value) {
    title = value.is_string() ? value.get<std::string>() : "";
    changed({"Title"}, "NewTitle", nullptr);
  }
  void set_tooltip(const json& value) {
    tooltip = value.is_string() ? value.get<std::string>() : "";
    changed({"ToolTip"}, "NewToolTip", nullptr);
  }
  void set_icon(const json& value) {
    take_icon(value);
    changed({"IconPixmap"}, "NewIcon", nullptr);
  }
  void set_visible(bool value) {
    visible = value;
    // The status text is passed as the signal's argument; the other signals of the item have none,
    // and the host reads the property again.
    changed({"Status"}, "NewStatus", g_variant_new("(s)", status()));
  }
  void set_menu_on_left(bool value) {
    menu_on_left = value;
    // The item interface declares no signal for this property, so only PropertiesChanged reports
    // it.
    changed({"ItemIsMenu"}, nullptr, nullptr);
  }
  void set_menu(const json& items) {
    take_menu(items);
    // Counted up even without a connection, so that GetLayout never gives a changed menu under an
    // old revision.
    ++revision_;
    if (bus_ != nullptr) {
      // Parent 0 is the root: the host is told to fetch the whole tree again, as all indexes may
      // have changed.
      g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                    g_variant_new("(ui)", revision_, 0), nullptr);
    }
    // Going from no entries to some, or back, changes ItemIsMenu even though menu_on_left stays
    // the same.
    changed({"ItemIsMenu"}, nullptr, nullptr);
  }

 private:
  // Appends the items depth first. For A with a submenu holding B, followed by C, the indexes are
  // A 1, B 2 and C 3; the root's children are 1 and 3, and A's child is 2.
  void add_entries(int parent, const json& items) {
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      TrayMenuEntry entry;
      entry.menu_id = item.value("id", "");
      entry.text = item.value("text", "");
      entry.enabled = item.value("enabled", true);
      entry.separator = item.value("separator", false);
      // A missing, null or other non-boolean value leaves the entry without a check mark instead
      // of making it unchecked.
      if (auto c = item.find("checked"); c != item.end() && c->is_boolean()) {
        entry.checked = c->get<bool>();
      }
      entry.shortcut = shortcut_of(item.value("accelerator", ""));
      const int index = static_cast<int>(entries_.size());
      entries_.push_back(std::move(entry));
      // The parent is looked up by index after the push, because push_back may move the vector and
      // a reference taken earlier would dangle.
      entries_[static_cast<size_t>(parent)].children.push_back(index);
      add_entries(index, item.value("items", json::array()));
    }
  }

  const char* status() const { return visible ? "Active" : "Passive"; }

  // An array with one picture, or an empty array when take_icon found no usable icon.
  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (icon_width_ > 0) {
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", icon_width_, icon_height_, bytes);
    }
    return g_variant_builder_end(&b);
  }

  // Answers the host's reads and also supplies the values for changed(), so both ways give the
  // same result. The returned value is floating, and whoever takes it owns it.
  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(id.c_str());
    if (name == "Title") return g_variant_new_string(title.c_str());
    if (name == "Status") return g_variant_new_string(status());
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (name == "ToolTip") {
      // The fields are icon name, pictures, title and description; the text goes into the title,
      // the rest stays empty.
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip.c_str(), "");
    }
    // Without entries this is false whatever menu_on_left says, so that a left click still reaches
    // Activate.
    if (name == "ItemIsMenu") return g_variant_new_boolean(menu_on_left && has_menu());
    // The path is given even for an empty menu, since the menu object is registered either way and
    // a later set_menu can fill it.
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // IconName, OverlayIconName, AttentionIconName, AttentionMovieName, IconThemePath.
    return g_variant_new_string("");
  }

  // Relies on the root always being there; front() of an empty vector would be undefined.
  bool has_menu() const { return !entries_.front().children.empty(); }

  // PropertiesChanged with the new values, and the item's own signal when it has one.
  void changed(std::initializer_list<const char*> names, const char* signal, GVariant* args) {
    if (bus_ == nullptr) {
      // Nothing will consume the floating value without a connection, so it is sunk and released
      // here; otherwise it would leak.
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("a{sv}"));
    for (const char* name : names) g_variant_builder_add(&values, "{sv}", name, property(name));
    g_dbus_connection_emit_signal(
        bus_, nullptr, kItemPath, kPropertiesInterface, "PropertiesChanged",
        g_variant_new("(s@a{sv}@as)", kItemInterface, g_variant_builder_end(&values),
                      g_variant_new_strv(nullptr, 0)),
        nullptr);
    if (signal != nullptr) {
      g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, args,
                                    nullptr);
    }
  }

  // The entry's properties, only those of `names` unless it is empty.
  GVariant* entry_properties(int index, const std::vector<std::string>& names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // Consumes the value whether or not it is wanted, so callers can pass a fresh one and forget
    // it.
    auto add = [&](const char* name, GVariant* value) {
      bool wanted = names.empty();
      for (const auto& n : names) wanted = wanted || n == name;
      if (wanted) {
        g_variant_builder_add(&b, "{sv}", name, value);
      } else {
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    const TrayMenuEntry& e = entries_[static_cast<size_t>(index)];
    // The root has no text of its own; it only says that its children form a menu.
    if (index == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (e.separator) {
      add("type", g_variant_new_string("separator"));
    } else {
      add("label", g_variant_new_string(menu_label(e.text).c_str()));
      add("enabled", g_variant_new_boolean(e.enabled));
      add("visible", g_variant_new_boolean(TRUE));
      if (e.checked) {
        add("toggle-type", g_variant_new_string("checkmark"));
        add("toggle-state", g_variant_new_int32(*e.checked ? 1 : 0));
      }
      // Only entries without children carry a shortcut. The protocol wants a list of key presses,
      // each a list of names, so the one accelerator becomes the single element of the outer
      // array.
      if (!e.shortcut.empty() && e.children.empty()) {
        GVariantBuilder keys;
        g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
        for (const auto& part : e.shortcut) g_variant_builder_add(&keys, "s", part.c_str());
        GVariantBuilder presses;
        g_variant_builder_init(&presses, G_VARIANT_TYPE("aas"));
        g_variant_builder_add_value(&presses, g_variant_builder_end(&keys));
        add("shortcut", g_variant_builder_end(&presses));
      }
      if (!e.children.empty()) add("children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&b);
  }

  // Builds the subtree by recursion. A depth of 0 leaves the children out, 1 gives the direct
  // children with empty child lists, and a negative depth means no limit and is passed down as -1.
  GVariant* layout(int index, int depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (int child : entries_[static_cast<size_t>(index)].children) {
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
      }
    }
    // "av" takes the builder itself and ends it, so it must not be used again or cleared here.
    return g_variant_new("(i@a{sv}av)", index, entry_properties(index, names), &children);
  }

  // Every index from the host must pass this before it is used, since the host may still hold ids
  // of a menu that set_menu has since replaced.
  bool valid_entry(int index) const {
    return index >= 0 && static_cast<size_t>(index) < entries_.size();
  }

  // An event of the host on an entry; false when there is no such entry.
  bool menu_event(int index, std::string_view event) {
    if (!valid_entry(index)) return false;
    TrayMenuEntry& e = entries_[static_cast<size_t>(index)];
    // True means only that the entry exists. Events other than a click, and clicks on the root,
    // separators, disabled entries or submenus, are accepted and do nothing.
    if (event != "clicked" || index == 0 || e.separator || !e.enabled || !e.children.empty()) {
      return true;
    }
    // The check mark is toggled here and reported with ItemsPropertiesUpdated. The layout is
    // unchanged, so the revision stays as it is.
    if (e.checked) {
      e.checked = !*e.checked;
      GVariantBuilder updated;
      g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
      g_variant_builder_add(&updated, "(i@a{sv})", index,
                            entry_properties(index, {"toggle-state"}));
      g_dbus_connection_emit_signal(
          bus_, nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
          g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                        g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
          nullptr);
    }
    // Copied because the callback may lead back to set_menu, which rebuilds entries_ and would
    // leave the reference e dangling.
    const std::string chosen = e.menu_id;
    if (events->menu_chosen) events->menu_chosen(chosen);
    return true;
  }

  // Started once the watcher has taken the item, and ended by close().
  void watch_watcher() {
    watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
          auto self = static_cast<std::weak_ptr<TrayItem>*>(data)->lock();
          if (!self || self->bus_ == nullptr) return;
          // The first call only records the owner: with nothing stored there is no replacement. If
          // ":1.5" was stored and ":1.9" appears, the new watcher does not know the item, so it
          // registers again.
          const bool replaced = !self->watcher_owner_.empty() && self->watcher_owner_ != owner;
          self->watcher_owner_ = owner;
          // No command waits for this registration, so its result is dropped; watch_ is already
          // set and the watch goes on.
          if (replaced) self->register_with_watcher([](std::optional<std::string>) {});
        },
        nullptr, new std::weak_ptr<TrayItem>(weak_from_this()), &TrayItem::free_weak);
  }

  static void free_weak(gpointer data) { delete static_cast<std::weak_ptr<TrayItem>*>(data); }

  static void on_item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* params,
                             GDBusMethodInvocation* invocation, gpointer data) {
    // The locked pointer keeps the item alive through the callback, even if a click leads to its
    // removal.
    auto self = static_cast<std::weak_ptr<TrayItem>*>(data)->lock();
    if (!self) {
      return g_dbus_method_invocation_return_error_literal(
          invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the tray icon is gone");
    }
    // Activate, SecondaryActivate and ContextMenu become the left, middle and right button. Scroll
    // gives no button and is answered without an event.
    const std::string_view name = method;
    const char* button = name == "Activate"            ? "Left"
                         : name == "SecondaryActivate" ? "Middle"
                         : name == "ContextMenu"       ? "Right"
                                                       : nullptr;
    if (button != nullptr) {
      gint32 x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      if (self->events->clicked) self->events->clicked(click_payload(self->id, x, y, button));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError** error, gpointer data) {
    auto self = static_cast<std::weak_ptr<TrayItem>*>(data)->lock();
    if (!self) {
      g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                          "the tray icon is gone");
      return nullptr;
    }
    return self->property(name);
  }

  // These values are the same for every item, so the user data is not needed.
  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError**, gpointer) {
    const std::string_view n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // Serves the host's menu calls. Each branch must answer the invocation exactly once, because
  // answering gives it up; no_entry counts as an answer.
  static void on_menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* params,
                             GDBusMethodInvocation* invocation, gpointer data) {
    auto self = static_cast<std::weak_ptr<TrayItem>*>(data)->lock();
    auto no_entry = [invocation](int index) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "the menu has no entry %d", index);
    };
    if (!self) {
      return g_dbus_method_invocation_return_error_literal(
          invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the tray icon is gone");
    }
    const std::string_view name = method;
    if (name == "GetLayout") {
      gint32 parent = 0, depth = 0;
      gchar** names = nullptr;
      g_variant_get(params, "(ii^as)", &parent, &depth, &names);
      // Turns the names into a vector and frees them at once, so the early returns below have
      // nothing to release.
      const auto wanted = strv_vector(names);
      if (!self->valid_entry(parent)) return no_entry(parent);
      return g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(u@(ia{sv}av))", self->revision_, self->layout(parent, depth, wanted)));
    }
    if (name == "GetGroupProperties") {
      GVariant* ids = nullptr;
      gchar** names = nullptr;
      g_variant_get(params, "(@ai^as)", &ids, &names);
      const auto wanted = strv_vector(names);
      gsize count = 0;
      const auto* id_list =
          static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      // Copied because the id array lives inside ids, which is released on the next line.
      std::vector<int> indexes(id_list, id_list + count);
      g_variant_unref(ids);
      // An empty request means every entry, the root included.
      if (indexes.empty()) {
        for (size_t i = 0; i < self->entries_.size(); ++i) indexes.push_back(static_cast<int>(i));
      }
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      for (int index : indexes) {
        // Unknown ids are left out of the answer, not reported; the method has no field for
        // errors.
        if (!self->valid_entry(index)) continue;
        g_variant_builder_add(&out, "(i@a{sv})", index, self->entry_properties(index, wanted));
      }
      return g_dbus_method_invocation_return_value(invocation,
                                                   g_variant_new("(@a(ia{sv}))",
                                                                 g_variant_builder_end(&out)));
    }
    if (name == "GetProperty") {
      gint32 index = 0;
      const gchar* property = nullptr;
      g_variant_get(params, "(i&s)", &index, &property);
      if (!self->valid_entry(index)) return no_entry(index);
      // Filtering by the one name builds a dictionary with at most one value.
      GVariant* all = g_variant_ref_sink(self->entry_properties(index, {property}));
      GVariant* value = g_variant_lookup_value(all, property, nullptr);
      g_variant_unref(all);
      // Also reached for a known property that this entry lacks, such as "toggle-state" on an
      // entry that cannot be checked.
      if (value == nullptr) {
        return g_dbus_method_invocation_return_error(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "the entry %d has no %s", index,
            property);
      }
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }
    if (name == "Event") {
      gint32 index = 0;
      const gchar* event = nullptr;
      GVariant* event_data = nullptr;
      guint32 timestamp = 0;
      g_variant_get(params, "(i&s@vu)", &index, &event, &event_data, &timestamp);
      g_variant_unref(event_data);
      // The event name points into params, which belongs to the invocation and may go when it is
      // answered, so it is copied first.
      const std::string event_id = event;
      // Answered first: the host waits for no work of the page.
      if (!self->valid_entry(index)) return no_entry(index);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->menu_event(index, event_id);
      return;
    }
    if (name == "EventGroup") {
      GVariantIter* iter = nullptr;
      g_variant_get(params, "(a(isvu))", &iter);
      std::vector<std::pair<int, std::string>> group;
      gint32 index = 0;
      const gchar* event = nullptr;
      GVariant* event_data = nullptr;
      guint32 timestamp = 0;
      // The loop frees or overwrites its variables on each turn, so the names are copied into
      // group. Leaving it early would leave event_data to be freed by hand.
      while (g_variant_iter_loop(iter, "(i&svu)", &index, &event, &event_data, &timestamp)) {
        group.emplace_back(index, event);
      }
      g_variant_iter_free(iter);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      size_t failed = 0;
      for (const auto& [i, e] : group) {
        if (!self->valid_entry(i)) {
          g_variant_builder_add(&errors, "i", i);
          ++failed;
        }
      }
      // Only a group in which every id is unknown is an error. With 3 entries, the ids 1 and 99
      // give the answer [99] and the event for 1 is carried out; an empty group gets an empty
      // list.
      if (!group.empty() && failed == group.size()) {
        g_variant_builder_clear(&errors);
        return no_entry(group.front().first);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      // Runs after the answer, as for a single event. menu_event checks each index again, which
      // skips the failed ids and those lost if an earlier event changed the menu.
      for (const auto& [i, e] : group) self->menu_event(i, e);
      return;
    }
    if (name == "AboutToShow") {
      gint32 index = 0;
      g_variant_get(params, "(i)", &index);
      if (!self->valid_entry(index)) return no_entry(index);
      // Menu changes are announced by LayoutUpdated when they happen, so showing a menu never
      // calls for a refresh.
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    }
    // AboutToShowGroup: nothing needs an update; the ids that name no entry.
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    gsize count = 0;
    const auto* id_list =
        static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    GVariantBuilder updates, errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < count; ++i) {
      if (!self->valid_entry(id_list[i])) g_variant_builder_add(&errors, "i", id_list[i]);
    }
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(aiai)", &updates, &errors));
  }

  // Null before open() and after close(); the setters and callbacks take this as the sign that
  // there is nothing to notify.
  GDBusConnection* bus_ = nullptr;
  // Zero means not registered or not watching, which GDBus never returns for a success.
  guint item_object_ = 0, menu_object_ = 0, watch_ = 0;
  std::string watcher_owner_;  // the watcher that took the item
  // Both are zero when there is no icon, whatever was set before; pixmaps() tests only the width.
  int icon_width_ = 0, icon_height_ = 0;
  std::vector<uint8_t> argb_;
  std::vector<TrayMenuEntry> entries_{TrayMenuEntry{}};  // the first: the menu's root
  // Sent with each layout, so the host can tell whether the one it holds is out of date.
  guint32 revision_ = 1;
};

// The map is held by a shared_ptr because a registration may be answered after this object is
// gone, and its callback still looks the item up there.
TrayIcons::TrayIcons(TrayEvents events)
    : events_(std::make_shared<const TrayEvents>(std::move(events))),
      items_(std::make_shared<std::map<std::string, std::shared_ptr<TrayItem>>>()) {}

TrayIcons::~TrayIcons() { clear(); }

void TrayIcons::clear() {
  // Closed explicitly, since a registration still waiting holds the item too and clearing the map
  // alone would leave its icon in the tray.
  for (auto& [id, item] : *items_) item->close();
  items_->clear();
}

// Carries out one tray command and calls reply once with its result. All commands answer before
// returning except a "new" that got as far as registering, which answers when the watcher does.
void TrayIcons::carry_out(const std::string& command, const json& args,
                          std::function<void(desktop::CommandResult)> reply) {
  const std::string name = fmt::format("plugin:tray|{}", command);
  // Uses reply by reference, so it must not be called once "new" has moved reply into the
  // registration callback.
  auto failure = [&](std::string text) { reply(std::unexpected(std::move(text))); };
  // Asked anew for every command, with a blocking call, because a host can come or go at any time.
  if (!tray_host_runs()) {
    return failure(
        fmt::format("{} cannot be carried out: no system tray host runs on the session bus", name));
  }
  // Without an icon's id: only whether a host runs.
  if (!args.contains("id")) return reply(json(nullptr));
  const std::string id = args.value("id", "");
  if (command == "new") {
    // The id is taken from the moment the item enters the map, so a second "new" is refused even
    // while the first still waits for the watcher.
    if (items_->contains(id)) {
      return failure(fmt::format("{}: a tray icon with the id {} exists", name, id));
    }
    auto item = std::make_shared<TrayItem>();
    item->id = id;
    item->events = events_;
    item->take_icon(args.value("icon", json()));
    item->take_menu(args.value("menu", json()));
    const json tooltip = args.value("tooltip", json()), title = args.value("title", json());
    item->tooltip = tooltip.is_string() ? tooltip.get<std::string>() : "";
    item->title = title.is_string() ? title.get<std::string>() : "";
    item->menu_on_left = args.value("showMenuOnLeftClick", true);
    // The number is used up even when open() fails, so the next try gets a fresh bus name. The
    // failed item was never in the map and is closed by its destructor.
    if (auto failed = item->open(next_++)) {
      return failure(fmt::format("{} failed: {}", name, *failed));
    }
    (*items_)[id] = item;
    item->register_with_watcher([items = items_, item, id, name, reply = std::move(reply)](
                                    std::optional<std::string> refused) {
      if (!refused) return reply(json(nullptr));
      item->close();
      // While the watcher was deciding, the id may have been removed and given to a new icon. Only
      // this very item is erased, not its successor.
      if (auto it = items->find(id); it != items->end() && it->second == item) items->erase(it);
      reply(std::unexpected(
          fmt::format("{} failed: the tray host did not take the icon: {}", name, *refused)));
    });
    return;
  }
  auto it = items_->find(id);
  // Answered before the check for a missing icon, because here an unknown id is a plain false and
  // not an error.
  if (command == "get_by_id") return reply(json(it != items_->end()));
  if (it == items_->end()) return failure(fmt::format("{}: no tray icon has the id {}", name, id));
  TrayItem& item = *it->second;
  if (command == "remove_by_id") {
    // Closed before it is erased, so that the icon goes at once even if a pending registration
    // still holds the item. The reference item must not be used after the erase.
    item.close();
    items_->erase(it);
  } else if (command == "set_icon") {
    // A missing or null argument clears the value: no icon here, no entries for set_menu, an empty
    // text for the tooltip and title.
    item.set_icon(args.value("icon", json()));
  } else if (command == "set_menu") {
    item.set_menu(args.value("menu", json()));
  } else if (command == "set_tooltip") {
    item.set_tooltip(args.value("tooltip", json()));
  } else if (command == "set_title") {
    item.set_title(args.value("title", json()));
  } else if (command == "set_visible") {
    item.set_visible(args.value("visible", true));
  } else if (command == "set_show_menu_on_left_click") {
    item.set_menu_on_left(args.value("onLeft", true));
  } else if (command != "set_temp_dir_path") {
    return failure(fmt::format("Command {} not found", name));
  }
  reply(json(nullptr));
}

// Asks the bus whether the watcher's name has an owner, blocking for up to 2 seconds. No session
// bus, an error or a timeout all count as no host.
bool tray_host_runs() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  // This is the process's shared connection, so only the reference is dropped; it must not be
  // closed as an item closes its own.
  g_object_unref(bus);
  if (owner == nullptr) return false;
  gboolean has = FALSE;
  g_variant_get(owner, "(b)", &has);
  g_variant_unref(owner);
  return has != FALSE;
}

}  // namespace vexora_studio::window::gtk
