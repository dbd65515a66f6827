#include "metadata/env_data.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

#include "common/redact.hpp"
#include "common/text.hpp"
#include "json/fast_view.hpp"
#include "json/record_reader.hpp"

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

template <class J, class E, size_t N>
json::FieldResult convert_choice(const J& v, E& out, std::string_view key,
                                 const std::array<std::string_view, N>& names) {
  auto index = json::read_choice(v, key, names);
  if (!index) return std::move(index.error());
  out = static_cast<E>(*index);
  return std::nullopt;
}

}  // namespace

// Found by the record reader through argument-dependent lookup, so they live in this namespace
// itself; internal to this file all the same.
template <class J>
static json::FieldResult convert(const J& v, EnvType& out, std::string_view key) {
  return convert_choice(v, out, key, kEnvTypes);
}

template <class J>
static json::FieldResult convert(const J& v, ServiceType& out, std::string_view key) {
  return convert_choice(v, out, key, kServiceTypes);
}

template <class J>
static json::FieldResult convert(const J& v, SslStrategy& out, std::string_view key) {
  return convert_choice(v, out, key, kSslStrategies);
}

template <class J>
static json::FieldResult convert(const J& v, Service& s, std::string_view) {
  return json::Fields<J>(v, "Service")
      .required("service_type", s.service_type)
      .optional("whl_file", s.whl_file)
      .required("uv_command", s.uv_command)
      .optional("pid", s.pid)
      .optional("port", s.port)
      .error();
}

template <class J>
static json::FieldResult convert(const J& v, EnvDetails& d, std::string_view) {
  // Absent and empty services are different values; absent and null are the same.
  return json::Fields<J>(v, "EnvDetails")
      .required("path", d.path)
      .required("env_type", d.env_type)
      .optional("services", d.services)
      .optional("borrow_venv_from", d.borrow_venv_from)
      .error();
}

template <class J>
static json::FieldResult convert(const J& v, Kestrin& k, std::string_view) {
  return json::Fields<J>(v, "Kestrin")
      .required("pid", k.pid)
      .optional("ssl_strategy", k.ssl_strategy)
      .error();
}

namespace {

template <class J>
json::RecordResult<EnvData> read_env_data(const J& root) {
  EnvData out;
  json::Fields<J> f(root, "EnvData");
  f.required("kestrin", out.kestrin).with("environments", true, [&](const J& envs) {
    if (!envs.is_object()) {
      return json::FieldResult(
          json::invalid_type("environments", json::kind_name(envs), "an object"));
    }
    for (auto it = envs.begin(); it != envs.end(); ++it) {
      EnvDetails d;
      if (auto e = convert(it.value(), d, it.key())) {
        return json::FieldResult(json::nested(std::move(*e), json::pointer_segment(it.key())));
      }
      insert_environment(out.environments, it.key(), std::move(d));
    }
    return json::FieldResult();
  });
  if (f.error()) return std::unexpected(*f.error());
  return out;
}

template <class J>
std::expected<EnvData, json::JsonError> decode(const J& root, const json::LocatedDocument* doc) {
  auto data = read_env_data(root);
  if (data) return std::move(*data);
  json::Position pos = doc ? doc->end_of(data.error().pointer) : json::Position{};
  return std::unexpected(json::JsonError{data.error().message, pos.line, pos.column});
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

std::string debug_quoted(std::string_view raw) { return kestrin::debug_quoted(redact_urls(raw)); }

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

namespace {

// Whether `members` name each of `once` at most once: the keys of a record that the strict
// reader refuses to see repeated (duplicate_allowed).
bool names_once(const std::vector<json::FastValue::Member>& members,
                std::initializer_list<std::string_view> once) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (!contains(once, members[i].key)) continue;
    for (size_t j = i + 1; j < members.size(); ++j) {
      if (members[j].key == members[i].key) return false;
    }
  }
  return true;
}

// Whether the fast reader's document is one the strict reader reads alike, for what the records'
// reader below does not check itself: nesting within the strict reader's limit, and no escaped
// surrogate, whose pairing the two readers may judge apart.
bool strict_reader_agrees(std::string_view text, const json::FastValue& root) {
  for (size_t at = text.find("\\u"); at != std::string_view::npos && at + 3 < text.size();
       at = text.find("\\u", at + 2)) {
    const char c = text[at + 2];
    const char d = text[at + 3];
    const bool surrogate =
        (c == 'd' || c == 'D') &&
        ((d >= '8' && d <= '9') || (d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F'));
    if (surrogate) return false;
  }
  return root.nesting_below(json::ReadOptions{}.max_depth);
}

// The records read straight from the fast reader's view, under the strict reader's rules for the
// values it accepts (the keys of a record once, the kinds, ranges and enumeration texts of
// read_env_data); none for anything it would refuse, which the strict reader then reads again
// for its reason.
using Fast = json::FastValue;

// The later member named `key`, or none.
std::optional<Fast> member(const std::vector<Fast::Member>& members, std::string_view key) {
  for (size_t i = members.size(); i-- > 0;) {
    if (members[i].key == key) return members[i].value;
  }
  return std::nullopt;
}

template <class T>
bool fast_integer(const Fast& v, T& out) {
  if (v.kind() == Fast::Kind::Uint64) {
    if (v.as_uint64() > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v.as_uint64());
    return true;
  }
  if (v.kind() != Fast::Kind::Int64) return false;
  const int64_t i = v.as_int64();
  if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(i);
  return true;
}

// Absent and null both give none.
template <class T, class Read>
bool fast_optional(const std::optional<Fast>& v, std::optional<T>& out, Read&& read) {
  out.reset();
  if (!v || v->is_null()) return true;
  T value{};
  if (!read(*v, value)) return false;
  out = std::move(value);
  return true;
}

bool fast_text(const Fast& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}

template <class E, size_t N>
bool fast_choice(const Fast& v, E& out, const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return false;
  auto e = enum_from_text<E>(names, v.as_string());
  if (!e) return false;
  out = *e;
  return true;
}

bool fast_service(const Fast& v, Service& s, std::vector<Fast::Member>& members) {
  if (!v.is_object()) return false;
  v.members(members);
  if (!names_once(members, {"service_type", "whl_file", "uv_command", "pid", "port"})) {
    return false;
  }
  auto type = member(members, "service_type");
  auto command = member(members, "uv_command");
  if (!type || !fast_choice(*type, s.service_type, kServiceTypes)) return false;
  if (!fast_optional(member(members, "whl_file"), s.whl_file, fast_text)) return false;
  if (!command || !fast_text(*command, s.uv_command)) return false;
  if (!fast_optional(member(members, "pid"), s.pid, fast_integer<uint32_t>)) return false;
  return fast_optional(member(members, "port"), s.port, fast_integer<uint16_t>);
}

bool fast_details(const Fast& v, EnvDetails& d, std::vector<Fast::Member>& members) {
  if (!v.is_object()) return false;
  v.members(members);
  if (!names_once(members, {"path", "env_type", "services", "borrow_venv_from"})) return false;
  auto path = member(members, "path");
  auto type = member(members, "env_type");
  auto services = member(members, "services");
  auto borrow = member(members, "borrow_venv_from");
  if (!path || !fast_text(*path, d.path)) return false;
  if (!type || !fast_choice(*type, d.env_type, kEnvTypes)) return false;
  if (!fast_optional(borrow, d.borrow_venv_from, fast_text)) return false;
  d.services.reset();
  if (!services || services->is_null()) return true;
  if (!services->is_array()) return false;
  std::vector<Service> list;
  for (const Fast& item : services->elements()) {
    Service s;
    if (!fast_service(item, s, members)) return false;
    list.push_back(std::move(s));
  }
  d.services = std::move(list);
  return true;
}

std::optional<EnvData> fast_env_data(const Fast& root) {
  if (!root.is_object()) return std::nullopt;
  const std::vector<Fast::Member> top = root.members();
  if (!names_once(top, {"kestrin", "environments"})) return std::nullopt;
  auto kestrin = member(top, "kestrin");
  auto envs = member(top, "environments");
  if (!kestrin || !kestrin->is_object() || !envs || !envs->is_object()) return std::nullopt;
  EnvData out;
  std::vector<Fast::Member> members;
  kestrin->members(members);
  if (!names_once(members, {"pid", "ssl_strategy"})) return std::nullopt;
  auto pid = member(members, "pid");
  if (!pid || !fast_integer(*pid, out.kestrin.pid)) return std::nullopt;
  auto strategy = member(members, "ssl_strategy");
  if (!fast_optional(strategy, out.kestrin.ssl_strategy, [](const Fast& v, SslStrategy& o) {
        return fast_choice(v, o, kSslStrategies);
      })) {
    return std::nullopt;
  }
  for (const auto& [id, value] : envs->members()) {
    EnvDetails d;
    if (!fast_details(value, d, members)) return std::nullopt;
    insert_environment(out.environments, std::string(id), std::move(d));
  }
  return out;
}

}  // namespace

std::expected<EnvData, json::JsonError> deserialize_env_data(std::string_view text) {
  // A registry of thousands of environments is read at every start: the fast reader goes first,
  // and whatever it refuses or cannot vouch for is read again by the strict one, which says why.
  if (auto fast = json::FastDocument::read(text)) {
    const json::FastValue root = fast->root();
    if (strict_reader_agrees(text, root)) {
      if (auto data = fast_env_data(root)) return std::move(*data);
    }
  }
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
    // Appended to the members directly: the object's own insert scans them all for the id, which
    // the map already keeps unique.
    static_cast<J::object_t::Container&>(envs.get_ref<J::object_t&>())
        .emplace_back(id, std::move(e));
  }
  J root = J::object();
  root["kestrin"] = std::move(kestrin);
  root["environments"] = std::move(envs);
  return root;
}

namespace {

// The compact text of the registry's parts, written straight from the records: the same text as
// env_data_to_value's through the compact writer. Each says whether its texts went out as they
// are (exact() false: one was not valid UTF-8, and reads back with U+FFFD in its place).
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : t_(out) {}

  void head(const Kestrin& k) {
    t_ += R"({"kestrin":{"pid":)";
    t_ += std::to_string(k.pid);
    t_ += R"(,"ssl_strategy":)";
    if (k.ssl_strategy) {
      text(to_text(*k.ssl_strategy));
    } else {
      t_ += "null";
    }
    t_ += R"(},"environments":{)";
  }

  // One member of "environments".
  void entry(const std::string& id, const EnvDetails& d) {
    text(id);
    t_ += R"(:{"path":)";
    text(d.path);
    t_ += R"(,"env_type":)";
    text(to_text(d.env_type));
    t_ += R"(,"services":)";
    if (d.services) {
      t_ += '[';
      for (size_t i = 0; i < d.services->size(); ++i) {
        const Service& s = (*d.services)[i];
        if (i > 0) t_ += ',';
        t_ += R"({"service_type":)";
        text(to_text(s.service_type));
        t_ += R"(,"whl_file":)";
        optional_text(s.whl_file);
        t_ += R"(,"uv_command":)";
        text(s.uv_command);
        t_ += R"(,"pid":)";
        optional_number(s.pid);
        t_ += R"(,"port":)";
        optional_number(s.port);
        t_ += '}';
      }
      t_ += ']';
    } else {
      t_ += "null";
    }
    t_ += R"(,"borrow_venv_from":)";
    optional_text(d.borrow_venv_from);
    t_ += '}';
  }

  void tail() { t_ += "}}"; }
  bool exact() const { return exact_; }

 private:
  void text(std::string_view v) { exact_ &= json::append_string(t_, v); }
  void optional_text(const std::optional<std::string>& v) {
    if (v) {
      text(*v);
    } else {
      t_ += "null";
    }
  }
  template <class T>
  void optional_number(const std::optional<T>& v) {
    if (v) {
      t_ += std::to_string(*v);
    } else {
      t_ += "null";
    }
  }

  std::string& t_;
  bool exact_ = true;
};

// About what an entry of a research project takes.
constexpr size_t kEntryBytes = 256;

}  // namespace

bool is_env_data_json(std::string_view text, const EnvData& data) {
  // Piece by piece, in one small buffer: the check of a large registry holds no second copy.
  std::string piece;
  auto next = [&](std::string_view expected) {
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
  };
  TextWriter w(piece);
  w.head(data.kestrin);
  if (!next(piece)) return false;
  bool first = true;
  for (const auto& [id, d] : data.environments) {
    if (!first && !next(",")) return false;
    first = false;
    piece.clear();
    w.entry(id, d);
    if (!next(piece)) return false;
  }
  return text == "}}";
}

std::string env_data_to_json(const EnvData& data) {
  std::string out;
  (void)append_env_data_json(out, data);
  return out;
}

bool append_env_data_json(std::string& out, const EnvData& data) {
  out.reserve(out.size() + 64 + data.environments.size() * kEntryBytes);
  TextWriter w(out);
  w.head(data.kestrin);
  bool first = true;
  for (const auto& [id, d] : data.environments) {
    if (!first) out += ',';
    first = false;
    w.entry(id, d);
  }
  w.tail();
  return w.exact();
}

void RegistryWriter::write(Written& e, const std::string& id, const EnvDetails& d) {
  if (!e.exact) --inexact_;
  e.id = id;
  e.details = d;
  e.text.clear();
  TextWriter entry(e.text);
  entry.entry(id, d);
  e.exact = entry.exact();
  if (!e.exact) ++inexact_;
}

bool RegistryWriter::append(std::string& out, const EnvData& data) {
  out.reserve(out.size() + 64 + data.environments.size() * kEntryBytes);
  const size_t start = out.size();
  TextWriter head(out);
  head.head(data.kestrin);
  head_exact_ = head.exact();
  head_size_ = out.size() - start;
  // Both are in the order of their ids, so they are walked side by side; an entry kept here that
  // the registry no longer has goes.
  std::vector<Written> kept;
  kept.reserve(data.environments.size());
  inexact_ = 0;
  auto w = written_.begin();
  bool first = true;
  for (const auto& [id, d] : data.environments) {
    while (w != written_.end() && w->id < id) ++w;
    Written& e = kept.emplace_back();
    if (w != written_.end() && w->id == id) {
      e = std::move(*w);
      ++w;
      if (!e.exact) ++inexact_;
      if (!(e.details == d)) write(e, id, d);
    } else {
      write(e, id, d);
    }
    if (!first) out += ',';
    first = false;
    out += e.text;
  }
  written_ = std::move(kept);
  out += "}}";
  ++generation_;
  return head_exact_ && inexact_ == 0;
}

bool RegistryWriter::rewrite_one(std::string& text, const EnvData& data, const std::string* id) {
  std::string head_text;
  TextWriter head(head_text);
  head.head(data.kestrin);
  head_exact_ = head.exact();
  text.replace(0, head_size_, head_text);
  head_size_ = head_text.size();
  if (id) {
    auto at = std::lower_bound(written_.begin(), written_.end(), *id,
                               [](const Written& e, const std::string& v) { return e.id < v; });
    const bool kept = at != written_.end() && at->id == *id;
    auto now = data.environments.find(*id);
    // Where the entry's text starts: the head, the entries before it and a comma after each.
    size_t offset = head_size_;
    for (auto e = written_.begin(); e != at; ++e) offset += e->text.size() + 1;
    if (kept && now != data.environments.end()) {
      if (!(at->details == now->second)) {
        const size_t before = at->text.size();
        write(*at, *id, now->second);
        text.replace(offset, before, at->text);
      }
    } else if (kept) {
      // The entry goes with the comma between it and a neighbour, the one before it if any.
      size_t from = offset, size = at->text.size();
      if (at != written_.begin()) {
        --from;
        ++size;
      } else if (written_.size() > 1) {
        ++size;
      }
      text.erase(from, size);
      if (!at->exact) --inexact_;
      written_.erase(at);
    } else if (now != data.environments.end()) {
      Written e;
      write(e, *id, now->second);
      if (written_.empty()) {
        text.insert(offset, e.text);
      } else if (at == written_.end()) {
        text.insert(offset - 1, "," + e.text);
      } else {
        text.insert(offset, e.text + ",");
      }
      written_.insert(at, std::move(e));
    }
  }
  ++generation_;
  return head_exact_ && inexact_ == 0;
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
