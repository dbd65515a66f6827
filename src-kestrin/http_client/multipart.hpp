// A multipart/form-data request body (RFC 7578) built in memory, for the services that take an
// upload as a form. Each part opens with "--{boundary}", a Content-Disposition of form-data with
// the part's name (and the file name of a file part), a Content-Type line when the part has one,
// an empty line, the part's bytes and CR LF; the body closes with "--{boundary}--" and CR LF.
// The whole body is known before sending, so it goes out with a Content-Length, never chunked.
//
// The boundary is drawn fresh for each form: four random 64-bit numbers written as 16 lower-case
// hexadecimal digits each, joined by "-". A quote, CR or LF in a name or file name is written
// percent-encoded, so that no name can end its header line or its quoted string early.
// A form is a plain value; safe to use from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::http_client {

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string bytes;
  bool operator==(const MultipartPart&) const = default;
};

class MultipartForm {
 public:
  MultipartForm();
  // A form with a boundary of the caller's choosing (tests of the wire form).
  explicit MultipartForm(std::string boundary);

  MultipartForm& text(std::string name, std::string value);
  MultipartForm& file(std::string name, std::string filename, std::string content_type,
                      std::string bytes);

  const std::string& boundary() const { return boundary_; }
  const std::vector<MultipartPart>& parts() const { return parts_; }
  // "multipart/form-data; boundary={boundary}"
  std::string content_type() const;
  std::string body() const;

 private:
  std::string boundary_;
  std::vector<MultipartPart> parts_;
};

// Four random 64-bit numbers in hexadecimal, joined by "-" (67 characters).
std::string random_boundary();

}  // namespace kestrin::http_client
