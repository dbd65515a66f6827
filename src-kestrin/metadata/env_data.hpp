// The records of the environment registry `.kestrin-metadata` and their JSON text. Writing is
// compact with every key always present (an absent optional is null) in the records' declared
// field order; reading is strict (known keys once, integer kinds and ranges, exact enumeration
// texts, nothing after the document) and reports where it stopped. Debug texts hide the
// credentials that a URL inside a uv command may carry.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace kestrin::metadata {

enum class EnvType { Project, DataView, ResearchSession, ResearchProject };
enum class ServiceType { Preview, None };
enum class SslStrategy { NativeTlsWithCertFile, NativeTlsSystemCerts, Rustls };

std::string_view to_text(EnvType v);
std::string_view to_text(ServiceType v);
std::string_view to_text(SslStrategy v);
std::optional<EnvType> env_type_from_text(std::string_view text);
std::optional<ServiceType> service_type_from_text(std::string_view text);
std::optional<SslStrategy> ssl_strategy_from_text(std::string_view text);

struct Service {
  ServiceType service_type = ServiceType::None;
  std::optional<std::string> whl_file;
  std::string uv_command;
  std::optional<uint32_t> pid;
  std::optional<uint16_t> port;
  bool operator==(const Service&) const = default;
};

struct EnvDetails {
  std::string path;
  EnvType env_type = EnvType::Project;
  // Absent and empty are different values and both survive a write and a read.
  std::optional<std::vector<Service>> services;
  std::optional<std::string> borrow_venv_from;
  bool operator==(const EnvDetails&) const = default;
};

struct Kestrin {
  uint32_t pid = 0;
  std::optional<SslStrategy> ssl_strategy;
  bool operator==(const Kestrin&) const = default;
};

using Environments = std::map<std::string, EnvDetails>;

// Default-constructed, it is the empty registry: pid 0, no TLS strategy, no environments.
struct EnvData {
  Kestrin kestrin;
  Environments environments;
  bool operator==(const EnvData&) const = default;
};

// Puts `details` under `id`, replacing and returning what was there.
std::optional<EnvDetails> insert_environment(Environments& environments, const std::string& id,
                                             EnvDetails details);

std::expected<EnvData, json::JsonError> deserialize_env_data(std::string_view text);
// The same reading rules applied to a document that is already parsed; errors then carry no
// position (line and column 0).
std::expected<EnvData, json::JsonError> env_data_from_json_value(const nlohmann::json& document);

nlohmann::ordered_json env_data_to_value(const EnvData& data);
std::string env_data_to_json(const EnvData& data);
// Appends env_data_to_json's text to `out`. Whether it reads back as `data` itself: a text of the
// records that is not valid UTF-8 is written with U+FFFD in place of its ill-formed sequences.
bool append_env_data_json(std::string& out, const EnvData& data);

// Whether `text` is env_data_to_json's text of `data`.
bool is_env_data_json(std::string_view text, const EnvData& data);

// append_env_data_json for a registry that is written again and again with few of its entries
// changed in between: the text of each entry is kept with the entry it was written from, and used
// again while the entry is the same. Each text it writes is one generation; a text of the
// generation it wrote last can be rewritten in place where a change touched one entry at most.
// Not thread-safe.
class RegistryWriter {
 public:
  // Appends the text of `data` to `out`, comparing every entry with the one kept.
  bool append(std::string& out, const EnvData& data);
  // Makes `text`, the text of the last generation, the text of `data`, where `data` differs from
  // the records of that generation in the head and in the entry `id` at most (none: the head
  // only). The kept entries are trusted, not compared.
  bool rewrite_one(std::string& text, const EnvData& data, const std::string* id);
  // The last text's generation; 0 before the first.
  uint64_t generation() const { return generation_; }

 private:
  struct Written {
    std::string id;
    EnvDetails details;
    std::string text;
    bool exact = true;
  };
  void write(Written& e, const std::string& id, const EnvDetails& d);
  // In the order of their ids, as the registry's entries.
  std::vector<Written> written_;
  size_t head_size_ = 0;
  size_t inexact_ = 0;
  bool head_exact_ = true;
  uint64_t generation_ = 0;
};

// Two spaces per level, one member per line; no line end after the closing brace.
std::string env_data_to_pretty_json(const EnvData& data);

std::string debug_text(const EnvData& v);
std::string debug_text(const Kestrin& v);
std::string debug_text(const EnvDetails& v);
std::string debug_text(const Service& v);

}  // namespace kestrin::metadata
