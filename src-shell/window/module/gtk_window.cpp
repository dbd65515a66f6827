// The window's module: a GTK window with a WebKit web view (window_module.hpp).
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/modules.hpp"
#include "window/module/tray_icons.hpp"
#include "window/module/window_commands.hpp"
#include "window/window_module.hpp"

namespace vexora_studio::window {

using nlohmann::json;

namespace {

// The name has to match three places: window.webkit.messageHandlers.vexora in the bridge script,
// the detail after "::" of the signal connected in create_window, and the registration there. A
// mismatch leaves the page's messages without a receiver.
constexpr const char* kHandlerName = "vexora";
// Events for a page that does not listen yet; past this many the oldest go.
constexpr size_t kHeldEventLimit = 4096;

// Injected at the start of every top-level document. Delivery goes through a frozen, read-only
// property so that the page's own scripts cannot take it over.
constexpr std::string_view kBridgeScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.vexora;
  if (!channel) return;
  const post = (message) => channel.postMessage(JSON.stringify(message));
  const listeners = new Set();
  let listening = false;
  const api = Object.freeze({
    invoke(command, args) {
      return post({kind: "invoke", command: String(command), args: args == null ? {} : args})
          .then((text) => {
            const answer = JSON.parse(text);
            if (answer.ok) return answer.value;
            throw answer.error;
          });
    },
    listen(fn) {
      listeners.add(fn);
      if (!listening) {
        listening = true;
        post({kind: "listen"});
      }
      return () => listeners.delete(fn);
    },
  });
  const deliver = (event) => {
    for (const fn of listeners) {
      try { fn(event.name, event.payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__VEXORA__", {value: api});
  Object.defineProperty(window, "__VEXORA_DELIVER__", {value: deliver});
})();)JS";

// Runs `fn` on the main loop, whichever thread calls.
void on_main_loop(std::function<void()> fn) {
  // The callable lives on the heap because the source may run long after the caller has returned.
  // Removing the source runs the destroy callback, so the box is freed once, after its one run or
  // when the source goes without running.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Without this the idle source would stay installed and run the same callable on each turn
        // of the loop.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The script that hands one event to the page's listeners.
std::string delivery_script(const WindowHost& host, std::string_view name, const json& payload) {
  // The dumped JSON is placed in the call as a JavaScript object literal, so no further quoting is
  // applied. A name "a" with payload 1 becomes
  // window.__VEXORA_DELIVER__({"name":"a","payload":1}), give or take the dump's spacing and key
  // order.
  return fmt::format("window.__VEXORA_DELIVER__({})",
                     host.dump_json(json{{"name", name}, {"payload", payload}}));
}

// Takes ownership of the error and frees it, so the caller must not use it afterwards. A null
// error gives "unknown error", and the text is copied before the free.
std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The label or the image of a menu entry: its child, or a part of the box of one with an icon.
GtkWidget* entry_part(GtkWidget* entry, GType type) {
  // The type check also accepts derived types: asking for GTK_TYPE_LABEL finds the accelerator
  // label that menu items carry. The search goes one level into a box and takes the first match;
  // an entry without a child, or with another kind of child, gives null.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(entry));
  if (child == nullptr) return nullptr;
  if (G_TYPE_CHECK_INSTANCE_TYPE(child, type)) return child;
  if (!GTK_IS_BOX(child)) return nullptr;
  GtkWidget* found = nullptr;
  GList* parts = gtk_container_get_children(GTK_CONTAINER(child));
  for (GList* p = parts; p != nullptr && found == nullptr; p = p->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(p->data, type)) found = GTK_WIDGET(p->data);
  }
  g_list_free(parts);
  return found;
}

// The entries of a menu and of its submenus, depth first, each with its shell.
void each_menu_entry(GtkWidget* shell, const std::function<void(GtkWidget*)>& fn) {
  // Null is accepted so that callers can pass a menu bar, context menu or submenu that may not
  // exist; this is also what ends the recursion at an entry without a submenu.
  if (shell == nullptr) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c != nullptr; c = c->next) {
    GtkWidget* w = GTK_WIDGET(c->data);
    // The submenu is read from the same widget after `fn` returns, so `fn` must not destroy the
    // entry it is given. Callers that change entries collect them first and act after the walk.
    fn(w);
    if (GTK_IS_MENU_ITEM(w)) each_menu_entry(gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)), fn);
  }
  g_list_free(children);
}

// The number is stored in the pointer itself rather than behind it, so nothing is freed. A widget
// without the data gives 0, the same as an entry whose key is 0, which is why update_menu ignores
// key 0.
uint32_t entry_key(GtkWidget* entry) {
  return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(entry), "menu-key"));
}

// The entries of a menu as they show: {"text","enabled","checked" (check items),"accelerator"
// (as its label shows it),"icon" ([width,height]),"items" (a submenu's)}, or {"separator":true}.
json describe_menu(GtkWidget* shell) {
  json out = json::array();
  if (shell == nullptr) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c != nullptr; c = c->next) {
    GtkWidget* w = GTK_WIDGET(c->data);
    // Separators are handled first because they have no text, state or submenu to describe.
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out.push_back({{"separator", true}});
      continue;
    }
    GtkWidget* label = entry_part(w, GTK_TYPE_LABEL);
    json entry{{"text", label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : ""},
               {"enabled", gtk_widget_get_sensitive(w) != FALSE}};
    if (GTK_IS_CHECK_MENU_ITEM(w)) {
      entry["checked"] = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) != FALSE;
    }
    // The accelerator is read back from the label, not from the menu's data, so the result tells
    // what GTK shows. A key of 0 means that none was set, and the field is then left out.
    if (label != nullptr && GTK_IS_ACCEL_LABEL(label)) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
      if (key != 0) {
        gchar* shown = gtk_accelerator_get_label(key, mods);
        entry["accelerator"] = shown;
        g_free(shown);
      }
    }
    if (GtkWidget* image = entry_part(w, GTK_TYPE_IMAGE)) {
      // The image lends its pixbuf, so there is no reference to give back. The size is that of the
      // picture after icon_menu_item has scaled it.
      GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(image));
      entry["icon"] = {gdk_pixbuf_get_width(shown), gdk_pixbuf_get_height(shown)};
    }
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) {
      // The submenu is described by the same function, so nested menus appear as nested arrays of
      // any depth.
      entry["items"] = describe_menu(sub);
    }
    out.push_back(std::move(entry));
  }
  g_list_free(children);
  return out;
}

// The fields have no lock: the widgets and the event queue belong to the main loop's thread, and
// GtkWebWindow passes work from other threads there through on_main_loop. It is held by shared_ptr
// so that queued work, running scripts and tray callbacks can keep it alive or test whether it
// still exists.
struct WindowImpl : std::enable_shared_from_this<WindowImpl> {
  std::shared_ptr<const WindowHost> host;
  WindowOptions options;
  // Null before create_window and again once the window is destroyed, so a null check here and on
  // the view is how the methods tell a closed window.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set when a page of the app's own asks to listen, and cleared when a new load starts. While it
  // is false, deliver queues events in `held`.
  bool page_listening = false;
  std::deque<std::string> held;  // delivery scripts for a page that does not listen yet
  GtkWidget* menu_bar = nullptr;
  GtkWidget* popup = nullptr;  // the context menu
  // The menus' own keys (desktop::Menu::key), by which their changes find them.
  uint32_t menu_bar_key = 0, popup_key = 0;
  GtkAccelGroup* accelerators = nullptr;  // the menu bar's, owned by the window
  std::string probe_input;
  guint probe_source = 0;
  guint signal_source = 0;
  bool devtools = false;
  std::unique_ptr<gtk::TrayIcons> trays;  // made by the first tray command

  // Routes a command by module: menus and the tray are handled with this object's own state, the
  // rest goes to gtk::carry_out_command with the current window and view. Each path hands `reply`
  // on or calls it once. It must run on the main loop's thread because it touches widgets
  // directly.
  void carry_out(const std::string& module, const std::string& command, const json& args,
                 std::function<void(desktop::CommandResult)> reply) {
    if (module == "menu" && (command == "set_as_app_menu" || command == "set_as_window_menu")) {
      if (window == nullptr) {
        return reply(std::unexpected(
            fmt::format("plugin:menu|{} cannot be carried out: the window is closed", command)));
      }
      // The arguments are not used here: build_menu asks the host for the application menu, so the
      // host must hold the new menu before this command arrives. The window's one child is the
      // vertical box made in create_window.
      build_menu(gtk_bin_get_child(GTK_BIN(window)));
      return reply(json(nullptr));
    }
    if (module == "menu" && command == "update") {
      update_menu(args);
      return reply(json(nullptr));
    }
    if (module == "tray") {
      if (!trays) {
        // Chosen tray menu entries go where the menu bar's go; clicks reach the page.
        std::weak_ptr<WindowImpl> weak = weak_from_this();
        // The callbacks hold a weak pointer because this object owns the tray icons; a strong one
        // would form a cycle and neither would be freed. Once the window object is gone, a late
        // tray event does nothing.
        trays = std::make_unique<gtk::TrayIcons>(gtk::TrayEvents{
            [weak](std::string_view id) {
              if (auto self = weak.lock()) self->activate_menu_item(id);
            },
            [weak](const json& payload) {
              if (auto self = weak.lock()) {
                self->deliver(delivery_script(*self->host, desktop::kTrayEvent, payload));
              }
            }});
      }
      return trays->carry_out(command, args, std::move(reply));
    }
    if (module == "menu" && command == "popup") {
      if (window == nullptr) {
        return reply(
            std::unexpected(std::string("plugin:menu|popup cannot be carried out: the window is "
                                        "closed")));
      }
      show_popup(args);
      return reply(json(nullptr));
    }
    gtk::carry_out_command(gtk::CommandTarget{window, view, devtools}, module, command, args,
                           std::move(reply));
  }

  // The context menu's items while it shows, each as its text, or [text, width, height] for one
  // with an image; null when none shows.
  json shown_popup() const {
    // The menu widget stays in `popup` after it closes, so its existence is not enough; being
    // mapped is what tells that it shows.
    if (popup == nullptr || !gtk_widget_get_mapped(popup)) return nullptr;
    json out = json::array();
    GList* children = gtk_container_get_children(GTK_CONTAINER(popup));
    for (GList* c = children; c != nullptr; c = c->next) {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
      GtkWidget* box = gtk_bin_get_child(GTK_BIN(c->data));
      // An entry with an image has a box as its child and therefore no label of its own, which
      // sends it to the longer form below.
      if (label != nullptr || !GTK_IS_BOX(box)) {
        out.push_back(label != nullptr ? label : "");
        continue;
      }
      json entry = json::array();
      GList* parts = gtk_container_get_children(GTK_CONTAINER(box));
      for (GList* p = parts; p != nullptr; p = p->next) {
        if (GTK_IS_LABEL(p->data)) {
          // The text is inserted at the front because the box holds the image first. An image of
          // 16 by 16 before "Open" gives [16,16] and then ["Open",16,16].
          entry.insert(entry.begin(), gtk_label_get_text(GTK_LABEL(p->data)));
        }
        if (GTK_IS_IMAGE(p->data)) {
          GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(p->data));
          entry.push_back(gdk_pixbuf_get_width(shown));
          entry.push_back(gdk_pixbuf_get_height(shown));
        }
      }
      g_list_free(parts);
      out.push_back(entry);
    }
    g_list_free(children);
    return out;
  }

  // Reads the state back from GTK, so it reports what took effect rather than what was asked for.
  // A closed window gives an empty object.
  json inspect() const {
    json out = json::object();
    if (window == nullptr) return out;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    const char* title = gtk_window_get_title(GTK_WINDOW(window));
    json icons = json::array();
    GList* list = gtk_window_get_icon_list(GTK_WINDOW(window));
    for (GList* i = list; i != nullptr; i = i->next) {
      auto* pixbuf = static_cast<GdkPixbuf*>(i->data);
      icons.push_back({gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)});
    }
    // Frees the list alone, since the pixbufs in it still belong to the window.
    g_list_free(list);
    // This waits for the clipboard's owner to answer and runs the main loop meanwhile, so other
    // handlers may run before it returns. It gives null when the clipboard holds no text, and
    // otherwise a string that is freed below.
    gchar* text =
        gtk_clipboard_wait_for_text(gtk_widget_get_clipboard(window, GDK_SELECTION_CLIPBOARD));
    out = json{{"title", title != nullptr ? title : ""},
               {"width", width},
               {"height", height},
               {"icons", icons},
               {"clipboard", text != nullptr ? json(text) : json(nullptr)},
               {"zoom", view != nullptr ? webkit_web_view_get_zoom_level(view) : 0.0},
               {"popup", shown_popup()},
               {"menus",
                {{"bar", menu_bar != nullptr ? describe_menu(menu_bar) : json(nullptr)},
                 {"popup", popup != nullptr && gtk_widget_get_mapped(popup) ? describe_menu(popup)
                                                                            : json(nullptr)}}}};
    g_free(text);
    return out;
  }

  // Writes one JSON document and a newline to the probe's descriptor, and does nothing unless the
  // probe is on and has one. The newline is what separates answers for the reader.
  void probe_line(const json& line) {
    if (!options.probe || options.probe_out_fd < 0) return;
    std::string text = host->dump_json(line) + "\n";
    std::string_view rest = text;
    // A write may take just part of the text: if 4 of 10 bytes go out, the remaining 6 are tried
    // next. An interrupted call is repeated, while any other error or a write of nothing gives up
    // the rest of the line.
    while (!rest.empty()) {
      ssize_t n = ::write(options.probe_out_fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Runs the script in the page, or holds it until the page listens. With a closed window the
  // script is dropped.
  void deliver(std::string script) {
    if (view == nullptr) return;
    if (!page_listening) {
      // The oldest script makes room for the newest, so the queue never exceeds the limit: with
      // 4096 held, one more event removes the first and the count stays at 4096.
      if (held.size() >= kHeldEventLimit) held.pop_front();
      held.push_back(std::move(script));
      return;
    }
    // No completion callback is given, so the outcome of the script is not looked at. The length
    // is passed explicitly, so the text need not end at a null character.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void start_listening() {
    // The flag has to be set before the loop: otherwise deliver would put each script back into
    // `held`, and the loop would not end. Held events go out in the order they came, ahead of any
    // later one.
    page_listening = true;
    while (!held.empty()) {
      std::string script = std::move(held.front());
      held.pop_front();
      deliver(std::move(script));
    }
  }

  // Looks at the view's present address on each call, because the view may have moved to a page
  // that is not the app's own. No view or no address counts as not local.
  bool page_is_local() const {
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    return uri != nullptr && host->is_asset_url(uri);
  }

  // One message of the page: {"kind":"invoke","command":…,"args":…} or {"kind":"listen"}.
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Both are held until the answer, which may come from another thread after this returns.
    webkit_script_message_reply_ref(reply);
    // The answer gives up the reply's and the context's references, so it must be called once and
    // no more. It captures what it needs itself, not this object, and may be called from any
    // thread: the text is made there, and the JavaScript value on the main loop.
    auto answer = [host = host, reply,
                   ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))](
                      const desktop::CommandResult& r) {
      json body = r ? json{{"ok", true}, {"value", *r}} : json{{"ok", false}, {"error", r.error()}};
      std::string text = host->dump_json(body);
      on_main_loop([reply, ctx, text = std::move(text)] {
        JSCValue* v = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    };
    // Stays empty for a value that is no string, text that does not parse and JSON that is no
    // object; all three get the same error.
    std::optional<json> message;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      if (auto doc = host->parse_json(text); doc && doc->is_object()) message = *doc;
      g_free(text);
    }
    if (!message) return answer(std::unexpected(std::string("Invalid request: not a message")));
    const std::string kind = message->value("kind", "");
    if (kind == "listen") {
      // A page from elsewhere still gets a success answer, but its request does not start
      // delivery, so the app's events stay in the queue.
      if (page_is_local()) start_listening();
      return answer(json(nullptr));
    }
    auto command = message->find("command");
    if (kind != "invoke" || command == message->end() || !command->is_string()) {
      return answer(std::unexpected(std::string("Invalid request: expected a command")));
    }
    desktop::Invocation call;
    call.command = command->get<std::string>();
    // Missing or null arguments leave the invocation's default in place; any other value that is
    // no object is refused before the host sees it.
    if (auto args = message->find("args"); args != message->end() && !args->is_null()) {
      if (!args->is_object()) {
        return answer(std::unexpected(std::string("Invalid request: \"args\" must be an object")));
      }
      call.args = *args;
    }
    call.window = "main";
    // Settled here, when the message arrives, so a later navigation does not change what origin
    // the host sees for this call.
    call.local_origin = page_is_local();
    // The host receives its own copy of `answer` and may call it after this method has returned,
    // which is what the references taken above are for.
    host->invoke(std::move(call), answer);
  }

  // Answers a request for the app's own address scheme with what the host returns, its status and
  // headers included. The view's first page comes this way too when its address has that scheme.
  void serve(WebKitURISchemeRequest* request) {
    const desktop::AssetResponse r = host->serve_asset(webkit_uri_scheme_request_get_uri(request));
    const gsize size = r.body.size();
    // The body is copied because `r` ends with this method while WebKit may read the stream later.
    // The stream owns the copy and releases it with g_free.
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(r.body.data(), size),
                                                               static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    // Once headers are given they are the response's own: the type must be among them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    for (const auto& [name, value] : r.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // The response takes over the headers, so they are not freed here, unlike the response and the
    // stream, whose references are dropped below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The common end of a choice from the menu bar, the context menu or the tray. The host is told
  // first, then the page, so the backend's handler has been called before the event is sent or
  // queued for the page.
  void activate_menu_item(std::string_view id) {
    host->menu_event(id);
    deliver(delivery_script(*host, desktop::kMenuEvent, json{{"id", std::string(id)}}));
  }

  // An item with its image before its text, the image at most menu-icon size.
  static GtkWidget* icon_menu_item(const desktop::MenuItem& item) {
    GtkWidget* w = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    const auto& icon = *item.icon;
    // GdkPixbuf reads height rows of width * 4 bytes, so the buffer must have exactly that size:
    // 16 by 16 needs 1024 bytes. An icon that does not fit is left out and the entry shows its
    // text alone. The size_t start keeps the product from overflowing 32 bits.
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() == size_t{icon.width} * icon.height * 4) {
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      const int width = static_cast<int>(icon.width), height = static_cast<int>(icon.height);
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
      g_bytes_unref(bytes);
      int size = 16;
      gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &size, nullptr);
      // An image over the limit on either side is made size by size, so with a limit of 16 one of
      // 64 by 64 becomes 16 by 16. A smaller image keeps its size.
      if (width > size || height > size) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
        g_object_unref(pixbuf);
        pixbuf = scaled;
      }
      gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pixbuf), FALSE, FALSE, 0);
      // The image widget holds its own reference to the pixbuf, so the one from its making is
      // given up here.
      g_object_unref(pixbuf);
    }
    // An accelerator label, as a plain item has, so that the entry's accelerator shows.
    GtkWidget* label = gtk_accel_label_new(item.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), w);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w), box);
    return w;
  }

  // An entry of `item` in `shell` at `position` (-1: at the end). Its accelerator shows, and
  // where `acting` (the menu bar's entries) a press of it chooses the entry as a click does.
  GtkWidget* add_menu_entry(GtkWidget* shell, const desktop::MenuItem& item, bool acting,
                            int position = -1) {
    GtkWidget* w = nullptr;
    if (item.separator) {
      w = gtk_separator_menu_item_new();
      // A separator gets its key too, so that update_menu can find it and replace it, for instance
      // by an ordinary entry.
      g_object_set_data(G_OBJECT(w), "menu-key", GUINT_TO_POINTER(item.key));
      gtk_menu_shell_insert(GTK_MENU_SHELL(shell), w, position);
      return w;
    }
    if (item.icon) {
      w = icon_menu_item(item);
    } else {
      w = item.checked ? gtk_check_menu_item_new_with_label(item.text.c_str())
                       : gtk_menu_item_new_with_label(item.text.c_str());
    }
    // GTK emits "activate" when a check item's state is changed, so the state is set before the
    // handler below is connected; setting it later would report a choice that nobody made.
    if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), *item.checked);
    gtk_widget_set_sensitive(w, item.enabled);
    // The entry owns this copy of the id and frees it when it is destroyed. The activate handler
    // reads it from here, since `item` may be gone by the time of a click.
    g_object_set_data_full(G_OBJECT(w), "menu-id", g_strdup(item.id.c_str()), g_free);
    g_object_set_data(G_OBJECT(w), "menu-key", GUINT_TO_POINTER(item.key));
    if (!item.items.empty()) {
      GtkWidget* sub = gtk_menu_new();
      // The children are built by the same function and inherit `acting`, so accelerators deep in
      // the menu bar work as well. An entry with a submenu gets neither a handler nor an
      // accelerator: it opens its submenu and is not itself a choice.
      for (const auto& child : item.items) add_menu_entry(sub, child, acting);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
    } else {
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                         auto* self = static_cast<WindowImpl*>(data);
                         self->activate_menu_item(
                             static_cast<const char*>(g_object_get_data(G_OBJECT(w), "menu-id")));
                       }),
                       this);
      GtkWidget* label = entry_part(w, GTK_TYPE_ACCEL_LABEL);
      // Text that gives no key combination leaves the entry without an accelerator, and the entry
      // is still made.
      if (auto keys = gtk::accelerator_keys(item.accelerator); keys && label != nullptr) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keys->key, keys->mods);
        // Context menu entries stop at showing the keys. Were they added to the window's group as
        // well, a press could choose an entry of a menu that is not open.
        if (acting && accelerators != nullptr) {
          gtk_widget_add_accelerator(w, "activate", accelerators, keys->key, keys->mods,
                                     GTK_ACCEL_VISIBLE);
        }
      }
    }
    gtk_menu_shell_insert(GTK_MENU_SHELL(shell), w, position);
    return w;
  }

  // The entries of `shell` replaced by those of `items`, the shell staying where it shows.
  void refill_menu(GtkWidget* shell, const std::vector<desktop::MenuItem>& items, bool acting) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    // The list is a copy of the container's, so destroying the children while walking it does not
    // disturb the walk.
    for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    for (const auto& item : items) gtk_widget_show_all(add_menu_entry(shell, item, acting));
  }

  // One entry made anew from `item`, in its place. A submenu keeps its own entry and has its
  // entries made anew, so that it stays open while they change.
  void renew_entry(GtkWidget* entry, const desktop::MenuItem& item, bool acting) {
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(entry));
    // A submenu is kept when both the old entry and the new item have one and the item has no icon
    // and is no separator. The other cases need a different widget or child, so they take the
    // longer way of replacing the entry.
    if (sub != nullptr && !item.items.empty() && !item.icon && !item.separator) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(entry), item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      refill_menu(sub, item.items, acting);
      return;
    }
    GtkWidget* shell = gtk_widget_get_parent(entry);
    GList* siblings = gtk_container_get_children(GTK_CONTAINER(shell));
    // The place is read before the entry is destroyed. For the third of five entries it is 2;
    // after the removal, inserting at 2 puts the new entry third again.
    const int position = g_list_index(siblings, entry);
    g_list_free(siblings);
    gtk_widget_destroy(entry);
    gtk_widget_show_all(add_menu_entry(shell, item, acting, position));
  }

  // A change of the menu module's: {"key": the changed menu resource's, "item": it as it is now}.
  // Every entry of that resource on screen is made anew, and a menu bar or context menu that is
  // that resource gets its entries anew.
  void update_menu(const json& args) {
    const uint32_t key = args.value("key", 0u);
    // Entries that belong to no menu resource carry 0 as well, so going on would renew all of them
    // from one item.
    if (key == 0) return;
    const desktop::MenuItem item = popup_item_of(args.value("item", json::object()));
    if (window != nullptr && menu_bar_key == key) {
      // The bar is rebuilt from the host's menu rather than from `item`. It uses build_menu_bar,
      // not build_menu, because the keys are renewed once at the end for all the changes.
      build_menu_bar(gtk_bin_get_child(GTK_BIN(window)));
    }
    if (popup != nullptr && popup_key == key) refill_menu(popup, item.items, false);
    std::vector<std::pair<GtkWidget*, bool>> found;
    // This pairing comes after the rebuild above, so it sees the new menu bar and not the
    // destroyed one. The flag keeps accelerators acting in the bar and merely shown in the context
    // menu.
    for (auto [shell, acting] : {std::pair{menu_bar, true}, std::pair{popup, false}}) {
      each_menu_entry(shell, [&, acting = acting](GtkWidget* w) {
        if (entry_key(w) == key) found.emplace_back(w, acting);
      });
    }
    // Renewing destroys and inserts widgets, which would upset the walk if it were done inside it;
    // hence the list of matches first.
    for (auto [w, acting] : found) renew_entry(w, item, acting);
    renew_keys();
  }

  // A menu item as the menu module hands it over: {"id","text","enabled","checked"
  // (a check item's state),"separator","accelerator","icon","key","items"}.
  static desktop::MenuItem popup_item_of(const json& value) {
    desktop::MenuItem item(value.value("id", ""), value.value("text", ""));
    item.enabled = value.value("enabled", true);
    item.separator = value.value("separator", false);
    item.accelerator = value.value("accelerator", "");
    item.key = value.value("key", 0u);
    // The check state is optional: absent, null or of another type means a plain entry, while
    // false means a check item that is off.
    if (auto c = value.find("checked"); c != value.end() && c->is_boolean()) {
      item.checked = c->get<bool>();
    }
    if (auto i = value.find("icon"); i != value.end() && i->is_object()) {
      app_config::Icon icon;
      icon.width = i->value("width", 0u);
      icon.height = i->value("height", 0u);
      icon.rgba = i->value("rgba", std::vector<uint8_t>{});
      item.icon = std::move(icon);
    }
    for (const auto& child : value.value("items", json::array())) {
      item.items.push_back(popup_item_of(child));
    }
    return item;
  }

  // The context menu, in place of the one shown before: at "at" ({"x","y"} in logical pixels
  // of the page, also as {"Logical":{…}} or {"Physical":{…}}), else at the pointer.
  void show_popup(const json& args) {
    // The last menu is kept after it closes, for its chosen entry and for inspection, and goes
    // when the next one is built.
    if (popup != nullptr) gtk_widget_destroy(popup);
    popup = gtk_menu_new();
    // Remembered so that update_menu can refill this menu while it shows, when the resource itself
    // changes rather than one of its entries.
    popup_key = args.value("key", 0u);
    for (const auto& item : args.value("items", json::array())) {
      add_menu_entry(popup, popup_item_of(item), false);
    }
    // Attaching ties the menu to the window: it is destroyed along with it, which is why the
    // "destroy" handler clears `popup` too.
    gtk_menu_attach_to_widget(GTK_MENU(popup), window, nullptr);
    gtk_widget_show_all(popup);
    const json at = args.value("at", json());
    GdkWindow* surface = gtk_widget_get_window(view != nullptr ? GTK_WIDGET(view) : window);
    // The page's call is no event of GTK's: the menu takes a press of the pointer at the window
    // as its trigger, for the pointer's position and the menu's grab.
    GdkEvent* trigger = gtk_get_current_event();
    if (trigger == nullptr && surface != nullptr) {
      trigger = gdk_event_new(GDK_BUTTON_PRESS);
      // Freeing the event drops a reference to its window, so it must hold one of its own.
      trigger->button.window = GDK_WINDOW(g_object_ref(surface));
      trigger->button.time = GDK_CURRENT_TIME;
      GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
      gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
    }
    if (!at.is_object() || surface == nullptr) {
      gtk_menu_popup_at_pointer(GTK_MENU(popup), trigger);
      if (trigger != nullptr) gdk_event_free(trigger);
      return;
    }
    const json* point = &at;
    double scale = 1.0;
    if (auto l = at.find("Logical"); l != at.end() && l->is_object()) {
      point = &*l;
    } else if (auto ph = at.find("Physical"); ph != at.end() && ph->is_object()) {
      point = &*ph;
      scale = gtk_widget_get_scale_factor(window);
    }
    // Physical pixels are divided by the window's scale: {"x":300,"y":150} at scale 2 gives 150
    // and 75. Logical and bare positions are divided by 1. A missing coordinate counts as 0 and
    // fractions are cut off. The menu's top left corner is placed at that point.
    GdkRectangle rect{static_cast<int>(point->value("x", 0.0) / scale),
                      static_cast<int>(point->value("y", 0.0) / scale), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup), surface, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
  }

  // GTK renews the window's table of the keys it acts on when the main loop has idle time after
  // the accelerators changed; a press that comes first finds the old table and acts on nothing.
  // On a busy loop that is any press right after a change, so the table is renewed at once, and a
  // change of the menu bar acts from its answer on.
  void renew_keys() {
    if (window != nullptr) g_signal_emit_by_name(window, "keys-changed");
  }

  // The application menu as the window's menu bar, in place of the one shown before.
  void build_menu(GtkWidget* box) {
    build_menu_bar(box);
    renew_keys();
  }

  // The menu bar alone, for a caller that renews the keys once it has made all its changes.
  void build_menu_bar(GtkWidget* box) {
    if (menu_bar != nullptr) gtk_widget_destroy(menu_bar);
    // Cleared at once because the method may return below without making a new bar, and other
    // methods test this pointer.
    menu_bar = nullptr;
    auto menu = host->app_menu();
    // The key is kept even for an empty menu that shows no bar. When entries are added to it
    // later, update_menu recognises the key and builds the bar then.
    menu_bar_key = menu ? menu->key : 0;
    if (!menu || menu->items.empty()) return;
    menu_bar = gtk_menu_bar_new();
    for (const auto& item : menu->items) add_menu_entry(menu_bar, item, true);
    gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
    // Packing puts the bar after the web view, which is already in the box, so it is moved to the
    // front to stand above it.
    gtk_box_reorder_child(GTK_BOX(box), menu_bar, 0);
    gtk_widget_show_all(menu_bar);
  }

  // Handles one line of the probe. The fields are tested in turn and the first that fits decides,
  // so "script" wins over "menu" in the same request. Without an "id" there is no answer, since
  // the reader could not match one to its request.
  void probe_request(std::string_view line) {
    auto doc = host->parse_json(line);
    if (!doc || !doc->is_object() || !doc->contains("id")) return;
    const json id = (*doc)["id"];
    auto reply = [this, id](const desktop::CommandResult& r) {
      probe_line(r ? json{{"id", id}, {"result", *r}} : json{{"id", id}, {"error", r.error()}});
    };
    if (auto script = doc->find("script"); script != doc->end() && script->is_string()) {
      if (view == nullptr) return reply(std::unexpected(std::string("the window is closed")));
      struct Call {
        // The script may finish after this method returns, even after the window has closed, so
        // the call keeps the object alive until its callback runs. The callback takes ownership
        // and frees it on each way out.
        std::shared_ptr<WindowImpl> self;
        json id;
      };
      const std::string& body = script->get_ref<const std::string&>();
      webkit_web_view_call_async_javascript_function(
          view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
              call->self->probe_line({{"id", call->id}, {"error", error_text(error)}});
              return;
            }
            // An undefined result has no JSON form, so it is answered as null, as is one that
            // cannot be turned into JSON or parsed.
            json out = nullptr;
            if (!jsc_value_is_undefined(value)) {
              char* text = jsc_value_to_json(value, 0);
              if (text != nullptr) {
                if (auto parsed = call->self->host->parse_json(text)) out = *parsed;
                g_free(text);
              }
            }
            g_object_unref(value);
            call->self->probe_line({{"id", call->id}, {"result", out}});
          },
          new Call{shared_from_this(), id});
      return;
    }
    if (auto menu = doc->find("menu"); menu != doc->end() && menu->is_string()) {
      // The menu bar is searched before the context menu, and the first match in depth-first order
      // is taken. Entries with a submenu are passed over because choosing them reports nothing.
      for (GtkWidget* shell : {menu_bar, popup}) {
        GtkWidget* chosen = nullptr;
        each_menu_entry(shell, [&](GtkWidget* w) {
          const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "menu-id"));
          if (chosen == nullptr && id != nullptr && *menu == id &&
              gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)) == nullptr) {
            chosen = w;
          }
        });
        if (chosen == nullptr) continue;
        // As a click does: a context menu closes once its item is chosen.
        GtkWidget* parent = gtk_widget_get_parent(chosen);
        if (shell == popup && GTK_IS_MENU_SHELL(parent)) {
          gtk_menu_shell_activate_item(GTK_MENU_SHELL(parent), chosen, TRUE);
        } else {
          gtk_menu_item_activate(GTK_MENU_ITEM(chosen));
        }
        return reply(json(nullptr));
      }
      return reply(std::unexpected(fmt::format("no menu item {}", menu->get<std::string>())));
    }
    if (auto press = doc->find("press"); press != doc->end() && press->is_string()) {
      if (window == nullptr) return reply(std::unexpected(std::string("the window is closed")));
      auto keys = gtk::accelerator_keys(press->get<std::string>());
      if (!keys) return reply(std::unexpected(std::string("no keys GTK knows")));
      press_keys(*keys);
      return reply(json(nullptr));
    }
    if (doc->contains("inspect")) return reply(inspect());
    if (auto dialog = doc->find("dialog"); dialog != doc->end() && dialog->is_object()) {
      return reply(gtk::answer_open_dialog(*dialog));
    }
    if (doc->contains("close")) {
      // Asks the window to close as its close button does, so closing takes the usual GTK path
      // through the "destroy" handler. A window already closed still gets a success answer.
      if (window != nullptr) gtk_window_close(GTK_WINDOW(window));
      return reply(json(nullptr));
    }
    reply(std::unexpected(std::string("Invalid request")));
  }

  // A press of `keys` on the window, as the keyboard sends it.
  void press_keys(const gtk::AccelKeys& keys) {
    GdkWindow* surface = gtk_widget_get_window(window);
    GdkDisplay* display = gdk_window_get_display(surface);
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(surface));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keys.key;
    event->key.state = keys.mods;
    GdkKeymapKey* codes = nullptr;
    gint count = 0;
    // The key value is turned back into a physical key of the current layout, the first one when
    // several produce it. If none does, the code and group keep their initial 0 and the event
    // still carries the key value.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keys.key, &codes,
                                          &count) &&
        count > 0) {
      event->key.hardware_keycode = static_cast<guint16>(codes[0].keycode);
      event->key.group = static_cast<guint8>(codes[0].group);
    }
    g_free(codes);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    // Goes through GTK's own dispatch, so the window's accelerators and the focused widget see it
    // as they would a real press. It returns once the event has been handled, before the probe is
    // answered.
    gtk_main_do_event(event);
    gdk_event_free(event);
  }

  // Returns whether to go on watching: false at end of input or on an error other than an
  // interrupted or not ready read. It reads once per wake, so the main loop is not blocked waiting
  // for a full line.
  bool read_probe_input() {
    char chunk[65536];
    ssize_t n = ::read(options.probe_in_fd, chunk, sizeof(chunk));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    probe_input.append(chunk, static_cast<size_t>(n));
    // Handles the complete lines and leaves the rest for the next read: "a\nb" runs "a" and keeps
    // "b". Each line is removed before it is handled.
    for (size_t nl; (nl = probe_input.find('\n')) != std::string::npos;) {
      std::string line = probe_input.substr(0, nl);
      probe_input.erase(0, nl + 1);
      probe_request(line);
    }
    return true;
  }

  // Builds the window in the order its parts need: the scheme and the message channel before the
  // view, the view before the window's box, and the first load last, once all handlers are
  // connected. Without a window in the configuration nothing is made, and run then returns at
  // once.
  void create_window() {
    const std::optional<app_config::WindowConfig> config = host->main_window();
    if (!config) return;

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(
        context, std::string(desktop::kAssetScheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer data) {
          static_cast<WindowImpl*>(data)->serve(request);
        },
        this, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered below, so that no message can arrive while
    // nothing is connected.
    g_signal_connect(content, "script-message-with-reply-received::vexora",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                       static_cast<WindowImpl*>(data)->on_message(value, reply);
                       return TRUE;
                     }),
                     this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, kHandlerName, nullptr)) {
      host->log_error("the page's command channel could not be registered");
    }
    WebKitUserScript* script = webkit_user_script_new(
        std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // Context and content manager can be given at construction only, which is why the view is made
    // by g_object_new with both. The view keeps them, so the local references are dropped next.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, !config->javascript_disabled);
    devtools = config->devtools.value_or(false);
    webkit_settings_set_enable_developer_extras(settings, devtools);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* self = static_cast<WindowImpl*>(data);
                       // A new document has no listeners yet. Until it asks to listen, events are
                       // queued rather than run in a page that would miss them.
                       if (event == WEBKIT_LOAD_STARTED) self->page_listening = false;
                       if (event == WEBKIT_LOAD_FINISHED) {
                         self->probe_line({{"probe", "load-finished"}});
                       }
                     }),
                     this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config->title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config->width),
                                static_cast<int>(config->height));
    gtk_window_set_resizable(GTK_WINDOW(window), config->resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config->decorations);
    if (config->center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (config->maximized) gtk_window_maximize(GTK_WINDOW(window));
    gtk::set_window_icons(window, host->icon_files(), host->default_icon());
    accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
    // The window holds the group from here on, so the member is a borrowed pointer that the
    // "destroy" handler must clear.
    g_object_unref(accelerators);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<WindowImpl*>(data);
                       // The widgets go with the window, so each borrowed pointer is cleared;
                       // commands and events that arrive later then find null instead of freed
                       // memory.
                       self->window = nullptr;
                       self->view = nullptr;
                       self->menu_bar = nullptr;
                       self->popup = nullptr;
                       self->accelerators = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    webkit_web_view_load_uri(view, host->asset_url(config->url).c_str());
    if (config->visible) gtk_widget_show_all(window);
  }
};

// gtk_init_check reports a display that cannot be opened by returning false, where gtk_init would
// end the program, so the caller can decide what to do. It has to succeed before a window is made.
bool open_display() { return gtk_init_check(nullptr, nullptr) != FALSE; }

class GtkWebWindow : public Window {
 public:
  GtkWebWindow(std::shared_ptr<const WindowHost> host, WindowOptions options)
      : impl_(std::make_shared<WindowImpl>()) {
    impl_->host = std::move(host);
    impl_->options = options;
  }

  void deliver_event(std::string_view name, const nlohmann::json& payload) override {
    // The script is built on the calling thread, so the payload reference need not outlive the
    // call. Events queued one after another by a thread keep their order, because the idle sources
    // share one priority.
    std::string script = delivery_script(*impl_->host, name, payload);
    on_main_loop(
        [impl = impl_, script = std::move(script)]() mutable { impl->deliver(std::move(script)); });
  }

  // Not passed to the main loop, so it must be called on the thread that later calls run, and
  // before it.
  void show() override { impl_->create_window(); }

  void carry_out(std::string module, std::string command, nlohmann::json args,
                 std::function<void(desktop::CommandResult)> reply) override {
    // A command the main loop's own thread gives (one the page's call answers at once) is carried
    // out before that call is answered: queued, it would act after the answer, and a caller that
    // waits for it there would wait for ever.
    if (g_main_context_is_owner(g_main_context_default())) {
      impl_->carry_out(module, command, args, std::move(reply));
      return;
    }
    on_main_loop([impl = impl_, module = std::move(module), command = std::move(command),
                  args = std::move(args), reply = std::move(reply)]() mutable {
      impl->carry_out(module, command, args, std::move(reply));
    });
  }

  // Shows the menu bar and blocks until the window is destroyed or the signal descriptor becomes
  // readable. The watches hold a plain pointer to the window's state, so both are removed before
  // returning.
  void run(int signal_fd) override {
    WindowImpl& impl = *impl_;
    if (impl.window == nullptr) return;
    impl.build_menu(gtk_bin_get_child(GTK_BIN(impl.window)));
    if (signal_fd >= 0) {
      impl.signal_source = g_unix_fd_add(
          signal_fd, G_IO_IN,
          +[](gint, GIOCondition, gpointer data) -> gboolean {
            // Returning G_SOURCE_REMOVE removes the source, so its id is forgotten here; otherwise
            // the cleanup after gtk_main would try to remove it a second time.
            static_cast<WindowImpl*>(data)->signal_source = 0;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          &impl);
    }
    if (impl.options.probe && impl.options.probe_in_fd >= 0) {
      impl.probe_source = g_unix_fd_add(
          impl.options.probe_in_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
          +[](gint, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<WindowImpl*>(data);
            if (self->read_probe_input()) return G_SOURCE_CONTINUE;
            self->probe_source = 0;
            return G_SOURCE_REMOVE;
          },
          &impl);
    }
    gtk_main();
    // The tray icons go with the window's loop.
    if (impl.trays) impl.trays->clear();
    if (impl.signal_source != 0) g_source_remove(impl.signal_source);
    impl.signal_source = 0;
    if (impl.probe_source != 0) g_source_remove(impl.probe_source);
    impl.probe_source = 0;
  }

 private:
  // Shared with the jobs queued on the main loop, so that one still waiting when this object goes
  // has valid state to work on.
  std::shared_ptr<WindowImpl> impl_;
};

std::shared_ptr<Window> create_window(std::shared_ptr<const WindowHost> host,
                                      WindowOptions options) {
  return std::make_shared<GtkWebWindow>(std::move(host), options);
}

// The order of the members is part of the contract with the program that loads the module:
// version, display check, window factory.
constexpr WindowModule kGtkWindowModule{kWindowModuleVersion, open_display, create_window};

}  // namespace

}  // namespace vexora_studio::window

// Read by the program from the file before it opens it; never by the module's own code.
static_assert(std::string_view(vexora_studio::window::kWindowModuleTagSection) ==
              "vexora_window_tag");
// Nothing in the module refers to the tag, so `used` keeps the compiler from dropping it. The
// attribute needs a literal section name, and the assertion above ties that literal to the shared
// constant.
extern "C" __attribute__((used, section("vexora_window_tag")))
const vexora_studio::window::WindowModuleTag vexora_window_module_tag =
    vexora_studio::window::window_module_tag();

// The C linkage keeps the symbol's name plain, and the default visibility exports it even if the
// module is built with hidden symbols, so it can be looked up by name.
extern "C" __attribute__((visibility("default"))) const vexora_studio::window::WindowModule*
vexora_window_module() {
  // The table has static storage: the caller must not free it, and it is valid for as long as the
  // module stays loaded.
  return &vexora_studio::window::kGtkWindowModule;
}
