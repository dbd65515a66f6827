/*
 * Loads KEY=VALUE settings from a file in the home folder and keeps them for the life of the
 * process. settings_file_map reads through read_settings_file once; the bytes then go through
 * decode_file, which yields UTF-8 from UTF-8 or UTF-16 input, and parse_settings_file splits them
 * into lines. No failure reaches the caller as an error: a missing home folder, an unreadable file
 * or undecodable text is logged and gives an empty map, while a malformed line costs only that
 * line.
 */
#include "uv_commands/settings_file.hpp"

#include <mutex>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "platform/file.hpp"
#include "platform/programs.hpp"

namespace kestrin::uv_commands {
namespace {

constexpr std::string_view kSettingsFileTarget = "kestrin::uv_commands";

// Does no checking of its own: the caller must pass a code point that is not a surrogate, which
// decode_utf16 ensures. For example, U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Strict UTF-16: an unpaired surrogate fails, naming the unit where it stands. A trailing odd
// byte is ignored.
std::optional<std::string> decode_utf16(std::string_view bytes, bool little_endian,
                                        std::string& error) {
  std::string out;
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t k) -> char16_t {
    // Through unsigned char, because a plain char may be signed and a byte above 0x7F would then
    // spread its sign bits over the other half of the unit.
    auto a = static_cast<unsigned char>(bytes[2 * k]);
    auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return little_endian ? static_cast<char16_t>(a | (b << 8))
                         : static_cast<char16_t>((a << 8) | b);
  };
  for (size_t k = 0; k < units; ++k) {
    char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < units) {
        char16_t low = unit(k + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Each half carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, plus 0x10000 plus
          // 0x200 gives U+1F600.
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          // Skips the low half just used; otherwise the next pass would reject it as unpaired.
          ++k;
          continue;
        }
      }
      // Reached when a high surrogate is the last unit or is followed by something other than a
      // low one. Units count from 0 after any byte order mark.
      error = fmt::format("invalid utf-16: lone surrogate found at unit {}", k);
      return std::nullopt;
    }
    // Paired low halves were consumed above, so one met here has no partner.
    if (u >= 0xDC00 && u <= 0xDFFF) {
      error = fmt::format("invalid utf-16: lone surrogate found at unit {}", k);
      return std::nullopt;
    }
    append_utf8(out, u);
  }
  return out;
}

std::optional<std::string> decode_file(std::string_view bytes, const std::filesystem::path& path) {
  // Asked first without hiding marked UTF-16 files, since the bytes FF and FE never occur in valid
  // UTF-8.
  if (utf8::is_valid(bytes)) return std::string(bytes);
  std::string error;
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    log::debug(kSettingsFileTarget, "Config file appears to be UTF-16 LE, converting to UTF-8");
    // The mark is cut off so that it does not end up as U+FEFF in front of the first key.
    auto text = decode_utf16(bytes.substr(2), true, error);
    if (!text)
      log::warn(kSettingsFileTarget, "Failed to decode config file as UTF-16 LE: {}", error);
    return text;
  }
  if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
    log::debug(kSettingsFileTarget, "Config file appears to be UTF-16 BE, converting to UTF-8");
    auto text = decode_utf16(bytes.substr(2), false, error);
    if (!text)
      log::warn(kSettingsFileTarget, "Failed to decode config file as UTF-16 BE: {}", error);
    return text;
  }
  log::debug(kSettingsFileTarget, "Trying to decode as UTF-16 LE without BOM");
  // Checked here because decode_utf16 would silently drop the odd byte.
  if (bytes.size() % 2 != 0) {
    log::warn(kSettingsFileTarget,
              "Failed to read config file at {}: not valid UTF-8 and byte length is odd (can't be "
              "UTF-16). Please recreate the file using a modern text editor that supports UTF-8 "
              "encoding.",
              path.string());
    return std::nullopt;
  }
  auto text = decode_utf16(bytes, true, error);
  if (!text) {
    log::warn(kSettingsFileTarget,
              "Failed to read config file at {}: not valid UTF-8 or UTF-16. If you created this "
              "file with an older text editor, try recreating it as UTF-8. Most modern editors "
              "(VS Code, Notepad++, or Windows Notepad on Windows 10+) default to UTF-8.",
              path.string());
  }
  return text;
}

}  // namespace

// Splits at the first '=' only, so "A = b=c" gives key "A" and value "b=c". Quotes are kept as
// part of the value, and '#' starts a comment only at the beginning of a line.
SettingsMap parse_settings_file(std::string_view bytes, const std::filesystem::path& path) {
  SettingsMap map;
  auto text = decode_file(bytes, path);
  if (!text) return map;
  std::string_view rest = *text;
  size_t number = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // With no newline left, nl is npos and substr takes the whole remainder, so a last line
    // without a line end is still parsed.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Counted before blank and comment lines are skipped, so the number in a warning matches the
    // line in an editor.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = utf8::trim(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) {
      log::warn(kSettingsFileTarget, "Config file line {}: Invalid format (expected KEY=VALUE): {}",
                number, trimmed);
      continue;
    }
    std::string_view key = utf8::trim(trimmed.substr(0, eq));
    std::string_view value = utf8::trim(trimmed.substr(eq + 1));
    // A line such as "=x" is dropped without a warning, whereas "KEY=" is kept with an empty
    // value.
    if (key.empty()) continue;
    log::debug(kSettingsFileTarget, "Loaded config variable: {}", key);
    // A repeated key overwrites the earlier one, so the last line wins and the total logged below
    // counts distinct keys.
    map[std::string(key)] = std::string(value);
  }
  log::info(kSettingsFileTarget, "Loaded {} environment variables from config file", map.size());
  return map;
}

SettingsMap read_settings_file(const std::optional<std::string>& home) {
  if (!home) {
    log::debug(kSettingsFileTarget, "Could not determine home directory, skipping config file");
    return {};
  }
  std::filesystem::path path = std::filesystem::path(*home) / kSettingsFileName;
  std::error_code ec;
  // With the error code overload a failed lookup does not throw; it returns false and is treated
  // like an absent file.
  if (!std::filesystem::exists(path, ec)) {
    log::debug(kSettingsFileTarget, "Config file not found at: {}", path.string());
    return {};
  }
  log::debug(kSettingsFileTarget, "Reading config file from: {}", path.string());
  auto fd = platform::open_file(path, {});
  // An open error is carried into the same result type, so the one check below covers both opening
  // and reading.
  auto bytes = fd ? platform::read_all(*fd) : std::unexpected(fd.error());
  if (!bytes) {
    log::warn(kSettingsFileTarget, "Failed to read config file at {}: {}", path.string(),
              bytes.error().message());
    return {};
  }
  return parse_settings_file(*bytes, path);
}

SettingsMap settings_file_map() {
  static std::mutex mu;
  static std::optional<SettingsMap> cache;
  // Held during the read too, so concurrent first callers wait for one load instead of each
  // reading the file.
  std::lock_guard lock(mu);
  // The optional tells "not read yet" from "read and empty": a missing or unreadable file is not
  // tried again, and later edits are not seen by this process.
  if (!cache) cache = read_settings_file(platform::home_folder(platform::Environment::inherited()));
  return *cache;
}

}  // namespace kestrin::uv_commands
