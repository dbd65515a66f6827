// Recognises the lines of a Python source file that define a class or a function, for the module
// listing the agent sees.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::agent::context::module_scanner {

struct DefinitionLine {
  std::string name;
  std::size_t line_index = 0;
  std::size_t indentation = 0;  // bytes of leading white space
  bool is_class = false;
  bool is_async = false;
  bool operator==(const DefinitionLine&) const = default;
};

std::optional<DefinitionLine> match_definition_line(std::string_view line, std::size_t line_index);
std::vector<DefinitionLine> scan_definitions(std::string_view source);

}  // namespace kestrin::agent::context::module_scanner
