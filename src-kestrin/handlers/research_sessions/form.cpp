/*
 * Reads a request body as a multipart form in one forward pass. A source is chosen by where the
 * body lies, in a file or in memory, and a reader is built on it; the form loop then pulls part
 * after part from that reader and sorts them by name. File parts share one staging object, which
 * the resulting form owns, while text goes out through a callback during the pass. The first error
 * ends it.
 */
#include "handlers/research_sessions/form.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/utf8.hpp"
#include "handlers/research_sessions/validation.hpp"
#include "platform/file.hpp"

namespace kestrin::handlers::research_sessions::form {
namespace {

namespace mp = http_server::multipart;

ApiError malformed(std::string_view reason) {
  return ApiError::bad_input(fmt::format("Malformed request body: {}", reason));
}

// The part's bytes as text; none when they are not UTF-8.
std::expected<std::optional<std::string>, ApiError> read_text(mp::MultipartReader& reader) {
  std::string text;
  while (true) {
    auto chunk = reader.read_chunk();
    if (!chunk) return std::unexpected(malformed(chunk.error()));
    if (chunk->empty()) break;
    text.append(*chunk);
  }
  // Checked on the whole text, as a chunk may end inside a character: the bytes C3 and A9 are each
  // invalid alone but together make one letter.
  if (!utf8::is_valid(text)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::expected<FormBody, Response> FormBody::open(const Request& request) {
  const std::string_view content_type = request.headers.get("content-type").value_or("");
  if (!mp::is_form_data(content_type)) {
    return std::unexpected(
        Response::text(415, "Expected request with `Content-Type: multipart/form-data`"));
  }
  auto boundary = mp::form_data_boundary(content_type);
  if (!boundary) {
    return std::unexpected(
        Response::text(400, "Invalid `boundary` in `Content-Type: multipart/form-data`"));
  }
  FormBody body;
  if (const auto& spooled = request.body.file()) {
    auto file = mp::FileSource::open(*spooled);
    if (!file) {
      return std::unexpected(
          Response::text(400, fmt::format("Failed to buffer the request body: {}", file.error())));
    }
    body.source_ = std::make_unique<mp::FileSource>(std::move(*file));
  } else {
    // A body held in memory is always readable as it stands.
    body.source_ = std::make_unique<mp::MemorySource>(request.body.view().value_or(""));
  }
  // The reader is given the source by reference. The source lives on the heap, so its address
  // holds when the body is moved to the caller, and it is declared before the reader, so it is
  // destroyed after it.
  body.reader_ = std::make_unique<mp::MultipartReader>(*body.source_, std::move(*boundary));
  return body;
}

std::expected<UploadForm, ApiError> read_upload_form(
    FormBody& body, const std::filesystem::path& app_data,
    std::initializer_list<std::string_view> text_names, const TextPartHandler& on_text) {
  UploadForm form;
  size_t longest_name = validation::kCommonLongestFileName;
  mp::MultipartReader& reader = body.reader();
  while (true) {
    auto part = reader.next_part();
    if (!part) return std::unexpected(malformed(part.error()));
    if (!*part) return form;
    const mp::PartHeaders& headers = **part;
    if (!headers.name) continue;
    const std::string& name = *headers.name;
    if (name == "files") {
      if (!form.staging) {
        auto staging = uploads::UploadStaging::create(app_data);
        if (!staging) {
          return std::unexpected(
              ApiError::internal(fmt::format("Failed to store upload: {}", staging.error())));
        }
        form.staging.emplace(std::move(*staging));
        // The uploads folders lie below the application data folder, on its file system.
        longest_name = platform::longest_file_name(app_data);
      }
      auto file = validation::validate_upload(reader, validation::kUploadLimitBytes, *form.staging);
      if (!file) return std::unexpected(std::move(file.error()));
      // Size is tested before the name, so the empty part that browsers send for a file field left
      // blank is dropped, not refused for its missing name.
      if (file->size() == 0) {
        file->discard();
        continue;
      }
      auto checked =
          validation::validate_upload_entry(headers.filename, file->size(), longest_name);
      if (!checked) {
        file->discard();
        return std::unexpected(ApiError::bad_input(std::move(checked.error())));
      }
      // The path points at the staged file, so it holds only until that file is moved or the
      // staging folder goes.
      form.files.push_back(uploads::UploadedFile{std::move(*checked), file->path(), file->size()});
      continue;
    }
    if (std::find(text_names.begin(), text_names.end(), name) != text_names.end()) {
      auto text = read_text(reader);
      if (!text) return std::unexpected(std::move(text.error()));
      // Runs at once, so the caller may already hold earlier texts when a later part fails the
      // form; a name sent twice calls it twice.
      on_text(name, std::move(*text));
    }
  }
}

}  // namespace kestrin::handlers::research_sessions::form
