/*
 * Turns a document's text into the sample records in two stages: a strict parse, then the convert
 * overloads, which check the fields and fill the records. Both parses use the same options, where
 * is_record tells in which objects a repeated key is refused. When a conversion fails, the text is
 * parsed once more with positions, so that the error can name a line and column.
 */
#include "sample_data/sample_file.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "json/record_reader.hpp"

namespace kestrin::sample_data {
namespace {

using json::Document;
using json::FieldResult;

// "/<list>/<index>"
bool is_list_element(std::string_view pointer, std::string_view list) {
  // The size test is needed because all_of is true for an empty range, so the bare list prefix
  // would pass. With the list "/steps/", "/steps/12" leaves "12" and passes, while
  // "/steps/12/content" fails at the slash.
  if (!pointer.starts_with(list) || pointer.size() == list.size()) return false;
  std::string_view index = pointer.substr(list.size());
  return std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The records refuse a repeated key; the values they keep as they are let the later one stand.
bool is_record(std::string_view pointer) {
  return pointer.empty() || pointer == "/session" || is_list_element(pointer, "/steps/") ||
         is_list_element(pointer, "/files/");
}

json::ReadOptions read_options() {
  json::ReadOptions options;
  // Answering true lets the repeated key stand. A parent of "/steps/0" gives false and the key is
  // refused; "/steps/0/content" gives true.
  options.allow_duplicate_key = [](std::string_view parent, std::string_view) {
    return !is_record(parent);
  };
  return options;
}

}  // namespace

template <Document J>
FieldResult convert(const J& v, SampleSession& out, std::string_view) {
  json::Fields<J> f(v, "SampleSession");
  f.optional("name", out.name)
      .required("prompt", out.prompt)
      .required("status", out.status)
      .defaulted("thumbnails", out.thumbnails, std::vector<nlohmann::json>{});
  return f.error();
}

template <Document J>
FieldResult convert(const J& v, SampleStep& out, std::string_view) {
  json::Fields<J> f(v, "SampleStep");
  f.required("sequence_number", out.sequence_number)
      .required("step_type", out.step_type)
      .required("content", out.content);
  return f.error();
}

template <Document J>
FieldResult convert(const J& v, SampleFileEntry& out, std::string_view) {
  json::Fields<J> f(v, "SampleFileEntry");
  f.required("filename", out.filename).required("content", out.content);
  return f.error();
}

template <Document J>
FieldResult convert(const J& v, SampleFile& out, std::string_view) {
  json::Fields<J> f(v, "SampleFile");
  f.required("session", out.session)
      .required("steps", out.steps)
      .defaulted("files", out.files, std::vector<SampleFileEntry>{});
  return f.error();
}

std::expected<SampleFile, std::string> read_sample_file(std::string_view text) {
  auto document = json::parse_strict(text, read_options());
  if (!document) return std::unexpected(document.error().display());
  SampleFile file;
  auto error = convert(*document, file, "");
  if (!error) return file;
  // Only a refused document pays for reading it again with the ends of its values.
  auto located = json::parse_strict_located(text, read_options());
  if (!located) return std::unexpected(error->message);
  // The pointer comes from the first parse and still fits here, since text and options are the
  // same.
  const json::Position at = located->end_of(error->pointer);
  return std::unexpected(
      fmt::format("{} at line {} column {}", error->message, at.line, at.column));
}

}  // namespace kestrin::sample_data
