/*
 * Finds the window icon on disk and decodes it with libpng's simplified API. Each candidate is
 * read into memory and first opened only for its dimensions, so full decoding is spent on an image
 * of the wanted size or on the one kept as fallback. Failures are collected as text and reported
 * together only if no fallback was found.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <png.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "app_config/icon.hpp"

namespace vexora_studio::app_config {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> icon_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The PNG image's pixels; an error with the decoder's words.
std::expected<Icon, std::string> decode_icon_png(const std::string& bytes, bool size_only) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected(why);
  }
  // The header alone gives the dimensions. Stopping here leaves the read unfinished, so the image
  // has to be freed by hand.
  Icon icon;
  icon.width = image.width;
  icon.height = image.height;
  if (size_only) {
    png_image_free(&image);
    return icon;
  }
  // The format must be set before PNG_IMAGE_SIZE, which depends on it: 32 by 32 pixels at four
  // bytes each need 4096 bytes.
  image.format = PNG_FORMAT_RGBA;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected(why);
  }
  return icon;
}

}  // namespace

std::expected<Icon, std::string> load_window_icon(const fs::path& folder,
                                                  const std::vector<std::string>& icons) {
  std::vector<std::string> reasons;
  std::optional<std::string> fallback;
  for (const auto& name : icons) {
    if (!name.ends_with(".png")) continue;
    auto bytes = icon_file_bytes(folder / name);
    if (!bytes) {
      reasons.push_back(fmt::format("{} cannot be read", (folder / name).string()));
      continue;
    }
    auto size = decode_icon_png(*bytes, true);
    if (!size) {
      reasons.push_back(
          fmt::format("{} is not a PNG image: {}", (folder / name).string(), size.error()));
      continue;
    }
    if (size->width == kLargeIconSize && size->height == kLargeIconSize) {
      auto icon = decode_icon_png(*bytes, false);
      if (icon) return icon;
      reasons.push_back(
          fmt::format("{} does not decode: {}", (folder / name).string(), icon.error()));
      continue;
    }
    // Keeps the bytes of the first readable PNG of another size without decoding its pixels yet,
    // so a later one of the exact size still wins.
    if (!fallback) fallback = std::move(*bytes);
  }
  if (fallback) return decode_icon_png(*fallback, false);
  if (reasons.empty()) return std::unexpected(std::string("the configuration names no PNG icon"));
  return std::unexpected(fmt::format("{}", fmt::join(reasons, "; ")));
}

std::expected<Icon, std::string> load_default_window_icon(const std::vector<std::string>& icons) {
  std::error_code ec;
  // On Linux this link names the running executable, so the icon folder does not depend on the
  // working directory. The error_code overload reports failure without throwing.
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("the program's file is unknown: {}", ec.message()));
  return load_window_icon(program.parent_path(), icons);
}

}  // namespace vexora_studio::app_config
