/*
 * Builds a ZIP archive in one growing string. Each add_file call compresses its bytes, appends a
 * local header, the name and the data, and remembers the same figures in entries_; finish then
 * writes the central directory from that list, followed by the end record. out_ and entries_ must
 * stay in step, because the directory finds each entry by its recorded offset. zip_directory
 * drives a writer over a folder tree and gives up at the first error, so it never returns a
 * partial archive.
 */
#include "zip/zip_writer.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include <limits>
#include <system_error>
#include <utility>

#include "platform/file.hpp"

namespace kestrin::zip {
namespace {

// 1980-01-01 00:00:00 in the DOS form: time 0, date ((1980 - 1980) << 9) | (1 << 5) | 1.
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = (1 << 5) | 1;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kVersionNeeded = 20;
// Made by Unix (3) with version 2.0, so that readers take the high half of the external
// attributes as the file's mode.
constexpr uint16_t kVersionMadeBy = (3 << 8) | 20;
// The mode sits in the high 16 bits: octal 0100644 is 0x81A4, so the stored value is 0x81A40000.
constexpr uint32_t kRegularFile0644 = (0100644u) << 16;
constexpr uint16_t kUtf8Flag = 1 << 11;
// The classic format's 32-bit fields reserve the all-ones value as the ZIP64 marker, which is why
// the checks below use >= and not >.
constexpr uint64_t kLimit = std::numeric_limits<uint32_t>::max();

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// Lowest byte first, as ZIP requires whatever the machine's own order: 0x04034b50 is written as 50
// 4B 03 04.
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Raw Deflate (no zlib header), as ZIP's method 8 stores it, at the fastest level: archives are
// built while the user waits and sent once, and on 20 MB of table data the default level took
// about five times as long.
std::expected<std::string, std::string> deflate_raw(std::string_view bytes) {
  z_stream zs{};
  // The negative window size is how zlib is asked for raw Deflate, without its own header and
  // checksum.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return std::unexpected(std::string("deflate initialisation failed"));
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete;
  // the string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Runs before rc is checked, so zlib's state is released on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(fmt::format("deflate failed ({})", rc));
  return out;
}

}  // namespace

std::expected<void, std::string> ZipWriter::add_file(std::string_view name,
                                                     std::string_view bytes) {
  // The header stores the name's length in 16 bits.
  if (name.empty() || name.size() > 0xffff)
    return std::unexpected(std::string("invalid entry name"));
  if (bytes.size() >= kLimit) return std::unexpected(fmt::format("{} is too large", name));
  auto compressed = deflate_raw(bytes);
  if (!compressed) return std::unexpected(compressed.error());
  // 30 is the size of the fixed part of the local header written below: 4 + 5 * 2 + 3 * 4 + 2 * 2.
  // Checking before anything is appended leaves the archive unchanged when an entry is refused.
  if (out_.size() + compressed->size() + name.size() + 30 >= kLimit)
    return std::unexpected(std::string("archive is too large"));

  Entry e;
  e.name = std::string(name);
  e.crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  e.compressed_size = static_cast<uint32_t>(compressed->size());
  e.size = static_cast<uint32_t>(bytes.size());
  // Must be taken before the header is appended, since the directory has to point at the header's
  // first byte.
  e.offset = static_cast<uint32_t>(out_.size());
  e.utf8 = !is_ascii(name);

  put32(out_, 0x04034b50);
  put16(out_, kVersionNeeded);
  put16(out_, e.utf8 ? kUtf8Flag : 0);
  put16(out_, kDeflate);
  put16(out_, kDosTime);
  put16(out_, kDosDate);
  // The checksum and both sizes are already known here because the data was compressed first, so
  // no trailing data descriptor is needed.
  put32(out_, e.crc);
  put32(out_, e.compressed_size);
  put32(out_, e.size);
  put16(out_, static_cast<uint16_t>(e.name.size()));
  // Length of the extra field: none.
  put16(out_, 0);
  out_ += e.name;
  out_ += *compressed;
  entries_.push_back(std::move(e));
  return {};
}

std::expected<std::string, std::string> ZipWriter::finish() {
  // The end record counts entries in 16 bits and 0xffff is the ZIP64 marker, so 65534 is the most
  // that fits.
  if (entries_.size() >= 0xffff) return std::unexpected(std::string("too many entries"));
  // Taken before the loop, as out_ grows with each directory record. A record is 46 bytes plus its
  // name, so a lone entry named a.txt gives a directory size of 51.
  const uint64_t directory_offset = out_.size();
  for (const Entry& e : entries_) {
    put32(out_, 0x02014b50);
    put16(out_, kVersionMadeBy);
    put16(out_, kVersionNeeded);
    put16(out_, e.utf8 ? kUtf8Flag : 0);
    put16(out_, kDeflate);
    put16(out_, kDosTime);
    put16(out_, kDosDate);
    put32(out_, e.crc);
    put32(out_, e.compressed_size);
    put32(out_, e.size);
    put16(out_, static_cast<uint16_t>(e.name.size()));
    put16(out_, 0);  // extra field
    put16(out_, 0);  // comment
    put16(out_, 0);  // disk number
    put16(out_, 0);  // internal attributes
    put32(out_, kRegularFile0644);
    put32(out_, e.offset);
    out_ += e.name;
  }
  const uint64_t directory_size = out_.size() - directory_offset;
  if (out_.size() >= kLimit) return std::unexpected(std::string("archive is too large"));
  put32(out_, 0x06054b50);
  // This and the next field are disk numbers, 0 for an archive in one piece; the entry count then
  // appears twice, for this disk and for the whole archive.
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, static_cast<uint16_t>(entries_.size()));
  put16(out_, static_cast<uint16_t>(entries_.size()));
  put32(out_, static_cast<uint32_t>(directory_size));
  put32(out_, static_cast<uint32_t>(directory_offset));
  put16(out_, 0);
  entries_.clear();
  return std::exchange(out_, std::string());
}

std::expected<std::string, std::string> zip_directory(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  // An empty relative path stands for the top folder itself, so the message then shows just that
  // folder.
  auto failed = [&](const fs::path& relative, const std::error_code& ec) {
    const fs::path shown = relative.empty() ? folder : folder / relative;
    return std::unexpected(fmt::format("Failed to read {}: {}", shown.string(), ec.message()));
  };
  ZipWriter writer;
  // Folders relative to `folder`; every read goes through the platform's beneath-calls, so a
  // link swapped in while the walk runs is refused rather than followed.
  std::vector<fs::path> stack{fs::path()};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::list_directory_beneath(folder, dir);
    if (!entries) return failed(dir, entries.error());
    std::vector<fs::path> subfolders;
    for (const auto& entry : *entries) {
      const fs::path relative = dir / entry.name;
      if (entry.type == platform::EntryType::Directory) {
        subfolders.push_back(relative);
        continue;
      }
      // Skips whatever the listing reports as neither a folder nor a regular file, symbolic links
      // among them.
      if (entry.type != platform::EntryType::File) continue;
      platform::OpenOptions options;
      // The listing's type may be out of date by now, so the open itself must also refuse a link.
      options.follow_symlinks = false;
      auto fd = platform::open_beneath(folder, relative, options);
      if (!fd) return failed(relative, fd.error());
      auto bytes = platform::read_all(*fd);
      if (!bytes) return failed(relative, bytes.error());
      auto added = writer.add_file(relative.generic_string(), *bytes);
      if (!added) return std::unexpected(added.error());
    }
    // Depth-first: the first subfolder listed is walked next.
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) stack.push_back(*sub);
  }
  return writer.finish();
}

}  // namespace kestrin::zip
