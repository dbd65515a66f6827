/*
 * Carries out the page's commands for the window, the web view, dialogs, the clipboard and images
 * with GTK calls, and answers them through a reply callback. carry_out_command picks a handler by
 * module. The window, web view and image handlers return their result at once, while a dialog's
 * reply waits in a DialogCall until the user responds or answer_open_dialog does so in the user's
 * place. g_open_dialog is the state these share, and it keeps the program to one dialog at a time.
 * The last two functions stand apart: one sets the window's icons, the other turns an accelerator
 * text into a GDK key and modifiers.
 */
#include "window/module/window_commands.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vexora_studio::window::gtk {

using nlohmann::json;

namespace {

using Reply = std::function<void(desktop::CommandResult)>;

// std::unexpected selects the error side of CommandResult, so a handler can return either this or
// a plain json value.
desktop::CommandResult failure(std::string text) { return std::unexpected(std::move(text)); }

// ("window", "title") gives "plugin:window|title", the name that error texts begin with.
std::string command_id(const std::string& module, const std::string& command) {
  return fmt::format("plugin:{}|{}", module, command);
}

// The dialog on screen, for the test probe.
struct DialogCall;
// Both pointers are null while no dialog is open.
struct OpenDialog {
  GtkWidget* widget = nullptr;
  DialogCall* call = nullptr;  // the dialog's own, freed with it
};
// Set by show_dialog and cleared by finish_dialog. A non-null widget also makes dialog_command
// refuse a second dialog.
OpenDialog g_open_dialog;

// Without a widget the factor is 1, which leaves sizes and positions unchanged when they are
// multiplied by it.
int scale_of(GtkWidget* widget) {
  return widget != nullptr ? gtk_widget_get_scale_factor(widget) : 1;
}

// GTK measures in application pixels and the answers are in device pixels: 800 by 600 at scale 2
// is answered as 1600 by 1200.
json size_json(int width, int height, int scale) {
  return json{{"width", width * scale}, {"height", height * scale}};
}
json position_json(int x, int y, int scale) { return json{{"x", x * scale}, {"y", y * scale}}; }

json monitor_json(GdkMonitor* monitor) {
  // No monitor is answered as JSON null, not as a failure; current_monitor relies on this for a
  // window without a GdkWindow.
  if (monitor == nullptr) return nullptr;
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  // The monitor's own scale, not the window's, since monitors side by side can have different
  // ones.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  // The model may be null, and a json text cannot be built from a null pointer, hence the separate
  // case.
  return json{{"name", model != nullptr ? json(model) : json(nullptr)},
              {"size", size_json(geometry.width, geometry.height, scale)},
              {"position", position_json(geometry.x, geometry.y, scale)},
              {"workArea",
               {{"size", size_json(work.width, work.height, scale)},
                {"position", position_json(work.x, work.y, scale)}}},
              {"scaleFactor", static_cast<double>(scale)}};
}

// A widget has a GdkWindow only once it is realized. Before that no state bit is set, so
// is_minimized, is_fullscreen and is_always_on_top answer false.
GdkWindowState window_state(GtkWidget* window) {
  GdkWindow* w = gtk_widget_get_window(window);
  return w != nullptr ? gdk_window_get_state(w) : static_cast<GdkWindowState>(0);
}

// Compares the command with one name after another and returns at the first match; a name that
// matches none falls through to the failure at the end. Needs a non-null t.window, which
// carry_out_command checks beforehand.
desktop::CommandResult window_command(const CommandTarget& t, const std::string& command,
                                      const json& args) {
  GtkWindow* win = GTK_WINDOW(t.window);
  const int scale = scale_of(t.window);
  if (command == "get_all_windows") return json::array({"main"});
  if (command == "title") {
    const char* title = gtk_window_get_title(win);
    // A window without a title has a null one, which is answered as an empty text.
    return json(title != nullptr ? title : "");
  }
  if (command == "set_title") {
    auto value = args.find("value");
    if (value == args.end() || !value->is_string()) {
      return failure("plugin:window|set_title: missing text argument \"value\"");
    }
    gtk_window_set_title(win, value->get_ref<const std::string&>().c_str());
    return json(nullptr);
  }
  if (command == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    return size_json(width, height, scale);
  }
  if (command == "outer_size" || command == "outer_position") {
    GdkWindow* w = gtk_widget_get_window(t.window);
    // Stays all zero when the window is not realized, so both commands then answer zeros.
    // Otherwise the rectangle includes the window manager's title bar and borders, which
    // inner_size leaves out.
    GdkRectangle frame{};
    if (w != nullptr) gdk_window_get_frame_extents(w, &frame);
    if (command == "outer_size") return size_json(frame.width, frame.height, scale);
    return position_json(frame.x, frame.y, scale);
  }
  if (command == "inner_position") {
    int x = 0, y = 0;
    if (GdkWindow* w = gtk_widget_get_window(t.window); w != nullptr) {
      // The origin is the top left corner of the content in root coordinates, inside any frame the
      // window manager adds.
      gdk_window_get_origin(w, &x, &y);
    }
    return position_json(x, y, scale);
  }
  const GdkWindowState state = window_state(t.window);
  if (command == "is_maximized") return json(gtk_window_is_maximized(win) != FALSE);
  if (command == "is_minimized") return json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (command == "is_fullscreen") return json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (command == "is_always_on_top") return json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (command == "is_focused") return json(gtk_window_is_active(win) != FALSE);
  if (command == "is_decorated") return json(gtk_window_get_decorated(win) != FALSE);
  // GTK 3 has a single resizable flag, so both questions get the same answer.
  if (command == "is_resizable" || command == "is_maximizable") {
    return json(gtk_window_get_resizable(win) != FALSE);
  }
  // GTK lets the window manager offer minimising to every window with a frame.
  if (command == "is_minimizable") return json(gtk_window_get_decorated(win) != FALSE);
  if (command == "is_closable") return json(gtk_window_get_deletable(win) != FALSE);
  if (command == "is_visible") return json(gtk_widget_is_visible(t.window) != FALSE);
  if (command == "is_enabled") return json(gtk_widget_is_sensitive(t.window) != FALSE);
  if (command == "scale_factor") return json(static_cast<double>(scale));
  if (command == "theme") {
    gboolean dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &theme_name, nullptr);
    // Either sign is enough: the setting that prefers dark variants, or a theme name such as
    // "Adwaita-dark". g_object_get hands out a copy of the name, so it is freed, but only after
    // this test has read it.
    const bool named_dark = theme_name != nullptr && g_str_has_suffix(theme_name, "-dark");
    g_free(theme_name);
    return json(dark || named_dark ? "dark" : "light");
  }
  if (command == "internal_toggle_maximize") {
    // A window of fixed size is left as it is, and the command still succeeds.
    if (!gtk_window_get_resizable(win)) return json(nullptr);
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
    return json(nullptr);
  }
  GdkDisplay* display = gtk_widget_get_display(t.window);
  if (command == "current_monitor") {
    GdkWindow* w = gtk_widget_get_window(t.window);
    return monitor_json(w != nullptr ? gdk_display_get_monitor_at_window(display, w) : nullptr);
  }
  if (command == "primary_monitor") {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // Some displays name no primary monitor; the first one then stands in for it. With no monitors
    // at all the answer is null.
    if (m == nullptr && gdk_display_get_n_monitors(display) > 0) {
      m = gdk_display_get_monitor(display, 0);
    }
    return monitor_json(m);
  }
  if (command == "available_monitors") {
    json out = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return out;
  }
  if (command == "monitor_from_point") {
    // The point comes in device pixels and GDK wants application pixels, so it is cut to a whole
    // number and divided by the window's scale: x = 2561.7 at scale 2 becomes 2561, then 1280. A
    // missing coordinate counts as 0.
    const double x = args.value("x", 0.0), y = args.value("y", 0.0);
    return monitor_json(gdk_display_get_monitor_at_point(display, static_cast<int>(x) / scale,
                                                         static_cast<int>(y) / scale));
  }
  if (command == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return failure("plugin:window|cursor_position: no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Scaled to device pixels like the other positions, but given as floating-point numbers.
    return json{{"x", static_cast<double>(x * scale)}, {"y", static_cast<double>(y * scale)}};
  }
  return failure(fmt::format("Command plugin:window|{} not found", command));
}

desktop::CommandResult webview_command(const CommandTarget& t, const std::string& command,
                                       const json& args) {
  // Sizes here use the view's own scale factor; both t.view and t.window must be non-null.
  GtkWidget* view = GTK_WIDGET(t.view);
  const int scale = scale_of(view);
  if (command == "get_all_webviews") {
    return json::array({json{{"windowLabel", "main"}, {"label", "main"}}});
  }
  if (command == "set_webview_zoom") {
    auto value = args.find("value");
    // is_number is tested before the conversion, so a text value gets this failure instead of an
    // exception. A level of 1.0 is normal size; 0 and below are refused.
    if (value == args.end() || !value->is_number() || value->get<double>() <= 0) {
      return failure("plugin:webview|set_webview_zoom: \"value\" must be a number above 0");
    }
    webkit_web_view_set_zoom_level(t.view, value->get<double>());
    return json(nullptr);
  }
  if (command == "webview_size") {
    return size_json(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view),
                     scale);
  }
  if (command == "webview_position") {
    int x = 0, y = 0;
    // Gives the view's top left corner within the window. If GTK cannot translate it, x and y keep
    // their 0.
    gtk_widget_translate_coordinates(view, t.window, 0, 0, &x, &y);
    return position_json(x, y, scale);
  }
  if (command == "internal_toggle_devtools") {
    if (!t.devtools) {
      return failure(
          "plugin:webview|internal_toggle_devtools cannot be carried out: the developer tools are "
          "switched off for this window");
    }
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(t.view);
    // The inspector has a web view of its own while it is open, which tells which way to toggle.
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return json(nullptr);
  }
  return failure(fmt::format("Command plugin:webview|{} not found", command));
}

// "Ok", "Cancel", "Yes", "No" by response.
std::string button_text(int response) {
  switch (response) {
    case GTK_RESPONSE_OK:
      return "Ok";
    case GTK_RESPONSE_YES:
      return "Yes";
    case GTK_RESPONSE_NO:
      return "No";
    // Also taken when the dialog is closed without a button, for example with Escape, which GTK
    // reports as a delete event. A message with only an OK button can therefore still answer
    // "Cancel".
    default:
      return "Cancel";
  }
}

// What a dialog needs to answer later. The "response" connection made in show_dialog owns it and
// deletes it, so no other code may. file_chooser selects between paths and a button's text as the
// answer, and multiple between an array of paths and a single one.
struct DialogCall {
  Reply reply;
  bool file_chooser = false;
  bool multiple = false;
};

// The order matters. The reply is moved out first because destroying the dialog drops its signal
// connection, which frees call; call must not be touched after that. The reply runs last, with
// g_open_dialog already cleared, so that it can open another dialog.
void finish_dialog(GtkWidget* dialog, DialogCall* call, json answer) {
  if (g_open_dialog.widget == dialog) g_open_dialog = {};
  Reply reply = std::move(call->reply);
  gtk_widget_destroy(dialog);
  reply(std::move(answer));
}

void on_dialog_response(GtkWidget* dialog, int response, DialogCall* call) {
  // Stays null when a file chooser is cancelled, which is how the page tells that from a choice.
  json answer = nullptr;
  if (call->file_chooser) {
    if (response == GTK_RESPONSE_ACCEPT) {
      // The list and its names belong to the caller. push_back copies each name into the json
      // array, so all of them can be freed right after the loop.
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      json paths = json::array();
      for (GSList* f = files; f != nullptr; f = f->next) {
        paths.push_back(static_cast<const char*>(f->data));
      }
      g_slist_free_full(files, g_free);
      // One chosen file "/data/a.png" is answered as ["/data/a.png"] with multiple set, and as
      // "/data/a.png" without it.
      if (!paths.empty()) answer = call->multiple ? paths : paths[0];
    }
  } else {
    answer = button_text(response);
  }
  finish_dialog(dialog, call, std::move(answer));
}

void show_dialog(GtkWidget* dialog, DialogCall* call) {
  g_open_dialog = {dialog, call};
  // The function after call is the closure's destroy notifier: it ties the life of call to the
  // connection, and so to the dialog.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        on_dialog_response(GTK_WIDGET(d), response, static_cast<DialogCall*>(data));
      }),
      call, +[](gpointer data, GClosure*) { delete static_cast<DialogCall*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
}

// Builds the dialog and returns while it is still on screen; the reply travels on in the
// DialogCall and is called from finish_dialog.
void dialog_command(const CommandTarget& t, const std::string& command, const json& args,
                    Reply reply) {
  // A second request is refused, not queued, because g_open_dialog has room for only one.
  if (g_open_dialog.widget != nullptr) {
    return reply(failure(fmt::format("plugin:dialog|{} refused: another dialog is open", command)));
  }
  // The settings may sit under "options" or directly in args: {"options":{"title":"A"}} and
  // {"title":"A"} both give the title "A".
  const json options = args.value("options", args);
  const std::string title = options.value("title", "");
  GtkWindow* parent = GTK_WINDOW(t.window);
  if (command == "message") {
    const std::string kind = options.value("kind", "info");
    // A kind that is neither "error" nor "warning" is shown as information.
    const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                                : kind == "warning" ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
    const json buttons_value = options.value("buttons", json("Ok"));
    // A value that is not text, such as an object, falls back to a single OK button.
    const std::string buttons = buttons_value.is_string() ? buttons_value.get<std::string>() : "Ok";
    const std::string message = options.value("message", "");
    // The message goes through "%s" because the function takes a printf format; a percent sign in
    // the text would otherwise be read as a directive.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto add = [&](const char* label, int response) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), label, response);
    };
    // The response codes given here are what button_text turns back into words. The underscore
    // marks the letter that works with Alt. An unknown set of buttons gets OK alone.
    if (buttons == "OkCancel") {
      add("_Cancel", GTK_RESPONSE_CANCEL);
      add("_OK", GTK_RESPONSE_OK);
    } else if (buttons == "YesNo") {
      add("_No", GTK_RESPONSE_NO);
      add("_Yes", GTK_RESPONSE_YES);
    } else if (buttons == "YesNoCancel") {
      add("_Cancel", GTK_RESPONSE_CANCEL);
      add("_No", GTK_RESPONSE_NO);
      add("_Yes", GTK_RESPONSE_YES);
    } else {
      add("_OK", GTK_RESPONSE_OK);
    }
    return show_dialog(dialog, new DialogCall{std::move(reply), false, false});
  }
  const bool save = command == "save";
  // Looked at only when not saving, so "save" wins over "directory".
  const bool directory = !save && options.value("directory", false);
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.empty() ? nullptr : title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
      save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK does not allow selecting several files in save mode, so the option is ignored there.
  const bool multiple = !save && options.value("multiple", false);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // The chooser asks before it accepts the name of an existing file.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto path = options.find("defaultPath"); path != options.end() && path->is_string()) {
    const std::string& p = path->get_ref<const std::string&>();
    // An existing folder is simply opened. For saving, "/data/out.txt" opens "/data" and suggests
    // the name "out.txt"; for opening, the file itself is selected.
    if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      gchar* base = g_path_get_basename(p.c_str());
      gchar* dir = g_path_get_dirname(p.c_str());
      // For a bare "out.txt" the folder part is ".", so only the name is used and the chooser
      // keeps its own folder.
      if (g_path_is_absolute(p.c_str())) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(base);
      g_free(dir);
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", "").c_str());
      for (const auto& ext : f.value("extensions", json::array())) {
        if (ext.is_string()) {
          // "png" becomes the pattern "*.png", so extensions are given without a dot.
          gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
        }
      }
      // A new filter carries a floating reference that the chooser takes over, so it is not
      // released here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  show_dialog(dialog, new DialogCall{std::move(reply), true, multiple});
}

// Takes over the caller's reference to loaded and releases it. The answer holds width * height * 4
// numbers, row by row from the top.
desktop::CommandResult pixbuf_json(GdkPixbuf* loaded) {
  if (loaded == nullptr) return failure("the image could not be decoded");
  // Makes a new pixbuf that has four channels whatever the source had, which the width * 4 below
  // depends on.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (rgba == nullptr) return failure("the image could not be converted to RGBA");
  const int width = gdk_pixbuf_get_width(rgba), height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  json bytes = json::array();
  for (int y = 0; y < height; ++y) {
    // Rows start stride bytes apart and may end in padding, so only the first width * 4 bytes of
    // each are copied: 12 for a row of 3 pixels.
    for (int x = 0; x < width * 4; ++x) bytes.push_back(pixels[y * stride + x]);
  }
  g_object_unref(rgba);
  return json{{"width", width}, {"height", height}, {"rgba", bytes}};
}

desktop::CommandResult image_command(const std::string& command, const json& args) {
  GError* error = nullptr;
  if (command == "from_path") {
    const std::string path = args.value("path", "");
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (loaded == nullptr) {
      std::string text = error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      return failure(fmt::format("plugin:image|from_path failed: {}", text));
    }
    return pixbuf_json(loaded);
  }
  std::vector<guchar> bytes;
  // An element that is not a number makes get throw, which carry_out_command turns into a failure.
  for (const auto& b : args.value("bytes", json::array())) bytes.push_back(b.get<guchar>());
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Decoding is complete only once the loader is closed, and closing can report an error too.
  // After a failed write the && skips this close, so error is not set twice.
  const bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The pixbuf belongs to the loader. This extra reference keeps it alive once the loader is
  // released, and pixbuf_json gives it back.
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  // GdkPixbuf warns about a loader dropped unclosed, while closing one twice does no harm. No
  // error is asked for, so the first one is kept for the message.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (pixbuf == nullptr) {
    // There may be no error here, when the loader closed well but produced no image.
    std::string text = error != nullptr ? error->message : "not an image";
    if (error != nullptr) g_error_free(error);
    return failure(fmt::format("plugin:image|from_bytes failed: {}", text));
  }
  return pixbuf_json(pixbuf);
}

}  // namespace

// The order of the checks is part of the behaviour: image and menu commands are answered even when
// the window is closed, and the handlers after the null check use the window and view without
// testing them again.
void carry_out_command(const CommandTarget& target, const std::string& module,
                       const std::string& command, const json& args, Reply reply) {
  const std::string id = command_id(module, command);
  try {
    if (module == "image") return reply(image_command(command, args));
    if (module == "menu") {
      return reply(failure(
          fmt::format("{} cannot be carried out: the window's menu bar is the program's own", id)));
    }
    if (target.window == nullptr || target.view == nullptr) {
      return reply(failure(fmt::format("{} cannot be carried out: the window is closed", id)));
    }
    // There is one window, "main". A label that is missing or not text is taken to mean it.
    if (auto label = args.find("label");
        label != args.end() && label->is_string() && label->get<std::string>() != "main") {
      return reply(failure(fmt::format("{}: window not found", id)));
    }
    if (module == "window") return reply(window_command(target, command, args));
    if (module == "webview") return reply(webview_command(target, command, args));
    // The reply is handed over instead of being called here, because the answer comes only when
    // the dialog ends.
    if (module == "dialog") return dialog_command(target, command, args, std::move(reply));
    if (module == "clipboard-manager" && command == "write_text") {
      auto text = args.find("text");
      if (text == args.end() || !text->is_string()) {
        return reply(failure(fmt::format("{}: missing text argument \"text\"", id)));
      }
      const std::string& t = text->get_ref<const std::string&>();
      GtkClipboard* clipboard = gtk_widget_get_clipboard(target.window, GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(clipboard, t.data(), static_cast<gint>(t.size()));
      // Asks the clipboard manager to keep the text, so that it can outlive the program.
      gtk_clipboard_store(clipboard);
      return reply(json(nullptr));
    }
    reply(failure(fmt::format("Command {} not found", id)));
  } catch (const std::exception& e) {
    // nlohmann::json throws on values of the wrong type: a text as "x" in monitor_from_point ends
    // here and is answered as a failure.
    reply(failure(fmt::format("{} failed: {}", id, e.what())));
  }
}

// Answers the open dialog in the user's place: a file chooser takes {"path"}, a message
// {"button"}. The json null returned only confirms that; the dialog's own answer goes to the reply
// held in its DialogCall.
desktop::CommandResult answer_open_dialog(const json& answer) {
  GtkWidget* dialog = g_open_dialog.widget;
  DialogCall* call = g_open_dialog.call;
  if (dialog == nullptr) return failure("no dialog is open");
  if (call->file_chooser) {
    auto path = answer.find("path");
    if (path == answer.end() || !path->is_string()) {
      // Without a path the chooser is cancelled. This emits "response", so on_dialog_response has
      // run and the dialog is gone when the call returns; neither dialog nor call may be used
      // afterwards.
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return json(nullptr);
    }
    // As a user who typed the path and confirmed it: the chooser's own selection loads its
    // folder in the background, so the path is the answer directly.
    const json chosen = call->multiple ? json::array({*path}) : *path;
    finish_dialog(dialog, call, chosen);
    return json(nullptr);
  }
  const std::string button = answer.value("button", "Ok");
  // A word other than "Yes", "No" or "Ok" counts as Cancel.
  const int response = button == "Yes"  ? GTK_RESPONSE_YES
                       : button == "No" ? GTK_RESPONSE_NO
                       : button == "Ok" ? GTK_RESPONSE_OK
                                        : GTK_RESPONSE_CANCEL;
  gtk_dialog_response(GTK_DIALOG(dialog), response);
  return json(nullptr);
}

// Returns how many icons were set. Files that are missing or cannot be decoded are skipped, and
// with 0 the window's icons are left untouched.
size_t set_window_icons(GtkWidget* window, const std::vector<std::string>& files,
                        const std::optional<app_config::Icon>& fallback) {
  GList* icons = nullptr;
  for (const auto& file : files) {
    if (!g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) continue;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (pixbuf != nullptr) icons = g_list_append(icons, pixbuf);
  }
  // The fallback serves only when no file gave an icon. GdkPixbuf reads width * height * 4 bytes,
  // so the data must be exactly that long: 4096 for 32 by 32. Starting with size_t makes the whole
  // product a size_t.
  if (icons == nullptr && fallback && fallback->width > 0 && fallback->height > 0 &&
      fallback->rgba.size() == size_t{fallback->width} * fallback->height * 4) {
    GBytes* bytes = g_bytes_new(fallback->rgba.data(), fallback->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(fallback->width),
        static_cast<int>(fallback->height), static_cast<int>(fallback->width * 4));
    // g_bytes_new copied the data and the pixbuf holds its own reference to the copy, so this one
    // can go.
    g_bytes_unref(bytes);
    icons = g_list_append(icons, pixbuf);
  }
  const size_t count = g_list_length(icons);
  if (icons != nullptr) gtk_window_set_icon_list(GTK_WINDOW(window), icons);
  // The window keeps its own references to the icons, so the list and the references made here are
  // released.
  g_list_free_full(icons, g_object_unref);
  return count;
}

// "Ctrl+Shift+S" gives the key s with the Control and Shift masks. The text must have its
// modifiers first and one key last; nullopt means it is empty or names something GTK cannot use.
std::optional<AccelKeys> accelerator_keys(std::string_view accelerator) {
  if (accelerator.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t plus = accelerator.find('+', at);
    // For the last part plus is npos, and substr cuts the oversized length to what is left:
    // "Ctrl+S" gives "Ctrl", then "S".
    parts.emplace_back(accelerator.substr(at, plus - at));
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  AccelKeys out;
  int mods = 0;
  // Everything before the last part must be a known modifier. "Ctrl++" splits into "Ctrl" and two
  // empty parts and is refused here, which is why the plus key is written "Plus".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "Ctrl") {
      mods |= GDK_CONTROL_MASK;
    } else if (parts[i] == "Alt") {
      mods |= GDK_MOD1_MASK;
    } else if (parts[i] == "Shift") {
      mods |= GDK_SHIFT_MASK;
    } else if (parts[i] == "Super") {
      mods |= GDK_SUPER_MASK;
    } else {
      return std::nullopt;
    }
  }
  out.mods = static_cast<GdkModifierType>(mods);
  // Translates names that GDK spells differently, such as "Enter" to "Return". A name not listed
  // goes to GDK unchanged, so "F5" works too.
  static const std::vector<std::pair<std::string_view, const char*>> kNames = {
      {"Plus", "plus"},     {"Space", "space"},         {"Enter", "Return"},
      {"Escape", "Escape"}, {"Backspace", "BackSpace"}, {"Tab", "Tab"},
      {"Delete", "Delete"}, {"Insert", "Insert"},       {"Home", "Home"},
      {"End", "End"},       {"PageUp", "Page_Up"},      {"PageDown", "Page_Down"},
      {"Up", "Up"},         {"Down", "Down"},           {"Left", "Left"},
      {"Right", "Right"}};
  const std::string& key = parts.back();
  // Counts characters, not bytes, so a letter such as "é" takes this branch as well. It is lowered
  // because Shift is carried in the modifiers, not in the key.
  if (g_utf8_strlen(key.c_str(), -1) == 1) {
    out.key = gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(key.c_str())));
  } else {
    const char* name = key.c_str();
    for (const auto& [given, gdk] : kNames) {
      if (given == key) name = gdk;
    }
    out.key = gdk_keyval_from_name(name);
  }
  // gdk_keyval_from_name gives GDK_KEY_VoidSymbol for an unknown name, as for the empty key of
  // "Ctrl+". gtk_accelerator_valid also turns down keys that are modifiers themselves, such as
  // "Shift_L".
  if (out.key == 0 || out.key == GDK_KEY_VoidSymbol || !gtk_accelerator_valid(out.key, out.mods)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace vexora_studio::window::gtk
