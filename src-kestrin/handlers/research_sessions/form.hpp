// Reading the upload forms of the create-session and send-message routes part by part: text
// parts of the names a route asks for are handed to it in form order (none when a part is not
// UTF-8 text), parts named "files" are streamed into the request's staging folder and checked
// (a part of 0 bytes is dropped without a word), and every other part is read past. Nothing but
// the staged files is written, and a refused form leaves none of them behind.
//
// A body that is not a multipart form is refused as the framework refuses it, in plain text:
// 415 "Expected request with `Content-Type: multipart/form-data`" for another content type,
// 400 "Invalid `boundary` in `Content-Type: multipart/form-data`" when it names no usable one.
//
// Thread-safety: one request's, used by one thread at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/request.hpp"
#include "handlers/research_sessions/uploads.hpp"
#include "http_server/multipart.hpp"

namespace kestrin::handlers::research_sessions::form {

// The request body as a multipart reader.
class FormBody {
 public:
  // The reader over the body of a route that reads its body (spooled to a file or in memory),
  // or the refusal to answer with.
  static std::expected<FormBody, Response> open(const Request& request);
  http_server::multipart::MultipartReader& reader() { return *reader_; }

 private:
  FormBody() = default;
  std::unique_ptr<http_server::multipart::ByteSource> source_;
  std::unique_ptr<http_server::multipart::MultipartReader> reader_;
};

using TextPartHandler =
    std::function<void(std::string_view name, std::optional<std::string> value)>;

struct UploadForm {
  std::vector<uploads::UploadedFile> files;  // in form order
  // Holds the files' bytes until they are moved; none when no file part came.
  std::optional<uploads::UploadStaging> staging;
};

// Reads the whole form. The staging folder is made below `app_data` at the first file part.
// Errors: the 400 of a malformed body ("Malformed request body: {}") or of a file part that
// fails its checks (validate_upload, validate_upload_entry), or a 500 when staging fails.
std::expected<UploadForm, ApiError> read_upload_form(
    FormBody& body, const std::filesystem::path& app_data,
    std::initializer_list<std::string_view> text_names, const TextPartHandler& on_text);

}  // namespace kestrin::handlers::research_sessions::form
