// The plug-ins that act on files, links, the log and the process: fs, opener, shell, log,
// process; and the image module's resources.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "common/logging.hpp"
#include "desktop/file_manager.hpp"
#include "desktop/modules.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/programs.hpp"

namespace vexora_studio::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Messages the page logs get this target; the plug-ins' own lines use the next one, so the two can
// be told apart.
constexpr std::string_view kWebviewLogTarget = "webview";
constexpr std::string_view kFilePluginsLogTarget = "desktop";

Command file_at_once(CommandFn fn) { return Command{CommandRun::AtOnce, std::move(fn)}; }
Command file_task(CommandFn fn) { return Command{CommandRun::Task, std::move(fn)}; }

std::string file_text_arg(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    throw std::invalid_argument(fmt::format("missing text argument \"{}\"", name));
  }
  return it->get<std::string>();
}

// Throws on a missing or negative id. Whether the id names a live resource is for the table lookup
// after it to say.
uint32_t file_rid_arg(const json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_integer() || it->get<int64_t>() < 0) {
    throw std::invalid_argument("missing number argument \"rid\"");
  }
  return it->get<uint32_t>();
}

// Bytes given as an array of numbers 0 to 255, or as text (its UTF-8 bytes).
std::string bytes_arg(const json& args, const char* name) {
  auto it = args.find(name);
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  if (it == args.end() || !it->is_array()) {
    throw std::invalid_argument(fmt::format("missing bytes argument \"{}\"", name));
  }
  std::string out;
  out.reserve(it->size());
  for (const auto& b : *it) {
    // The range is tested on the 64-bit value before narrowing; otherwise 256 would quietly become
    // 0 and -1 would become 255.
    if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) {
      throw std::invalid_argument(fmt::format("\"{}\" holds a value that is not a byte", name));
    }
    out.push_back(static_cast<char>(b.get<int64_t>()));
  }
  return out;
}

json bytes_json(std::string_view bytes) {
  json out = json::array();
  // char may be signed, so without the cast the byte 0xFF would go out as -1 instead of 255.
  for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// The call's path with every link resolved, when it and the resolved path are both within the
// scope: a link inside an allowed folder cannot lead the command out of it.
std::expected<fs::path, std::string> scoped_real_path(const CommandCall& c,
                                                      std::string_view command) {
  const fs::path path(file_text_arg(c.args, "path"));
  // A relative path would depend on the process's current folder, which the page does not know.
  if (!path.is_absolute()) {
    return std::unexpected(fmt::format("{} refused: the path must be absolute", command));
  }
  std::error_code ec;
  // Resolves links in the part that exists and keeps the rest as text, so a file still to be
  // created can pass. If "/a/link" points to "/b", "/a/link/new.txt" becomes "/b/new.txt".
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec)
    return std::unexpected(fmt::format("{} failed: {}: {}", command, path.string(), ec.message()));
  // Without a scope everything is refused. The refusal does not say which of the two checks
  // failed.
  if (c.scope == nullptr || !c.scope->allows_path(path, c.app.path()) ||
      !c.scope->allows_real_path(real, c.app.path())) {
    return std::unexpected(
        fmt::format("{} refused: the path leads outside the allowed scope", command));
  }
  // Callers go on with this resolved path, the one the second check was made on, and not with the
  // argument's text.
  return real;
}

struct OpenFile {
  // Held for a whole write, so the bytes of two calls on the same file do not mix.
  std::mutex mu;
  kestrin::platform::UniqueFd fd;  // guarded by mu
};

// The options of "open" and "write_file" as the page names them. Writing ("write" or "append")
// starts at the beginning of the file and keeps what is there; only "truncate" empties it and
// only "append" writes at its end. "create" and "createNew" make a missing file, the latter
// refusing one that exists.
struct OpenOptions {
  bool read = false, write = false, append = false, truncate = false, create = false,
       create_new = false;
};

// Turns the page's options into the platform's and returns an open regular file. Contradicting
// options are refused before the disk is touched, and each failure is worded with the command's
// name.
std::expected<kestrin::platform::UniqueFd, std::string> open_file(const fs::path& path,
                                                                  const OpenOptions& o,
                                                                  std::string_view command) {
  namespace platform = kestrin::platform;
  const bool writes = o.write || o.append;
  if (!writes && (o.truncate || o.create || o.create_new)) {
    return std::unexpected(fmt::format(
        "{} failed: \"truncate\", \"create\" and \"createNew\" need \"write\" or \"append\"",
        command));
  }
  // With "createNew" the pair is harmless, as a new file is empty anyway, so it is let through and
  // the truncation is dropped below.
  if (o.append && o.truncate && !o.create_new) {
    return std::unexpected(
        fmt::format("{} failed: \"append\" and \"truncate\" exclude each other", command));
  }
  platform::OpenOptions options;
  // "append" counts as writing: append alone opens for writing, and append with read opens for
  // both.
  options.access = !writes  ? platform::Access::Read
                   : o.read ? platform::Access::ReadWrite
                            : platform::Access::Write;
  options.append = o.append;
  // "createNew" wins over "create" when both are set, so an existing file is then an error.
  options.creation = o.create_new ? platform::Creation::CreateNew
                     : o.create   ? platform::Creation::CreateIfMissing
                                  : platform::Creation::OpenExisting;
  // A file made new has nothing to cut.
  options.truncate = o.truncate && !o.create_new;
  auto fd = platform::open_file(path, options);
  if (!fd) {
    const std::error_code& ec = fd.error();
    if (ec == std::errc::no_such_file_or_directory) {
      return std::unexpected(fmt::format("{} failed: {} does not exist", command, path.string()));
    }
    if (ec == std::errc::file_exists) {
      return std::unexpected(fmt::format("{} failed: {} already exists", command, path.string()));
    }
    if (ec == std::errc::is_a_directory) {
      return std::unexpected(fmt::format("{} failed: {} is a folder", command, path.string()));
    }
    return std::unexpected(
        fmt::format("{} failed: cannot open {}: {}", command, path.string(), ec.message()));
  }
  // Asks about the opened descriptor, not the path. A folder can be opened for reading without an
  // error, so the branch for is_a_directory above does not catch it; devices and pipes are turned
  // away here as well. The path is looked at again just to word the message.
  if (auto regular = platform::is_regular_file(*fd); !regular || !*regular) {
    std::error_code ec;
    return std::unexpected(fmt::format("{} failed: {} is {}", command, path.string(),
                                       fs::is_directory(path, ec) ? "a folder" : "not a file"));
  }
  return std::move(*fd);
}

// Runs the opener program on one argument; fails with its words when it does.
CommandResult run_opener(const DesktopSettings& settings, const std::string& target,
                         std::string_view command, std::stop_token stop) {
  // One registry for all calls, kept for the life of the process.
  static kestrin::platform::ChildRegistry registry;
  kestrin::platform::ProcessSpec spec;
  // The target is an entry of its own, so a path with spaces stays one argument.
  spec.argv = {settings.opener_program, target};
  kestrin::platform::WaitLimits limits;
  limits.timeout = settings.opener_timeout;
  auto ran = kestrin::platform::run_process(spec, registry, limits, std::move(stop));
  if (!ran) return std::unexpected(fmt::format("{} failed: {}", command, ran.error().display()));
  // Here the program did run but reported failure, unlike the branch above, where running it gave
  // an error. Its error output joins the message, without the trailing line ends that would break
  // it.
  if (!ran->succeeded()) {
    std::string words = ran->err.bytes;
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r')) words.pop_back();
    return std::unexpected(fmt::format("{} failed: {} {}{}", command, settings.opener_program,
                                       ran->describe(), words.empty() ? "" : ": " + words));
  }
  return json(nullptr);
}

// The addresses the shell's "open" and the opener take: mail, telephone and web addresses.
bool is_openable_address(const std::string& url) {
  static const RE2 kOpenable(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return RE2::FullMatch(url, kOpenable);
}

}  // namespace

// The commands that take a path resolve it through scoped_real_path before they touch the file.
// "open" stores the file in the resource table and returns its id; "write" works from that id with
// no further path check; the resources module's "close" takes it out again.
Plugin fs_plugin() {
  Plugin p{"fs", {}, nullptr};
  p.commands["read_file"] = file_task([](CommandCall& c) -> CommandResult {
    auto path = scoped_real_path(c, "plugin:fs|read_file");
    if (!path) return std::unexpected(path.error());
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
      return std::unexpected(
          fmt::format("plugin:fs|read_file failed: cannot open {}", path->string()));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The page receives an array with one number per byte, built from the whole file in memory.
    return bytes_json(bytes);
  });
  p.commands["write_file"] = file_task([](CommandCall& c) -> CommandResult {
    auto path = scoped_real_path(c, "plugin:fs|write_file");
    if (!path) return std::unexpected(path.error());
    const json options = c.args.value("options", json::object());
    OpenOptions o;
    o.write = true;
    o.append = options.value("append", false);
    // Replacing the content is the default here, unlike "open", which keeps what is there unless
    // told to truncate. With "createNew" as well, open_file drops the truncation.
    o.truncate = !o.append;
    o.create = options.value("create", true);
    o.create_new = options.value("createNew", false);
    // Decoded before the file is opened, because opening may empty it: bad data throws here while
    // the old content is still in place.
    const std::string data = bytes_arg(c.args, "data");
    auto fd = open_file(*path, o, "plugin:fs|write_file");
    if (!fd) return std::unexpected(fd.error());
    if (auto written = kestrin::platform::write_all(*fd, data); !written) {
      return std::unexpected(fmt::format("plugin:fs|write_file failed: cannot write {}: {}",
                                         path->string(), written.error().message()));
    }
    return json(nullptr);
  });
  p.commands["open"] = file_task([](CommandCall& c) -> CommandResult {
    auto path = scoped_real_path(c, "plugin:fs|open");
    if (!path) return std::unexpected(path.error());
    const json options = c.args.value("options", json::object());
    OpenOptions o;
    o.read = options.value("read", false);
    o.write = options.value("write", false);
    o.append = options.value("append", false);
    o.truncate = options.value("truncate", false);
    o.create = options.value("create", false);
    o.create_new = options.value("createNew", false);
    // Without "read", "write" or "append" the file is opened for reading.
    if (!o.read && !o.write && !o.append) o.read = true;
    auto fd = open_file(*path, o, "plugin:fs|open");
    if (!fd) return std::unexpected(fd.error());
    auto file = std::make_shared<OpenFile>();
    file->fd = std::move(*fd);
    // The table now holds the file, and the page knows it by this id alone.
    return json(c.app.resources().add(std::move(file)));
  });
  p.commands["write"] = file_task([](CommandCall& c) -> CommandResult {
    const uint32_t rid = file_rid_arg(c.args);
    auto file = c.app.resources().get<OpenFile>(rid);
    if (!file) return std::unexpected(fmt::format("resource id {} is invalid", rid));
    const std::string data = bytes_arg(c.args, "data");
    std::lock_guard lock(file->mu);
    if (auto written = kestrin::platform::write_all(file->fd, data); !written) {
      // Writing to a descriptor opened just for reading fails with this code, so it gets words
      // that point to how the file was opened.
      return std::unexpected(fmt::format("plugin:fs|write failed: {}",
                                         written.error() == std::errc::bad_file_descriptor
                                             ? "the file is not open for writing"
                                             : written.error().message()));
    }
    // Counts bytes after decoding, not characters: the text "é" counts as 2.
    return json(data.size());
  });
  return p;
}

// The front end shows the dialogs. What the user picks in "open" or "save" is also added to what
// the fs plug-in may reach, so the page can then read or write it; "message" grants nothing.
Plugin dialog_plugin() {
  Plugin p{"dialog", {}, nullptr};
  p.commands["message"] = file_task([](CommandCall& c) -> CommandResult {
    return c.app.front_end_command("dialog", "message", c.args, c.stop);
  });
  for (const char* command : {"open", "save"}) {
    p.commands[command] = file_task([command](CommandCall& c) -> CommandResult {
      auto answer = c.app.front_end_command("dialog", command, c.args, c.stop);
      if (!answer) return answer;
      // The options may come nested under "options" or be the arguments themselves.
      const json options = c.args.value("options", c.args);
      ChosenPath::Kind kind = ChosenPath::Kind::File;
      // Folders can be chosen in "open" alone, so "save" grants single files whatever its options
      // say. "recursive" widens the grant from the folder to the tree below it.
      if (std::string_view(command) == "open" && options.value("directory", false)) {
        kind = options.value("recursive", false) ? ChosenPath::Kind::DirectoryTree
                                                 : ChosenPath::Kind::Directory;
      }
      // Brings the answers to one form: a single path becomes a list of one, and null becomes
      // [null], which the loop skips, so an answer without a path grants nothing.
      const json chosen = answer->is_array() ? *answer : json::array({*answer});
      for (const auto& path : chosen) {
        if (!path.is_string()) continue;
        if (auto allowed = ChosenPath::of(path.get<std::string>(), kind)) {
          // Granted before the answer goes back, so a file command the page sends on receiving the
          // path finds the grant in place.
          c.app.allow_chosen_path("fs", std::move(*allowed));
        }
      }
      return answer;
    });
  }
  return p;
}

// Each handler keeps its own copy of the settings, as it outlives this call. Opening goes through
// run_opener; "reveal_item_in_dir" tries the file manager first.
Plugin opener_plugin(DesktopSettings settings) {
  Plugin p{"opener", {}, nullptr};
  // The grant's global scope admits the address; the bridge has checked it.
  p.commands["open_url"] = file_task([settings](CommandCall& c) -> CommandResult {
    const std::string url = file_text_arg(c.args, "url");
    // A null "with" counts as absent. Testing contains first matters, because indexing a missing
    // key on these mutable arguments would insert it.
    if (c.args.contains("with") && !c.args["with"].is_null()) {
      return std::unexpected(std::string(
          "plugin:opener|open_url refused: only the user's preferred application opens links"));
    }
    return run_opener(settings, url, "plugin:opener|open_url", c.stop);
  });
  p.commands["open_path"] = file_task([settings](CommandCall& c) -> CommandResult {
    auto path = scoped_real_path(c, "plugin:opener|open_path");
    if (!path) return std::unexpected(path.error());
    if (c.args.contains("with") && !c.args["with"].is_null()) {
      return std::unexpected(std::string(
          "plugin:opener|open_path refused: only the user's preferred application opens files"));
    }
    // Opens the resolved path, so for a link the opener is given its target.
    return run_opener(settings, path->string(), "plugin:opener|open_path", c.stop);
  });
  // Shows the items selected in their folders through the file manager; where none answers on
  // the session bus, the opener shows the folders that hold them.
  p.commands["reveal_item_in_dir"] = file_task([settings](CommandCall& c) -> CommandResult {
    constexpr std::string_view command = "plugin:opener|reveal_item_in_dir";
    std::vector<fs::path> items;
    // "paths" takes precedence; if it is missing or not a list, a single "path" is required.
    if (auto paths = c.args.find("paths"); paths != c.args.end() && paths->is_array()) {
      for (const auto& entry : *paths) {
        if (!entry.is_string()) {
          return std::unexpected(
              fmt::format("{} failed: \"paths\" holds a value that is not a path", command));
        }
        items.emplace_back(entry.get<std::string>());
      }
    } else {
      items.emplace_back(file_text_arg(c.args, "path"));
    }
    if (items.empty()) return std::unexpected(fmt::format("{} failed: no item given", command));
    // All items are checked before anything is shown, so one bad entry stops the call with nothing
    // opened. An existence check that itself fails counts as missing.
    for (auto& item : items) {
      std::error_code ec;
      if (!item.is_absolute() || !fs::exists(item, ec)) {
        return std::unexpected(fmt::format("{} failed: {} does not exist", command, item.string()));
      }
      item = item.lexically_normal();
      // "/a/b/" has an empty file name, and its parent would be "/a/b" instead of "/a". Dropping
      // the separator makes the item name the folder itself.
      if (item.has_parent_path() && !item.has_filename()) item = item.parent_path();
    }
    auto shown = show_items_in_file_manager(items, settings.file_manager_timeout, c.stop);
    if (shown) return json(nullptr);
    // A stop also makes the bus call fail. Without this test a stopped call would go on to open
    // folders.
    if (c.stop.stop_requested()) return std::unexpected(fmt::format("{} stopped", command));
    kestrin::log::info(kFilePluginsLogTarget, "{}; opening the folders that hold them instead",
                       shown.error());
    std::vector<fs::path> folders;
    for (const auto& item : items) {
      fs::path folder = item.parent_path();
      // Each folder is opened once: "/a/x", "/a/y" and "/b/z" run the opener for "/a" and "/b".
      if (std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
      folders.push_back(folder);
      auto opened = run_opener(settings, folder.string(), command, c.stop);
      // The first failure ends the call; folders opened before it stay open.
      if (!opened) return opened;
    }
    return json(nullptr);
  });
  return p;
}

// The argument is named "path" but must hold an address. It is matched against the pattern here,
// whereas the opener's "open_url" leaves that to the grant's scope.
Plugin shell_plugin(DesktopSettings settings) {
  Plugin p{"shell", {}, nullptr};
  p.commands["open"] = file_task([settings](CommandCall& c) -> CommandResult {
    const std::string url = file_text_arg(c.args, "path");
    if (c.args.contains("with") && !c.args["with"].is_null()) {
      return std::unexpected(std::string(
          "plugin:shell|open refused: only the user's preferred application opens links"));
    }
    if (!is_openable_address(url)) {
      return std::unexpected(std::string(
          "plugin:shell|open refused: only mailto:, tel:, http:// and https:// addresses open"));
    }
    return run_opener(settings, url, "plugin:shell|open", c.stop);
  });
  return p;
}

Plugin log_plugin() {
  Plugin p{"log", {}, nullptr};
  p.commands["log"] = file_at_once([](CommandCall& c) -> CommandResult {
    auto level = c.args.find("level");
    // Checked before the cast below: the page counts levels from 1 and the logger's enumeration is
    // reached by subtracting 1, so 1 to 5 become 0 to 4.
    if (level == c.args.end() || !level->is_number_integer() || level->get<int>() < 1 ||
        level->get<int>() > 5) {
      return std::unexpected(std::string("plugin:log|log: \"level\" must be a number 1 to 5"));
    }
    std::string message = file_text_arg(c.args, "message");
    // A text location goes in front of the message, separated by a space; any other kind is
    // ignored.
    if (auto location = c.args.find("location");
        location != c.args.end() && location->is_string()) {
      message = fmt::format("{} {}", location->get<std::string>(), message);
    }
    kestrin::log::write(static_cast<kestrin::log::Level>(level->get<int>() - 1), kWebviewLogTarget,
                        std::move(message));
    return json(nullptr);
  });
  return p;
}

Plugin process_plugin() {
  Plugin p{"process", {}, nullptr};
  // There is no success answer: each way of returning from this handler is an error.
  p.commands["restart"] = file_task([](CommandCall& c) -> CommandResult {
    auto program = kestrin::platform::own_executable_path();
    if (!program) {
      return std::unexpected(
          std::string("plugin:process|restart failed: the program's file is unknown"));
    }
    // Returns only when the program could not be started again.
    return std::unexpected(
        fmt::format("plugin:process|restart failed: {}", c.app.restart(*program)));
  });
  return p;
}

namespace {

// The shared last step of "new", "from_bytes" and "from_path": takes width, height and pixel
// bytes, checks that they agree and stores the image under a new id.
CommandResult image_from(CommandCall& c, const json& decoded) {
  auto image = std::make_shared<ImageResource>();
  image->width = decoded.value("width", 0u);
  image->height = decoded.value("height", 0u);
  image->rgba = bytes_arg(decoded, "rgba");
  // Four bytes per pixel, so 2 by 3 needs exactly 24. Starting from size_t keeps the product out
  // of 32-bit arithmetic, where 65536 by 65536 would wrap to 0 and match an empty buffer.
  if (image->rgba.size() != size_t{image->width} * image->height * 4) {
    return std::unexpected(std::string("the image's bytes do not match its size"));
  }
  return json(c.app.resources().add(std::move(image)));
}

}  // namespace

std::expected<ImageResource, std::string> image_of_resource(AppHandle& app, uint32_t rid) {
  auto image = app.resources().get<ImageResource>(rid);
  if (!image) return std::unexpected(fmt::format("resource id {} is invalid", rid));
  // Returns a copy, so the caller's image does not depend on the resource staying open.
  return *image;
}

// Images live in the resource table and the page holds their ids. "new" takes finished pixels,
// while the two "from" commands have the front end decode first; "rgba" and "size" read back what
// was stored.
Plugin image_module() {
  Plugin p{"image", {}, nullptr};
  p.commands["new"] = file_at_once([](CommandCall& c) -> CommandResult {
    // Missing values become 0 and an empty list, so a call without arguments makes an image of no
    // size. A size given without matching pixels is refused in image_from.
    json decoded{{"width", c.args.value("width", 0u)},
                 {"height", c.args.value("height", 0u)},
                 {"rgba", c.args.value("rgba", json::array())}};
    return image_from(c, decoded);
  });
  for (const char* command : {"from_bytes", "from_path"}) {
    p.commands[command] = file_task([command](CommandCall& c) -> CommandResult {
      json args = c.args;
      // The arguments are rebuilt with the one checked field, so nothing else the page sent is
      // passed on. Bytes given as text are turned into the number form as well.
      if (std::string_view(command) == "from_bytes") {
        args = json{{"bytes", bytes_json(bytes_arg(c.args, "bytes"))}};
      } else {
        args = json{{"path", file_text_arg(c.args, "path")}};
      }
      auto decoded = c.app.front_end_command("image", command, args, c.stop);
      if (!decoded) return decoded;
      // The front end's answer is held to the same size check as pixels that come from the page.
      return image_from(c, *decoded);
    });
  }
  p.commands["rgba"] = file_at_once([](CommandCall& c) -> CommandResult {
    const uint32_t rid = file_rid_arg(c.args);
    auto image = c.app.resources().get<ImageResource>(rid);
    if (!image) return std::unexpected(fmt::format("resource id {} is invalid", rid));
    // Four numbers per pixel, row lengths not included; the page needs "size" to lay them out.
    return bytes_json(image->rgba);
  });
  p.commands["size"] = file_at_once([](CommandCall& c) -> CommandResult {
    const uint32_t rid = file_rid_arg(c.args);
    auto image = c.app.resources().get<ImageResource>(rid);
    if (!image) return std::unexpected(fmt::format("resource id {} is invalid", rid));
    return json{{"width", image->width}, {"height", image->height}};
  });
  return p;
}

}  // namespace vexora_studio::desktop
