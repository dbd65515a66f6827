// Checking the file parts of an upload form: a part's bytes are streamed into the request's
// staging folder under the per-file limit (validate_upload), and its file name is reduced to its
// last path component by Windows rules and its size checked (validate_upload_entry). Names are
// taken as sent: nothing is percent-decoded. A name is kept in its composed form (NFC), so that
// two spellings of one name are one file.
//
// Thread-safety: plain functions; the reader and the staging are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/request.hpp"
#include "handlers/research_sessions/uploads.hpp"
#include "http_server/multipart.hpp"

namespace kestrin::handlers::research_sessions::validation {

// 200 MiB per file; the messages print it as "200MB".
inline constexpr uint64_t kUploadLimitBytes = 209'715'200;
inline constexpr int kUploadLimitMb = 200;

// The last path component of `name` by Windows rules: '/' and '\' both separate, empty and "."
// components are dropped, a drive ("C:"), UNC ("\\server\share"), device or verbatim prefix and
// the root are no names, a path ending in ".." gives none; ill-formed UTF-8 becomes U+FFFD. None
// too when the component holds a control character (U+0000..U+001F, U+007F..U+009F). The name is
// not trimmed here.
std::optional<std::string> last_path_component(std::string_view name);

// The longest file name most file systems hold, in bytes.
inline constexpr size_t kCommonLongestFileName = 255;

// The checked name of a file part of `size` bytes: its file name (none: "") in Normalization
// Form C, trimmed of Unicode white space and reduced to its last component ("No file selected"
// when there is none), then its control characters ("File name {name, each control or hidden
// character as <U+XXXX>} holds the control character U+XXXX; rename the file and upload it
// again", naming the first), its length ("File name {name} is too long: {n} bytes, where a file
// name holds at most {longest}; rename the file and upload it again" when it is longer than the
// `longest_name` bytes that the uploads' file system holds, so that a name that could never be
// stored is refused before anything is; "{sent} bytes as sent and {n} bytes in the composed form
// (NFC) in which it is stored" in place of "{n} bytes" when composing changed its length), then
// its characters outside emoji sequences (utf8::emoji_length) (a name that shows as something
// else or as nothing: a hidden format character, utf8::is_hidden_format_character, a blank
// letter, utf8::is_blank_letter, a variation selector that styles nothing,
// utf8::selector_styles, a joiner that joins nothing, utf8::joiner_joins, or a mark that follows
// no shown character; the first is named in "File name {name, each such character as <U+XXXX>}
// holds the invisible or direction character U+XXXX; rename the file and upload it again"), then
// the size ("File {name} exceeds 200MB limit" above the limit).
std::expected<std::string, std::string> validate_upload_entry(
    const std::optional<std::string>& file_name, uint64_t size,
    size_t longest_name = kCommonLongestFileName);

// The reader's current part written to a new file of the staging folder. Fails with 400 "File
// exceeds 200MB limit" as soon as the part is longer than `limit`, with 400 "Malformed request
// body: {}" when the body cannot be read, and with 500 when the staging file cannot be written;
// in each case the file is gone again.
std::expected<uploads::StagedFile, ApiError> validate_upload(
    http_server::multipart::MultipartReader& reader, uint64_t limit,
    uploads::UploadStaging& staging);

}  // namespace kestrin::handlers::research_sessions::validation
