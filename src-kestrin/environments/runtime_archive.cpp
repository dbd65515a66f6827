#include "environments/runtime_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "common/path_safety.hpp"

namespace kestrin::environments {
namespace {

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_message(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

// The segments of `relative` (an entry name), or why it may not be used.
std::expected<std::vector<std::string>, std::string> entry_segments(std::string_view name) {
  auto segments = safe_relative_segments(name);
  if (!segments) {
    return std::unexpected(fmt::format("refusing entry {}: {}", name, display(segments.error())));
  }
  return std::move(*segments);
}

// A link target stays inside when, resolved lexically from the link's own folder, it never
// climbs above the extraction folder.
bool link_target_inside(const std::vector<std::string>& link_segments, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
  if (target.size() >= 2 && target[1] == ':') return false;
  std::vector<std::string> stack(link_segments.begin(), link_segments.end() - 1);
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view seg = target.substr(start, end - start);
    if (seg == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!seg.empty() && seg != ".") {
      stack.emplace_back(seg);
    }
    start = end + 1;
  }
  return true;
}

std::string join(const std::filesystem::path& dest, const std::vector<std::string>& segments) {
  std::filesystem::path p = dest;
  for (const auto& s : segments) p /= s;
  return p.string();
}

}  // namespace

std::expected<void, std::string> extract_tar_gz(const platform::UniqueFd& archive_fd,
                                                const std::filesystem::path& dest) {
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(std::string("out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Names are checked and anchored below; these refuse ".." and writing through any link. The
  // library checks every folder of a name from the root down, so the names start at the folder's
  // own path resolved once, which holds no link: a link above the folder (a data folder the user
  // reached through one) is followed as the path did, and never checked, refused or removed.
  // Nothing that stands in an entry's way is unlinked up front: the library replaces what is in
  // an entry's place itself, and only there.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_fd(in.get(), archive_fd.get(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(archive_message(in.get()));
  }
  std::error_code resolve_ec;
  const std::filesystem::path base = std::filesystem::canonical(dest, resolve_ec);
  if (resolve_ec) {
    return std::unexpected(
        fmt::format("cannot resolve {}: {}", dest.string(), resolve_ec.message()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_message(in.get()));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    auto segments = entry_segments(name);
    if (!segments) return std::unexpected(segments.error());
    // "./": the extraction folder itself.
    if (segments->empty()) {
      archive_read_data_skip(in.get());
      continue;
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_target_inside(*segments, target)) {
        return std::unexpected(fmt::format("refusing entry {}: its link leaves the folder", name));
      }
    }
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      auto target = entry_segments(hard);
      if (!target) return std::unexpected(target.error());
      archive_entry_set_hardlink(entry, join(base, *target).c_str());
    }
    archive_entry_set_pathname(entry, join(base, *segments).c_str());
    r = archive_write_header(out.get(), entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_message(out.get()));
    if (archive_entry_size(entry) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(archive_message(in.get()));
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
          return std::unexpected(archive_message(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(archive_message(out.get()));
    }
  }
  // Directory times are set here, after every other entry.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected(archive_message(out.get()));
  return {};
}

}  // namespace kestrin::environments
