/*
 * Turns a folder of Python modules into listing lines: for each module an import line, then the
 * signatures and docstrings of its public functions, classes and methods. scan_module_tree visits
 * the base folder and its direct subfolders, reads each accepted file and passes the text to
 * scan_project_modules. That function splits it into lines, finds the definitions outside
 * triple-quoted strings and builds entries from header, signature and docstring. All of this is
 * matching on text, not parsing of Python. The line vectors hold views into the source, which must
 * outlive them.
 */
#include "agent/context/module_scanner/module_scanner.hpp"

#include <algorithm>
#include <system_error>

#include "agent/context/module_scanner/definitions.hpp"
#include "common/regex.hpp"
#include "common/utf8.hpp"
#include "platform/file.hpp"

namespace kestrin::agent::context::module_scanner {
namespace {

using regex::Pattern;

constexpr std::string_view kEpilogueMarker = "# --- Execute display() ---";
constexpr std::size_t kMaxDocstringLines = 50;

const Pattern& white_space_run() {
  static const Pattern p(R"(\s+)");
  return p;
}

std::string collapse_white_space(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, white_space_run().re(), " ");
  return out;
}

bool is_blank(std::string_view line) { return utf8::trim(line).empty(); }

// Bytes of leading white space.
std::size_t indentation(std::string_view line) {
  std::string_view t = utf8::trim(line);
  // The trimmed view points into `line`, so the pointer difference is the width of the leading
  // white space. A blank line counts as white space over its whole length.
  return t.empty() ? line.size() : static_cast<std::size_t>(t.data() - line.data());
}

// Which lines begin inside a triple-quoted string.
std::vector<bool> lines_inside_strings(const std::vector<std::string_view>& lines) {
  constexpr std::string_view kDouble = R"(""")";
  constexpr std::string_view kSingle = "'''";
  std::vector<bool> inside(lines.size(), false);
  std::string_view open;  // the delimiter of the string we are in; empty when outside
  for (std::size_t i = 0; i < lines.size(); ++i) {
    inside[i] = !open.empty();
    std::string_view line = lines[i];
    // The next place of each delimiter at or after the scan position, searched again only once
    // the scan has passed it, so a line is read a bounded number of times.
    std::size_t next_double = line.find(kDouble);
    std::size_t next_single = line.find(kSingle);
    std::size_t pos = 0;
    auto next = [&](std::string_view delimiter) {
      std::size_t& at = delimiter == kDouble ? next_double : next_single;
      if (at != std::string_view::npos && at < pos) at = line.find(delimiter, pos);
      return at;
    };
    while (true) {
      if (!open.empty()) {
        std::size_t close = next(open);
        // The string does not close on this line, so `open` stays set and the next line is marked
        // as inside.
        if (close == std::string_view::npos) break;
        pos = close + 3;
        open = {};
      } else {
        std::size_t dq = next(kDouble);
        std::size_t sq = next(kSingle);
        // npos is the largest value, so the minimum picks whichever delimiter exists, and is npos
        // only when neither does.
        std::size_t at = std::min(dq, sq);
        if (at == std::string_view::npos) break;
        // The delimiter that comes first opens the string, and until it closes the other kind is
        // plain text: a ''' within a """ string opens nothing.
        open = at == dq ? kDouble : kSingle;
        pos = at + 3;
      }
    }
  }
  return inside;
}

// One listed function, class or method. `members` is filled only for classes, and a missing
// signature is what tells a class from a function when the lines are written.
struct Entry {
  std::string name;
  std::optional<std::string> signature;  // none for a class
  std::optional<std::string> docstring;
  std::vector<Entry> members;
};

// Splits the parameter text at commas outside (), [] and {}.
std::vector<std::string_view> split_parameters(std::string_view text) {
  std::vector<std::string_view> pieces;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      // For "a: Dict[str, int], b=(1, 2)" only the comma between the two parameters is at depth 0,
      // which gives the pieces "a: Dict[str, int]" and "b=(1, 2)".
      pieces.push_back(utf8::trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = utf8::trim(text.substr(start));
  // Skips the empty piece that an empty parameter list or a trailing comma leaves behind.
  if (!last.empty()) pieces.push_back(last);
  return pieces;
}

}  // namespace

// Gathers the header text from the definition line up to, but without, the first colon outside
// brackets. In "def f(a: int," continued by "b=1) -> str:" the colon after "a" is at depth 1 and
// is kept; the one after "str" ends the header, and last_line names the second line. The docstring
// search starts on the line after last_line.
Header collect_definition_header(const std::vector<std::string_view>& lines, std::size_t index,
                                 std::size_t stop_line) {
  Header h;
  stop_line = std::min(stop_line, lines.size());
  long depth = 0;
  // The definition line itself is read whatever `stop_line` says; only the continuation lines are
  // bound by it.
  for (std::size_t i = index; i < lines.size() && (i == index || i < stop_line); ++i) {
    std::string_view line = lines[i];
    h.last_line = i;
    for (char c : line) {
      if (c == ':' && depth == 0) return h;
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      h.text.push_back(c);
    }
    // The line end becomes a space, so that words on neighbouring lines do not run together.
    h.text.push_back(' ');
  }
  // No closing colon was found: the text gathered so far is returned, and last_line is the last
  // line read.
  return h;
}

// Rebuilds "name(params) -> type" from the header text on one line. Without a complete pair of
// parentheses, as for a header that was cut short, the result is just "name()".
std::string format_signature(std::string_view header, std::string_view name, bool is_method) {
  const std::string bare = std::string(name) + "()";
  std::size_t open = header.find('(');
  if (open == std::string_view::npos) return bare;
  std::size_t close = std::string_view::npos;
  int count = 0;
  for (std::size_t i = open; i < header.size(); ++i) {
    if (header[i] == '(') ++count;
    // Counting nested parentheses finds the partner of the first one: in "(a=(1, 2), b)" the count
    // returns to zero only at the last character.
    if (header[i] == ')' && --count == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return bare;

  std::vector<std::string_view> params =
      split_parameters(header.substr(open + 1, close - open - 1));
  if (is_method && !params.empty()) {
    std::string_view first = params.front();
    // Comparing only the part before a colon also removes an annotated "self: T". Other first
    // parameters, such as "cls", stay in the signature.
    if (utf8::trim(first.substr(0, first.find(':'))) == "self") params.erase(params.begin());
  }
  std::string out(name);
  out.push_back('(');
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ", ";
    out += collapse_white_space(params[i]);
  }
  out.push_back(')');

  std::string_view after = header.substr(close + 1);
  // The search starts behind the closing parenthesis, so an arrow within a default value is not
  // taken for the return type.
  std::size_t arrow = after.find("->");
  if (arrow != std::string_view::npos) {
    std::string_view piece = after.substr(arrow + 2);
    piece = piece.substr(0, piece.find("->"));
    std::string annotation(utf8::trim(collapse_white_space(piece)));
    if (!annotation.empty()) out += " -> " + annotation;
  }
  return out;
}

// Returns the docstring that begins on the first non-blank line at or after `index`, or none when
// that line does not start with a triple quote. The text is trimmed at its ends and freed of its
// common indentation, so callers can add their own.
std::optional<std::string> extract_docstring(const std::vector<std::string_view>& lines,
                                             std::size_t index) {
  while (index < lines.size() && is_blank(lines[index])) ++index;
  if (index >= lines.size()) return std::nullopt;
  std::string_view first = lines[index].substr(indentation(lines[index]));
  std::string_view delimiter;
  if (first.starts_with(R"(""")")) {
    delimiter = R"(""")";
  } else if (first.starts_with("'''")) {
    delimiter = "'''";
  } else {
    return std::nullopt;
  }
  std::string_view rest = first.substr(3);
  if (std::size_t close = rest.find(delimiter); close != std::string_view::npos) {
    // A docstring closed on its first line. An empty one gives an empty string rather than none,
    // and indent_docstring_lines turns that into no lines.
    return std::string(utf8::trim(rest.substr(0, close)));
  }

  std::vector<std::string_view> following;
  for (std::size_t i = index + 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t close = line.find(delimiter);
    if (close != std::string_view::npos) {
      // What stands before the closing delimiter is still text; when it is only indentation it
      // becomes a blank last line and is dropped below.
      following.push_back(line.substr(0, close));
      break;
    }
    following.push_back(line);
  }
  // The first line is left out of this minimum, because its text follows the delimiter and says
  // nothing about the indentation. Following lines indented by 4, 8 and 4 bytes give 4, so the
  // middle one keeps 4. If all are blank the value stays npos and is not used, since blank lines
  // are not cut.
  std::size_t common = std::string_view::npos;
  for (std::string_view line : following) {
    if (!is_blank(line)) common = std::min(common, indentation(line));
  }
  std::vector<std::string_view> out;
  out.push_back(utf8::trim(rest));
  for (std::string_view line : following) {
    if (is_blank(line)) {
      out.push_back({});
      continue;
    }
    // Never cut a white-space character in half: take whole leading characters up to the
    // common width.
    std::size_t cut = 0;
    std::string_view lead = line.substr(0, indentation(line));
    while (cut < common && cut < lead.size()) {
      std::size_t next = cut + 1;
      while (next < lead.size() && (static_cast<unsigned char>(lead[next]) & 0xC0) == 0x80) ++next;
      // With a common width of 1, a line that starts with the three-byte space U+3000 is left
      // whole, since cutting it would pass the common width.
      if (next > common) break;
      cut = next;
    }
    out.push_back(line.substr(cut));
  }
  while (!out.empty() && is_blank(out.back())) out.pop_back();
  std::size_t skip = 0;
  while (skip < out.size() && is_blank(out[skip])) ++skip;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  // Counted after blank lines at both ends are gone: 51 lines become the first 50 and a line
  // "...".
  bool cut_off = out.size() > kMaxDocstringLines;
  if (cut_off) out.resize(kMaxDocstringLines);
  std::string doc;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) doc.push_back('\n');
    doc.append(out[i]);
  }
  if (cut_off) doc += "\n...";
  return doc;
}

// Puts `prefix` before each line of the docstring. Blank lines come out empty, without the prefix,
// so the listing gets no trailing white space from them.
std::vector<std::string> indent_docstring_lines(std::string_view docstring,
                                                std::string_view prefix) {
  std::vector<std::string> out;
  if (docstring.empty()) return out;
  std::size_t start = 0;
  // With `<=`, a text that ends in a line feed still yields its final empty line. After the last
  // piece `start` is size() + 1, which ends the loop.
  while (start <= docstring.size()) {
    std::size_t nl = docstring.find('\n', start);
    if (nl == std::string_view::npos) nl = docstring.size();
    std::string_view line = docstring.substr(start, nl - start);
    out.push_back(is_blank(line) ? std::string() : std::string(prefix) + std::string(line));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> scan_project_modules(std::string_view source, std::string_view module,
                                              std::string_view prefix) {
  // Drops the marker and everything after it. When the marker is absent, find gives npos and the
  // whole source is kept.
  source = source.substr(0, source.find(kEpilogueMarker));
  std::vector<std::string_view> lines;
  utf8::for_each_line(source, [&](std::string_view line) { lines.push_back(line); });

  const std::vector<bool> inside = lines_inside_strings(lines);
  std::vector<DefinitionLine> defs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A "def" or "class" at the start of a line within a docstring is text, not a definition.
    if (inside[i]) continue;
    if (auto d = match_definition_line(lines[i], i)) defs.push_back(std::move(*d));
  }
  // A header never reads past the next definition line.
  auto stop_after = [&](std::size_t k) {
    return k + 1 < defs.size() ? defs[k + 1].line_index : lines.size();
  };
  auto header_of = [&](std::size_t k) {
    return collect_definition_header(lines, defs[k].line_index, stop_after(k));
  };

  std::vector<Entry> entries;
  for (std::size_t k = 0; k < defs.size(); ++k) {
    const DefinitionLine& d = defs[k];
    // Indented definitions that get here belong to no listed class, such as a function nested in
    // another or a method of a class skipped for its underscore.
    if (d.indentation != 0) continue;
    if (d.name.starts_with('_')) continue;
    if (!d.is_class) {
      if (d.name == "display") continue;
      Header h = header_of(k);
      entries.push_back(Entry{d.name,
                              format_signature(h.text, d.name, false),
                              extract_docstring(lines, h.last_line + 1),
                              {}});
      continue;
    }
    Header h = header_of(k);
    Entry cls{d.name, std::nullopt, extract_docstring(lines, h.last_line + 1), {}};
    // The definitions from k + 1 up to `end` are those between this class and the next one at
    // indentation 0.
    std::size_t end = k + 1;
    while (end < defs.size() && defs[end].indentation != 0) ++end;
    // The smallest indentation of a function in the class is taken as the method level. Private
    // names count here although they are not listed: with __init__ at 4 and a helper inside it at
    // 8, the level is 4 and the helper is left out.
    std::size_t smallest = std::string::npos;
    for (std::size_t m = k + 1; m < end; ++m) {
      if (!defs[m].is_class) smallest = std::min(smallest, defs[m].indentation);
    }
    for (std::size_t m = k + 1; m < end; ++m) {
      const DefinitionLine& md = defs[m];
      if (md.is_class || md.indentation != smallest || md.name.starts_with('_')) continue;
      Header mh = header_of(m);
      cls.members.push_back(Entry{md.name,
                                  format_signature(mh.text, md.name, true),
                                  extract_docstring(lines, mh.last_line + 1),
                                  {}});
    }
    entries.push_back(std::move(cls));
    // The loop's own increment moves on to `end`, so the members are not visited a second time.
    k = end - 1;
  }

  std::vector<std::string> out;
  if (entries.empty()) return out;
  // The prefix brings its own dot: "app." and "calc" give "from app.calc import ", followed by the
  // names in source order.
  std::string import_line = "from " + std::string(prefix) + std::string(module) + " import ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) import_line += ", ";
    import_line += entries[i].name;
  }
  out.push_back(std::move(import_line));
  auto add_doc = [&](const std::optional<std::string>& doc, std::string_view indent) {
    if (!doc) return;
    for (auto& line : indent_docstring_lines(*doc, indent)) out.push_back(std::move(line));
  };
  for (const Entry& e : entries) {
    if (e.signature) {
      out.push_back("  " + *e.signature);
      add_doc(e.docstring, "      ");
      continue;
    }
    // A class gets no line of its own; its name appears in the import line, and here come its
    // docstring and its methods, each with a leading dot.
    add_doc(e.docstring, "  ");
    for (const Entry& m : e.members) {
      // Members are always built with a signature, so the optional holds a value.
      out.push_back("  ." + *m.signature);
      add_doc(m.docstring, "      ");
    }
  }
  return out;
}

std::vector<std::string> module_file_names(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return names;
  for (; it != end; it.increment(ec)) {
    // An error part way through ends the walk, and the names found until then are still returned.
    if (ec) break;
    std::string name = it->path().filename().string();
    // The underscore rule also leaves out __init__.py.
    if (!name.ends_with(".py") || name.starts_with('_')) continue;
    std::error_code st_ec;
    // symlink_status does not follow links, so a link to a Python file is not listed.
    if (!fs::is_regular_file(it->symlink_status(st_ec)) || st_ec) continue;
    names.push_back(std::move(name));
  }
  // Byte order of UTF-8 is code-point order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> module_subfolder_names(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with('.') || name.starts_with("__") || name == "utils" || name == "uploads" ||
        name == "__pycache__" || name == "node_modules") {
      continue;
    }
    std::error_code st_ec;
    // A link to a folder is skipped too, which keeps the scan from leaving the tree through it.
    if (!fs::is_directory(it->symlink_status(st_ec)) || st_ec) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the text of one module, or none when it cannot be opened, is no regular file, is larger
// than the limit or is not valid UTF-8. A file of exactly max_file_bytes is accepted.
std::optional<std::string> read_module_source(const std::filesystem::path& file,
                                              const ScanLimits& limits) {
  platform::OpenOptions o;
  o.follow_symlinks = false;
  auto fd = platform::open_file(file, o);
  if (!fd) return std::nullopt;
  // Checked on the open descriptor: the name may have been replaced since it was listed.
  auto regular = platform::is_regular_file(*fd);
  if (!regular || !*regular) return std::nullopt;
  auto size = platform::file_size(*fd);
  if (!size || *size > limits.max_file_bytes) return std::nullopt;
  auto text = platform::read_all(*fd);
  // The size is tested again on what was read, because the file may have grown after file_size was
  // asked.
  if (!text || text->size() > limits.max_file_bytes || !utf8::is_valid(*text)) {
    return std::nullopt;
  }
  return std::move(*text);
}

std::vector<FolderModules> scan_module_tree(const std::filesystem::path& base,
                                            std::string_view prefix, const ScanLimits& limits) {
  std::vector<FolderModules> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(base, ec)) return out;
  auto scan_folder = [&](const std::filesystem::path& folder, std::string folder_prefix) {
    FolderModules fm{folder, std::move(folder_prefix), {}};
    for (const auto& name : module_file_names(folder)) {
      auto source = read_module_source(folder / name, limits);
      if (!source) continue;
      // Removes ".py"; module_file_names returns only names with that ending, so the subtraction
      // cannot wrap.
      std::string_view module = std::string_view(name).substr(0, name.size() - 3);
      for (auto& line : scan_project_modules(*source, module, fm.prefix)) {
        fm.lines.push_back(std::move(line));
      }
    }
    // The folder is added even when no module gave a line, so a caller can meet an empty `lines`.
    out.push_back(std::move(fm));
  };
  scan_folder(base, std::string(prefix));
  for (const auto& sub : module_subfolder_names(base)) {
    // Only one level is scanned: the folder "plots" under the prefix "app." gets "app.plots.", and
    // folders within it are not visited.
    scan_folder(base / sub, std::string(prefix) + sub + ".");
  }
  return out;
}

}  // namespace kestrin::agent::context::module_scanner
