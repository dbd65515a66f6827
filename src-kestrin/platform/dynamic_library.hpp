// Shared libraries opened at run time: open one by path, look up a symbol in it, close it; read a
// section of a library's file without opening it. The system's own text says why an open or a
// look-up failed. A library's symbols are its own: what it leaves undefined resolves against the
// program and the libraries loaded before it, and it lends nothing to those loaded after it.
//
// Thread-safety: open and close from any thread; symbol on a library that stays open.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::platform {

struct DynamicLibraryError {
  std::string message;  // the system's text, which names the file
  std::string display() const { return message; }
};

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  // Closes the library: every pointer into it is void afterwards.
  ~DynamicLibrary();

  // Opens the file at `path` with every symbol it needs resolved at once, so that a missing one
  // fails here and not at a later call.
  static std::expected<DynamicLibrary, DynamicLibraryError> open(const std::filesystem::path& path);

  bool is_open() const { return handle_ != nullptr; }

  // The address of the symbol `name` (a C name) of this library.
  std::expected<void*, DynamicLibraryError> symbol(const std::string& name) const;

  void close();

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The bytes of the section `name` of the library file at `path`, read from the file without
// opening it as a library, so that none of its code runs: none when the library has no such
// section. Fails, with the reason, when the file cannot be read or is no library of this platform,
// or the section is larger than `max_size`.
std::expected<std::optional<std::string>, DynamicLibraryError> read_library_section(
    const std::filesystem::path& path, std::string_view name, size_t max_size);

// The file name of the library `stem` on this platform ("lib<stem>.so" here).
std::string dynamic_library_file_name(std::string_view stem);

}  // namespace kestrin::platform
