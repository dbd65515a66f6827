#include "platform/dynamic_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <utility>

namespace kestrin::platform {

namespace {

// dlerror's text of the last failure of this thread, or `fallback` when it has none.
DynamicLibraryError last_dynamic_library_error(std::string fallback) {
  const char* text = ::dlerror();
  return DynamicLibraryError{text != nullptr ? std::string(text) : std::move(fallback)};
}

}  // namespace

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

std::expected<DynamicLibrary, DynamicLibraryError> DynamicLibrary::open(
    const std::filesystem::path& path) {
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(
        last_dynamic_library_error(fmt::format("{}: cannot open", path.string())));
  }
  return DynamicLibrary(handle);
}

std::expected<void*, DynamicLibraryError> DynamicLibrary::symbol(const std::string& name) const {
  if (handle_ == nullptr) return std::unexpected(DynamicLibraryError{"the library is not open"});
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  if (address == nullptr) {
    return std::unexpected(last_dynamic_library_error(fmt::format("undefined symbol: {}", name)));
  }
  return address;
}

void DynamicLibrary::close() {
  if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

std::string dynamic_library_file_name(std::string_view stem) {
  return fmt::format("lib{}.so", stem);
}

}  // namespace kestrin::platform
