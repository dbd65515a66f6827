// What the package tags of a reply (install_dependency, remove_dependency, list_dependencies)
// share: the title element and the line lists of package names and locations. Package names are
// taken line by line as written; validity is decided when a block runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::agent::actions::dependency_tag {

// The first <title> element of a tag's body, trimmed; empty when missing or blank.
std::string title_of(std::string_view body);

// parse_dependency_lines of the first <packages> or <find_links> element of a body; empty
// without one.
std::vector<std::string> packages_of(std::string_view body);
std::vector<std::string> find_links_of(std::string_view body);

// The non-empty lines of `text`, each trimmed at both ends.
std::vector<std::string> parse_dependency_lines(std::string_view text);

}  // namespace kestrin::agent::actions::dependency_tag
