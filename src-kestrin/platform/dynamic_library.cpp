/*
 * Loads shared libraries with dlopen and, separately, reads one named section out of an ELF file
 * without loading it. A DynamicLibrary owns one handle: open creates it, symbol looks addresses up
 * in it, and a move hands it on, so that it is closed once. read_library_section maps the file and
 * goes from the ELF header to the section table, then to the name table, then to the section, and
 * checks each range before following it.
 */
#include "platform/dynamic_library.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fmt/format.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/file.hpp"

namespace kestrin::platform {

namespace {

// dlerror's text of the last failure of this thread, or `fallback` when it has none.
DynamicLibraryError last_dynamic_library_error(std::string fallback) {
  // dlerror hands out its text once and then forgets it, so it is read a single time here. Callers
  // clear any older text before their own call, so that this one belongs to it.
  const char* text = ::dlerror();
  return DynamicLibraryError{text != nullptr ? std::string(text) : std::move(fallback)};
}

}  // namespace

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // The library held so far is closed first; its handle would be lost once overwritten.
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
  // A symbol whose address really is null is reported as undefined too; dlerror then has no text
  // and the fallback is used.
  if (address == nullptr) {
    return std::unexpected(last_dynamic_library_error(fmt::format("undefined symbol: {}", name)));
  }
  return address;
}

void DynamicLibrary::close() {
  // The handle is cleared as it is passed on, so a second close, or the destructor after it, does
  // nothing.
  if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

std::string dynamic_library_file_name(std::string_view stem) {
  return fmt::format("lib{}.so", stem);
}

std::expected<std::optional<std::string>, DynamicLibraryError> read_library_section(
    const std::filesystem::path& path, std::string_view name, size_t max_size) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(DynamicLibraryError{fmt::format("{}: {}", path.string(), why)});
  };
  auto fd = open_file(path, {.access = Access::Read});
  if (!fd) return fail(fd.error().message());
  auto mapped = map_for_reading(*fd);
  if (!mapped) return fail(mapped.error().message());
  const std::string_view file = mapped->bytes();
  // Every range below is checked against the file's length before it is read.
  auto fits = [&](uint64_t offset, uint64_t size) {
    // Subtracting instead of adding keeps huge values from wrapping round. In a file of 100 bytes,
    // offset 90 with size 20 fails because 20 > 10.
    return offset <= file.size() && size <= file.size() - offset;
  };
  Elf64_Ehdr header{};
  if (!fits(0, sizeof header)) return fail("not a library of this platform");
  std::memcpy(&header, file.data(), sizeof header);
  // The entry size must match exactly because the table is copied below as an array of Elf64_Shdr.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr)) {
    return fail("not a library of this platform");
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  // A file with no sections fails here as well, since no index is below zero;
  // `sections[header.e_shstrndx]` therefore stays in range.
  if (!fits(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr)) ||
      header.e_shstrndx >= header.e_shnum) {
    return fail("its section table is damaged");
  }
  std::memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (!fits(names.sh_offset, names.sh_size)) return fail("its section names are damaged");
  const std::string_view name_table(file.data() + names.sh_offset, names.sh_size);
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= name_table.size()) continue;
    const std::string_view rest = name_table.substr(section.sh_name);
    // A name that lacks its terminating zero runs to the end of the table, because substr accepts
    // npos as a length.
    if (rest.substr(0, rest.find('\0')) != name) continue;
    // A NOBITS section takes up no bytes in the file, so there is nothing to read.
    if (section.sh_type == SHT_NOBITS || !fits(section.sh_offset, section.sh_size)) {
      return fail(fmt::format("its section {} is damaged", name));
    }
    if (section.sh_size > max_size) {
      return fail(fmt::format("its section {} is larger than {} bytes", name, max_size));
    }
    // Copied, because the mapping ends when this function returns.
    return std::string(file.data() + section.sh_offset, section.sh_size);
  }
  return std::nullopt;
}

}  // namespace kestrin::platform
