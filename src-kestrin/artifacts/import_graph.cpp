/*
 * Walks from one Python file to the project files it imports, using only the texts in a map. Walk
 * keeps a stack of paths to read and a set of those done; for_each_statement cuts a text into
 * statements, candidates turns an import into possible dotted names, and Resolver tests these
 * against the map's keys. A hit goes back on the stack with the package files of its folders.
 * Resolved keys are pointers into the map and Dotted holds views, so the map and the texts must
 * stay unchanged meanwhile.
 */
#include "artifacts/import_graph.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::artifacts::import_graph {
namespace {

using regex::Pattern;

// Group 1 is the leading dots, 2 the module and 3 the import list: "from ..a.b import c, d" gives
// "..", "a.b" and "c, d".
const Pattern& from_import_pattern() {
  static const Pattern p(R"(^from\s+(\.*)\s*([A-Za-z_][A-Za-z0-9_.]*)?\s*import\s+(.+)$)");
  return p;
}

const Pattern& import_pattern() {
  static const Pattern p(R"(^import\s+(.+)$)");
  return p;
}

const Pattern& word_pattern() {
  static const Pattern p(R"([^\s]+)");
  return p;
}

// A dotted name as the resolver sees it: its text and its non-empty pieces between dots.
struct Dotted {
  std::string_view raw;
  std::vector<std::string_view> pieces;
  size_t piece_bytes = 0;  // the pieces' lengths added up
};

// Splits at dots and drops empty pieces: "a..b" gives a and b with piece_bytes 2, and an empty
// text gives no pieces. The views point into raw, which has to outlive the result.
Dotted dotted(std::string_view raw) {
  Dotted d;
  d.raw = raw;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t dot = raw.find('.', start);
    if (dot == std::string_view::npos) dot = raw.size();
    if (dot > start) {
      d.pieces.push_back(raw.substr(start, dot - start));
      d.piece_bytes += dot - start;
    }
    start = dot + 1;
  }
  return d;
}

constexpr std::string_view kPackage = "artifacts";

// Resolves candidates (dotted parts joined by ".") against the map. Lengths are worked out from
// the parts before any key text is built, so a hostile name far longer than every key costs
// nothing beyond reading it once.
class Resolver {
 public:
  explicit Resolver(const SourceMap& sources) : sources_(sources) {
    // The longest key is the bound by which lookup turns a name down before building it; an empty
    // map leaves it 0.
    for (const auto& [key, text] : sources) max_key_ = std::max(max_key_, key.size());
  }

  // The key of the plain resolution, or null.
  const std::string* plain(std::initializer_list<const Dotted*> parts) const {
    return lookup(parts, 0);
  }

  // The plain resolution, then the rules of the package name "artifacts".
  const std::string* with_package(std::initializer_list<const Dotted*> parts) const {
    // The full name wins: "artifacts.lib.x" is tried as artifacts/lib/x first and as lib/x only
    // after that.
    if (const std::string* key = lookup(parts, 0)) return key;
    // The first characters of the joined text decide which rule applies.
    std::string head;
    size_t joined = 0;
    bool first = true;
    for (const Dotted* p : parts) {
      if (!first) {
        ++joined;
        if (head.size() < kPackage.size() + 1) head.push_back('.');
      }
      first = false;
      joined += p->raw.size();
      // Ten characters tell "artifacts" and "artifacts." from a name such as "artifacts2", so head
      // stays that short however long the parts are.
      if (head.size() < kPackage.size() + 1) {
        head.append(p->raw.substr(0, kPackage.size() + 1 - head.size()));
      }
    }
    if (joined == kPackage.size() && head == kPackage) {
      auto it = sources_.find("__init__.py");
      return it == sources_.end() ? nullptr : &it->first;
    }
    if (joined > kPackage.size() && head.size() == kPackage.size() + 1 &&
        head.starts_with(kPackage) && head.back() == '.') {
      // The first piece is the package name itself; the rest resolves on its own.
      return lookup(parts, 1);
    }
    return nullptr;
  }

 private:
  // Joins the pieces after the first skip ones with "/" and tries the module file before the
  // package file. For the parts "artifacts.lib" and "x" with skip 1, 13 bytes of pieces less 9,
  // plus one "/", make length 5 for "lib/x"; the keys tried are lib/x.py and lib/x/__init__.py.
  const std::string* lookup(std::initializer_list<const Dotted*> parts, size_t skip) const {
    size_t count = 0;
    size_t bytes = 0;
    for (const Dotted* p : parts) {
      count += p->pieces.size();
      bytes += p->piece_bytes;
    }
    // Nothing is left to name, as with "artifacts." and skip 1; without this return, count - skip
    // - 1 would wrap around.
    if (count <= skip) return nullptr;
    // Joined with "/" between the pieces that stay.
    size_t skipped_bytes = 0;
    {
      size_t left = skip;
      for (const Dotted* p : parts) {
        for (std::string_view piece : p->pieces) {
          if (left == 0) break;
          skipped_bytes += piece.size();
          --left;
        }
      }
    }
    const size_t length = bytes - skipped_bytes + (count - skip - 1);
    constexpr std::string_view kModule = ".py";
    constexpr std::string_view kInit = "/__init__.py";
    // ".py" is the shorter of the two endings, so a stem too long for it is too long for both.
    if (length + kModule.size() > max_key_) return nullptr;

    std::string key;
    key.reserve(length + kInit.size());
    size_t index = 0;
    for (const Dotted* p : parts) {
      for (std::string_view piece : p->pieces) {
        if (index++ < skip) continue;
        if (!key.empty()) key.push_back('/');
        key.append(piece);
      }
    }
    const size_t stem = key.size();
    key.append(kModule);
    if (auto it = sources_.find(key); it != sources_.end()) return &it->first;
    if (stem + kInit.size() > max_key_) return nullptr;
    key.resize(stem);
    key.append(kInit);
    if (auto it = sources_.find(key); it != sources_.end()) return &it->first;
    return nullptr;
  }

  const SourceMap& sources_;
  size_t max_key_ = 0;
};

// The folder names of a path, outermost first, without empty pieces.
std::vector<std::string_view> package_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;  // the last piece is the file name
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Gathers each statement in buffer and passes emit a view that is valid only during the call,
// since flush then clears the buffer. Blank statements are not emitted.
template <class F>
void for_each_statement(std::string_view text, F&& emit) {
  std::string buffer;
  int64_t depth = 0;
  auto flush = [&] {
    std::string_view statement = utf8::trim(buffer);
    if (!statement.empty()) emit(statement);
    buffer.clear();
  };
  utf8::for_each_line(text, [&](std::string_view line) {
    std::string_view trimmed = utf8::trim(line);
    if (depth == 0 && trimmed.starts_with('#')) return;
    std::string_view piece = line;
    bool continues = false;
    if (std::string_view trail = utf8::trim_end(line); trail.ends_with('\\')) {
      continues = true;
      piece = trail;
      while (piece.ends_with('\\')) piece.remove_suffix(1);
    }
    const std::string_view lead = utf8::trim_start(piece);
    const bool opens = lead.starts_with("import ") || lead.starts_with("from ");
    const bool had_text = !buffer.empty();
    buffer.append(piece);
    buffer.push_back(' ');
    // Parentheses on an ordinary line that starts a statement are not counted, so an unclosed one
    // in a call or a string cannot swallow the imports after it.
    if (had_text || opens) {
      int64_t open = std::count(piece.begin(), piece.end(), '(');
      int64_t close = std::count(piece.begin(), piece.end(), ')');
      // Held at 0 because a closing parenthesis can come without its counted partner: "x = f(a, \"
      // does not count its "(", and "b)" on the next line would then give -1.
      depth = std::max<int64_t>(0, depth + open - close);
    }
    if (continues || depth > 0) return;
    flush();
  });
  flush();
}

class Walk {
 public:
  Walk(std::string_view entry, const SourceMap& sources) : sources_(sources), resolver_(sources) {
    stack_.emplace_back(entry);
  }

  LocalImports run() {
    while (!stack_.empty()) {
      std::string path = std::move(stack_.back());
      stack_.pop_back();
      if (visited_.contains(path)) continue;
      auto it = sources_.find(path);
      // Marked before scanning, so import cycles end, and also when the map has no such key, so
      // the entry is in the result. A path pushed twice before it was read is dropped by the test
      // above.
      visited_.insert(path);
      if (it != sources_.end()) scan(it->first, it->second);
    }
    return std::move(visited_);
  }

 private:
  void scan(std::string_view path, std::string_view text) {
    const std::vector<std::string_view> folders = package_parts(path);
    for_each_statement(text, [&](std::string_view statement) { candidates(statement, folders); });
  }

  void candidates(std::string_view statement, const std::vector<std::string_view>& folders) {
    if (auto m = regex::first_match<4>(from_import_pattern(), statement)) {
      const size_t dots = m->groups[1].size();
      const std::vector<std::string> names = parse_imported_names(m->groups[3]);
      std::vector<Dotted> name_parts;
      name_parts.reserve(names.size());
      for (const auto& n : names) name_parts.push_back(dotted(n));
      const bool has_module = m->has(2) && !m->groups[2].empty();
      const Dotted module = has_module ? dotted(m->groups[2]) : Dotted{};
      if (dots == 0) {
        if (has_module) {
          add(resolver_.with_package({&module}));
          // An imported name may be a submodule or just something defined in the module, so both
          // are tried: "from lib import util" looks for lib and for lib.util.
          for (const auto& n : name_parts) add(resolver_.with_package({&module, &n}));
        }
        // "from import x": neither a module nor a package to import from.
        return;
      }
      // The importing file's package, less one folder per dot after the first.
      std::string base_text;
      const size_t up = dots - 1;
      // In lib/sub/x.py, "from ..util import y" has 2 dots, so up is 1 and base_text becomes
      // "lib"; lib.util and lib.util.y are tried. With more dots than folders base_text stays
      // empty and the names resolve from the root of the map.
      if (folders.size() > up) {
        for (size_t i = 0; i < folders.size() - up; ++i) {
          if (i) base_text.push_back('.');
          base_text.append(folders[i]);
        }
      }
      const Dotted base = dotted(base_text);
      const bool has_base = !base_text.empty();
      if (has_module) {
        if (has_base) {
          add(resolver_.with_package({&base, &module}));
          for (const auto& n : name_parts) add(resolver_.with_package({&base, &module, &n}));
        } else {
          add(resolver_.with_package({&module}));
          for (const auto& n : name_parts) add(resolver_.with_package({&module, &n}));
        }
      } else {
        for (const auto& n : name_parts) {
          add(has_base ? resolver_.with_package({&base, &n}) : resolver_.with_package({&n}));
        }
      }
      return;
    }
    if (auto m = regex::first_match<2>(import_pattern(), statement)) {
      for (const auto& n : parse_imported_names(m->groups[1])) {
        const Dotted name = dotted(n);
        add(resolver_.with_package({&name}));
      }
    }
  }

  void push_unvisited(std::string_view key) {
    if (!visited_.contains(std::string(key))) stack_.emplace_back(key);
  }

  void add(const std::string* key) {
    if (key == nullptr) return;
    push_unvisited(*key);
    // The package files of the folders that hold the file, innermost first.
    std::string_view path = *key;
    size_t slash = path.rfind('/');
    while (slash != std::string_view::npos && slash > 0) {
      std::string init = std::string(path.substr(0, slash)) + "/__init__.py";
      if (sources_.contains(init)) push_unvisited(init);
      slash = path.rfind('/', slash - 1);
    }
  }

  const SourceMap& sources_;
  Resolver resolver_;
  std::vector<std::string> stack_;
  LocalImports visited_;
};

}  // namespace

// "(a as b, c,)" gives a and c: the blank piece after the last comma holds no word and is dropped.
// A star import gives the name "*".
std::vector<std::string> parse_imported_names(std::string_view list) {
  std::string text(list);
  std::replace(text.begin(), text.end(), '(', ' ');
  std::replace(text.begin(), text.end(), ')', ' ');
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string_view piece = std::string_view(text).substr(start, comma - start);
    if (auto word = regex::first_match<1>(word_pattern(), piece)) {
      names.emplace_back(word->groups[0]);
    }
    start = comma + 1;
  }
  return names;
}

std::string resolve_module_path(std::string_view name, const SourceMap& sources) {
  const Dotted d = dotted(name);
  // plain gives no special meaning to the "artifacts" prefix, unlike the walk. The key points into
  // sources, so it outlives the temporary Resolver.
  const std::string* key = Resolver(sources).plain({&d});
  return key == nullptr ? std::string() : *key;
}

std::vector<std::string> split_statements(std::string_view text) {
  std::vector<std::string> out;
  for_each_statement(text, [&](std::string_view s) { out.emplace_back(s); });
  return out;
}

LocalImports collect_local_imports(std::string_view entry, const SourceMap& sources) {
  return Walk(entry, sources).run();
}

}  // namespace kestrin::artifacts::import_graph
