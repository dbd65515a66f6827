// The local import graph of a project's Python artifacts: which artifact files a file reaches
// through its import statements, directly or through other artifact files. It works on the text
// alone (a map of project paths to file texts): nothing is read from disk and no Python runs.
// Statements are found by a line scan and two anchored patterns; module names resolve only to
// keys of the map (a name to "<name>.py" or to "<name>/__init__.py"), so standard-library and
// installed modules are passed over. Cost is linear in the size of the texts: each file is
// scanned once, and a name longer than every key is dropped before it is built.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrin::artifacts::import_graph {

// Project artifact path ("lib/helpers.py", "/" between folders) -> file text.
using SourceMap = std::unordered_map<std::string, std::string>;
// The entry path and every path it reaches; order carries no meaning.
using LocalImports = std::unordered_set<std::string>;

// Follows the imports of `entry` transitively. The entry is always in the result, also when it
// is not a key of the map. Relative imports resolve against the importing file's folders, and a
// name under the package "artifacts" resolves as the rest of the name. A resolved file brings in
// the "__init__.py" of each folder that holds it, innermost first.
LocalImports collect_local_imports(std::string_view entry, const SourceMap& sources);

// The names of an import list: parentheses become spaces, the text is split at commas, and each
// piece gives its first whitespace-separated word ("helpers as h" gives helpers).
std::vector<std::string> parse_imported_names(std::string_view list);

// A dotted module name as a key of the map: "a.b" is "a/b.py", else "a/b/__init__.py"; empty
// pieces are left out. Empty when neither is a key.
std::string resolve_module_path(std::string_view name, const SourceMap& sources);

// The logical statements of a text: lines joined by a trailing backslash or while a parenthesis
// that an import line opened is still open, comment lines at depth 0 left out, each trimmed.
std::vector<std::string> split_statements(std::string_view text);

}  // namespace kestrin::artifacts::import_graph
