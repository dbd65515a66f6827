#include "metadata/env_data.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

#include "common/redact.hpp"

namespace kestrin::metadata {
namespace {

constexpr std::array<std::string_view, 4> kEnvTypes = {"Project", "DataView", "ResearchSession",
                                                       "ResearchProject"};
constexpr std::array<std::string_view, 2> kServiceTypes = {"Preview", "None"};
constexpr std::array<std::string_view, 3> kSslStrategies = {"NativeTlsWithCertFile",
                                                            "NativeTlsSystemCerts", "Rustls"};

template <class E, size_t N>
std::optional<E> enum_from_text(const std::array<std::string_view, N>& names,
                                std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <size_t N>
std::string accepted_list(const std::array<std::string_view, N>& names) {
  std::string out;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  return out;
}

bool contains(std::initializer_list<std::string_view> keys, std::string_view key) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

std::vector<std::string_view> split_pointer(std::string_view pointer) {
  std::vector<std::string_view> out;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the leading '/'
    size_t next = pointer.find('/');
    out.push_back(pointer.substr(0, next));
    if (next == std::string_view::npos) break;
    pointer.remove_prefix(next);
  }
  return out;
}

// A key of a record may appear once; the members of "environments" and keys the records do not
// define may repeat (the later one wins, or is skipped anyway).
bool duplicate_allowed(std::string_view parent, std::string_view key) {
  auto seg = split_pointer(parent);
  if (seg.empty()) return !contains({"kestrin", "environments"}, key);
  if (seg.size() == 1 && seg[0] == "kestrin") return !contains({"pid", "ssl_strategy"}, key);
  if (seg.size() == 2 && seg[0] == "environments") {
    return !contains({"path", "env_type", "services", "borrow_venv_from"}, key);
  }
  if (seg.size() == 4 && seg[0] == "environments" && seg[2] == "services") {
    return !contains({"service_type", "whl_file", "uv_command", "pid", "port"}, key);
  }
  return true;
}

struct DecodeFailure {
  std::string pointer;
  std::string message;
};

template <class J>
class Decoder {
 public:
  EnvData env_data(const J& root) {
    expect_object(root, "", "");
    EnvData out;
    out.kestrin = kestrin(required(root, "", "kestrin"), "/kestrin");
    const J& envs = required(root, "", "environments");
    expect_object(envs, "/environments", "environments");
    for (auto it = envs.begin(); it != envs.end(); ++it) {
      std::string pointer = "/environments/" + json::pointer_segment(it.key());
      insert_environment(out.environments, it.key(), env_details(it.value(), pointer, it.key()));
    }
    return out;
  }

 private:
  [[noreturn]] void fail(const std::string& pointer, std::string message) {
    throw DecodeFailure{pointer, std::move(message)};
  }

  static std::string field_label(std::string_view name) { return fmt::format("\"{}\"", name); }

  void expect_object(const J& v, const std::string& pointer, std::string_view name) {
    if (v.is_object()) return;
    if (name.empty())
      fail(pointer, fmt::format("expected an object, found {}", json::kind_name(v)));
    fail(pointer, fmt::format("invalid value for {}: expected an object, found {}", name,
                              json::kind_name(v)));
  }

  const J* member(const J& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
  }

  const J& required(const J& obj, const std::string& pointer, std::string_view key) {
    const J* v = member(obj, key);
    if (!v) fail(pointer, fmt::format("missing field \"{}\"", key));
    return *v;
  }

  // Absent and null both mean "no value".
  const J* optional(const J& obj, std::string_view key) {
    const J* v = member(obj, key);
    return v && !v->is_null() ? v : nullptr;
  }

  template <class T>
  T checked(std::expected<T, std::string> r, const std::string& pointer, std::string_view key) {
    if (!r) fail(pointer, fmt::format("invalid value for \"{}\": {}", key, r.error()));
    return std::move(*r);
  }

  std::string text(const J& v, const std::string& pointer, std::string_view key) {
    return checked(json::as_string(v), pointer, key);
  }

  template <class E, size_t N>
  E enumeration(const J& v, const std::string& pointer, std::string_view key,
                const std::array<std::string_view, N>& names) {
    std::string t = text(v, pointer, key);
    auto e = enum_from_text<E>(names, t);
    if (!e) {
      fail(pointer, fmt::format("unknown value \"{}\" for \"{}\", expected one of {}", t, key,
                                accepted_list(names)));
    }
    return *e;
  }

  Kestrin kestrin(const J& v, const std::string& pointer) {
    expect_object(v, pointer, "\"kestrin\"");
    Kestrin k;
    k.pid = checked(json::as_u32(required(v, pointer, "pid")), pointer + "/pid", "pid");
    if (const J* s = optional(v, "ssl_strategy")) {
      k.ssl_strategy =
          enumeration<SslStrategy>(*s, pointer + "/ssl_strategy", "ssl_strategy", kSslStrategies);
    }
    return k;
  }

  EnvDetails env_details(const J& v, const std::string& pointer, const std::string& id) {
    expect_object(v, pointer, fmt::format("environment \"{}\"", id));
    EnvDetails d;
    d.path = text(required(v, pointer, "path"), pointer + "/path", "path");
    d.env_type = enumeration<EnvType>(required(v, pointer, "env_type"), pointer + "/env_type",
                                      "env_type", kEnvTypes);
    if (const J* s = optional(v, "services")) {
      if (!s->is_array()) {
        fail(pointer + "/services",
             fmt::format("invalid value for \"services\": expected an array or null, found {}",
                         json::kind_name(*s)));
      }
      d.services.emplace();
      for (size_t i = 0; i < s->size(); ++i) {
        d.services->push_back(service((*s)[i], fmt::format("{}/services/{}", pointer, i)));
      }
    }
    if (const J* b = optional(v, "borrow_venv_from")) {
      d.borrow_venv_from = text(*b, pointer + "/borrow_venv_from", "borrow_venv_from");
    }
    return d;
  }

  Service service(const J& v, const std::string& pointer) {
    expect_object(v, pointer, "a service");
    Service s;
    s.service_type =
        enumeration<ServiceType>(required(v, pointer, "service_type"), pointer + "/service_type",
                                 "service_type", kServiceTypes);
    if (const J* w = optional(v, "whl_file"))
      s.whl_file = text(*w, pointer + "/whl_file", "whl_file");
    s.uv_command = text(required(v, pointer, "uv_command"), pointer + "/uv_command", "uv_command");
    if (const J* p = optional(v, "pid")) s.pid = checked(json::as_u32(*p), pointer + "/pid", "pid");
    if (const J* p = optional(v, "port")) {
      s.port = checked(json::as_u16(*p), pointer + "/port", "port");
    }
    return s;
  }
};

template <class J>
std::expected<EnvData, json::JsonError> decode(const J& root, const json::LocatedDocument* doc) {
  try {
    return Decoder<J>().env_data(root);
  } catch (const DecodeFailure& f) {
    json::Position pos = doc ? doc->end_of(f.pointer) : json::Position{};
    return std::unexpected(json::JsonError{f.message, pos.line, pos.column});
  }
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

template <class T>
nlohmann::ordered_json optional_number(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Credentials ride in URLs ("https://user:token@index/simple"); every URL inside a text loses
// its user-info before the text reaches a log.
std::string redact_urls(std::string_view text) {
  std::string out;
  size_t done = 0;
  while (true) {
    size_t scheme = text.find("://", done);
    if (scheme == std::string_view::npos) break;
    size_t start = text.find_last_of(" \t\r\n\"'=", scheme);
    start = start == std::string_view::npos || start < done ? done : start + 1;
    size_t end = text.find_first_of(" \t\r\n\"'", scheme);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(done, start - done));
    out.append(redact_url(text.substr(start, end - start)));
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

std::string debug_quoted(std::string_view raw) {
  std::string text = redact_urls(raw);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F&& show) {
  return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

std::string debug_optional_text(const std::optional<std::string>& v) {
  return debug_optional(v, [](const std::string& s) { return debug_quoted(s); });
}

}  // namespace

std::string_view to_text(EnvType v) { return kEnvTypes[static_cast<size_t>(v)]; }
std::string_view to_text(ServiceType v) { return kServiceTypes[static_cast<size_t>(v)]; }
std::string_view to_text(SslStrategy v) { return kSslStrategies[static_cast<size_t>(v)]; }

std::optional<EnvType> env_type_from_text(std::string_view text) {
  return enum_from_text<EnvType>(kEnvTypes, text);
}
std::optional<ServiceType> service_type_from_text(std::string_view text) {
  return enum_from_text<ServiceType>(kServiceTypes, text);
}
std::optional<SslStrategy> ssl_strategy_from_text(std::string_view text) {
  return enum_from_text<SslStrategy>(kSslStrategies, text);
}

std::optional<EnvDetails> insert_environment(Environments& environments, const std::string& id,
                                             EnvDetails details) {
  auto it = environments.find(id);
  if (it == environments.end()) {
    environments.emplace(id, std::move(details));
    return std::nullopt;
  }
  std::optional<EnvDetails> previous = std::move(it->second);
  it->second = std::move(details);
  return previous;
}

std::expected<EnvData, json::JsonError> deserialize_env_data(std::string_view text) {
  json::ReadOptions options;
  options.allow_duplicate_key = duplicate_allowed;
  auto doc = json::parse_strict_located(text, options);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return decode(doc->value, &*doc);
}

std::expected<EnvData, json::JsonError> env_data_from_json_value(const nlohmann::json& document) {
  return decode(document, nullptr);
}

nlohmann::ordered_json env_data_to_value(const EnvData& data) {
  using J = nlohmann::ordered_json;
  J kestrin = J::object();
  kestrin["pid"] = data.kestrin.pid;
  kestrin["ssl_strategy"] =
      data.kestrin.ssl_strategy ? J(to_text(*data.kestrin.ssl_strategy)) : J(nullptr);
  J envs = J::object();
  for (const auto& [id, d] : data.environments) {
    J e = J::object();
    e["path"] = d.path;
    e["env_type"] = to_text(d.env_type);
    if (d.services) {
      J list = J::array();
      for (const Service& s : *d.services) {
        J so = J::object();
        so["service_type"] = to_text(s.service_type);
        so["whl_file"] = optional_text(s.whl_file);
        so["uv_command"] = s.uv_command;
        so["pid"] = optional_number(s.pid);
        so["port"] = optional_number(s.port);
        list.push_back(std::move(so));
      }
      e["services"] = std::move(list);
    } else {
      e["services"] = nullptr;
    }
    e["borrow_venv_from"] = optional_text(d.borrow_venv_from);
    envs[id] = std::move(e);
  }
  J root = J::object();
  root["kestrin"] = std::move(kestrin);
  root["environments"] = std::move(envs);
  return root;
}

std::string env_data_to_json(const EnvData& data) {
  return json::dump_ordered(env_data_to_value(data));
}

std::string env_data_to_pretty_json(const EnvData& data) {
  return json::dump_ordered_pretty(env_data_to_value(data), 2);
}

std::string debug_text(const Service& v) {
  return fmt::format(
      "Service {{ service_type: {}, whl_file: {}, uv_command: {}, pid: {}, port: {} }}",
      to_text(v.service_type), debug_optional_text(v.whl_file), debug_quoted(v.uv_command),
      debug_optional(v.pid, [](uint32_t p) { return std::to_string(p); }),
      debug_optional(v.port, [](uint16_t p) { return std::to_string(p); }));
}

std::string debug_text(const EnvDetails& v) {
  auto list = [](const std::vector<Service>& services) {
    std::string out = "[";
    for (size_t i = 0; i < services.size(); ++i) {
      if (i > 0) out += ", ";
      out += debug_text(services[i]);
    }
    return out + "]";
  };
  return fmt::format("EnvDetails {{ path: {}, env_type: {}, services: {}, borrow_venv_from: {} }}",
                     debug_quoted(v.path), to_text(v.env_type), debug_optional(v.services, list),
                     debug_optional_text(v.borrow_venv_from));
}

std::string debug_text(const Kestrin& v) {
  return fmt::format("Kestrin {{ pid: {}, ssl_strategy: {} }}", v.pid,
                     debug_optional(v.ssl_strategy, [](SslStrategy s) { return to_text(s); }));
}

std::string debug_text(const EnvData& v) {
  std::string envs = "{";
  bool first = true;
  for (const auto& [id, d] : v.environments) {
    if (!first) envs += ", ";
    first = false;
    envs += debug_quoted(id) + ": " + debug_text(d);
  }
  envs += "}";
  return fmt::format("EnvData {{ kestrin: {}, environments: {} }}", debug_text(v.kestrin), envs);
}

}  // namespace kestrin::metadata
