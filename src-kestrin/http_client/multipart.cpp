/*
 * Gathers named text and file parts in the order they are added and writes them out as one form
 * body in memory. The constructor fixes the boundary, and content_type() and body() both use it,
 * so the header and the body of a request must come from the same form. body() leaves the form
 * unchanged and can be called again.
 */
#include "http_client/multipart.hpp"

#include <fmt/format.h>

#include <random>

namespace kestrin::http_client {
namespace {

// Browsers write these three this way inside a quoted name, and servers read them back.
std::string quoted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string random_boundary() {
  // Each call draws from the operating system's source, so two forms never share a boundary by
  // a shared seed.
  std::random_device rd;
  // Each call of rd gives 32 bits, so two of them make the upper and lower half of one number.
  auto draw = [&] { return (static_cast<uint64_t>(rd()) << 32) | static_cast<uint64_t>(rd()); };
  // Zero padding keeps the length fixed: a draw of 0x1f is written as 000000000000001f.
  return fmt::format("{:016x}-{:016x}-{:016x}-{:016x}", draw(), draw(), draw(), draw());
}

MultipartForm::MultipartForm() : boundary_(random_boundary()) {}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

MultipartForm& MultipartForm::text(std::string name, std::string value) {
  parts_.push_back({std::move(name), std::nullopt, std::nullopt, std::move(value)});
  return *this;
}

MultipartForm& MultipartForm::file(std::string name, std::string filename, std::string content_type,
                                   std::string bytes) {
  parts_.push_back(
      {std::move(name), std::move(filename), std::move(content_type), std::move(bytes)});
  return *this;
}

std::string MultipartForm::content_type() const {
  return fmt::format("multipart/form-data; boundary={}", boundary_);
}

std::string MultipartForm::body() const {
  size_t size = boundary_.size() + 8;
  // An estimate that saves reallocations: 128 allows for a part's fixed text, file name and type,
  // and a longer part only makes the string grow.
  for (const auto& p : parts_) size += p.bytes.size() + p.name.size() + boundary_.size() + 128;
  std::string out;
  out.reserve(size);
  for (const auto& p : parts_) {
    out += fmt::format("--{}\r\nContent-Disposition: form-data; name={}", boundary_,
                       quoted_name(p.name));
    if (p.filename) out += fmt::format("; filename={}", quoted_name(*p.filename));
    out += "\r\n";
    if (p.content_type) out += fmt::format("Content-Type: {}\r\n", *p.content_type);
    out += "\r\n";
    out += p.bytes;
    // This CR LF belongs to the boundary line that follows, not to the data, so bytes that end in
    // a newline keep it.
    out += "\r\n";
  }
  out += fmt::format("--{}--\r\n", boundary_);
  return out;
}

}  // namespace kestrin::http_client
