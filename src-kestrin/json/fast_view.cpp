/*
 * Wraps the simdjson DOM reader in two ways: a view that reads values where the parser left them,
 * and a direct conversion to an nlohmann tree. FastDocument::read parses into a heap-held Impl,
 * root() hands out a FastValue, and its accessors copy the element back out through FastAccess
 * before asking simdjson. FastValue::to_json and parse_fast share from_simd, so both build the
 * same tree. Views depend on the parser's buffers, while trees own their data.
 */
#include "json/fast_view.hpp"

#include <simdjson.h>

#include <cstring>
#include <type_traits>

#include "json/json.hpp"

namespace kestrin::json {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// FastValue stores an element as raw bytes in its 16-byte, 8-aligned handle_, so the element must
// fit there and survive being copied by memcpy.
static_assert(sizeof(element) <= 16 && alignof(element) <= 8 &&
              std::is_trivially_copyable_v<element>);

// A parser keeps buffers sized to the largest text it has read; each thread keeps one for the
// small texts it reads all the time, and a large text gets a parser of its own.
constexpr size_t kReusedParserLimit = 1u << 20;

// Recurses once per nesting level, so stack use grows with the document's depth. The value_unsafe
// calls skip the error check because the switch has already established the type.
nlohmann::json from_simd(element e) {
  switch (e.type()) {
    case element_type::ARRAY: {
      nlohmann::json a = nlohmann::json::array();
      simdjson::dom::array items;
      if (e.get_array().get(items)) return nullptr;
      for (element item : items) a.push_back(from_simd(item));
      return a;
    }
    case element_type::OBJECT: {
      nlohmann::json o = nlohmann::json::object();
      simdjson::dom::object members;
      if (e.get_object().get(members)) return nullptr;
      // A repeated key: the later member wins.
      for (simdjson::dom::key_value_pair m : members) {
        // Assigning through operator[] overwrites: {"a":1,"a":2} becomes {"a":2}.
        o[std::string(m.key)] = from_simd(m.value);
      }
      return o;
    }
    case element_type::INT64:
      return e.get_int64().value_unsafe();
    case element_type::UINT64:
      return e.get_uint64().value_unsafe();
    case element_type::DOUBLE:
      return e.get_double().value_unsafe();
    case element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case element_type::BOOL:
      return e.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
      break;
  }
  return nullptr;
}

// Each container uses up one level of `limit`, and the walk stops at the first branch too deep, so
// recursion never goes deeper than `limit`. For [[1]], limit 2 reaches the inner array with 1 and
// gives false; limit 3 gives true. A scalar passes with any limit, even 0.
bool nesting_below(element e, std::size_t limit) {
  simdjson::dom::array items;
  simdjson::dom::object members;
  const bool array = !e.get_array().get(items);
  if (!array && e.get_object().get(members)) return true;
  if (limit <= 1) return false;
  if (array) {
    for (element item : items) {
      if (!nesting_below(item, limit - 1)) return false;
    }
  } else {
    for (simdjson::dom::key_value_pair m : members) {
      if (!nesting_below(m.value, limit - 1)) return false;
    }
  }
  return true;
}

}  // namespace

// Converts between the opaque handle and the element, which keeps simdjson types out of the
// header.
struct FastAccess {
  static element get(const FastValue& v) {
    element e;
    std::memcpy(static_cast<void*>(&e), v.handle_, sizeof(element));
    return e;
  }
  static FastValue make(element e) {
    FastValue v;
    std::memcpy(v.handle_, static_cast<const void*>(&e), sizeof(element));
    return v;
  }
};

FastValue::Kind FastValue::kind() const {
  switch (FastAccess::get(*this).type()) {
    case element_type::ARRAY:
      return Kind::Array;
    case element_type::OBJECT:
      return Kind::Object;
    case element_type::INT64:
      return Kind::Int64;
    case element_type::UINT64:
      return Kind::Uint64;
    case element_type::DOUBLE:
      return Kind::Double;
    case element_type::STRING:
      return Kind::String;
    case element_type::BOOL:
      return Kind::Bool;
    case element_type::NULL_VALUE:
      break;
  }
  return Kind::Null;
}

bool FastValue::is_number() const {
  const Kind k = kind();
  return k == Kind::Int64 || k == Kind::Uint64 || k == Kind::Double;
}

bool FastValue::as_bool() const {
  const element e = FastAccess::get(*this);
  return e.type() == element_type::BOOL && e.get_bool().value_unsafe();
}
int64_t FastValue::as_int64() const {
  const element e = FastAccess::get(*this);
  return e.type() == element_type::INT64 ? e.get_int64().value_unsafe() : 0;
}
// No conversion between integer kinds: 5 is stored as INT64, so this returns 0 for it and as_int64
// returns 5.
uint64_t FastValue::as_uint64() const {
  const element e = FastAccess::get(*this);
  return e.type() == element_type::UINT64 ? e.get_uint64().value_unsafe() : 0;
}
double FastValue::as_double() const {
  const element e = FastAccess::get(*this);
  switch (e.type()) {
    case element_type::INT64:
      return static_cast<double>(e.get_int64().value_unsafe());
    case element_type::UINT64:
      return static_cast<double>(e.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return e.get_double().value_unsafe();
    default:
      return 0;
  }
}
// The view points into the parser's string buffer, so it must not outlive the document.
std::string_view FastValue::as_string() const {
  const element e = FastAccess::get(*this);
  return e.type() == element_type::STRING ? e.get_string().value_unsafe() : std::string_view();
}

std::vector<FastValue> FastValue::elements() const {
  std::vector<FastValue> out;
  simdjson::dom::array items;
  if (FastAccess::get(*this).get_array().get(items)) return out;
  // Only a capacity hint, since simdjson caps the count it stores for very large arrays; the loop
  // decides the length.
  out.reserve(items.size());
  for (element item : items) out.push_back(FastAccess::make(item));
  return out;
}

std::vector<FastValue::Member> FastValue::members() const {
  std::vector<Member> out;
  members(out);
  return out;
}

void FastValue::members(std::vector<Member>& out) const {
  // Cleared before the kind check, so a non-object leaves no members from an earlier call.
  out.clear();
  simdjson::dom::object object;
  if (FastAccess::get(*this).get_object().get(object)) return;
  for (simdjson::dom::key_value_pair m : object) {
    out.push_back({m.key, FastAccess::make(m.value)});
  }
}

std::optional<FastValue> FastValue::find(std::string_view key) const {
  simdjson::dom::object object;
  if (FastAccess::get(*this).get_object().get(object)) return std::nullopt;
  std::optional<FastValue> found;
  // Runs to the end even after a match, because a later duplicate must replace it. Each lookup is
  // therefore linear in the number of members.
  for (simdjson::dom::key_value_pair m : object) {
    if (m.key == key) found = FastAccess::make(m.value);
  }
  return found;
}

bool FastValue::nesting_below(std::size_t limit) const {
  // Qualified because the member function's name hides the free function here.
  return json::nesting_below(FastAccess::get(*this), limit);
}

nlohmann::json FastValue::to_json() const { return from_simd(FastAccess::get(*this)); }

// `root` points into the document owned by `parser`, so the two live together. Being on the heap,
// they keep their address when a FastDocument is moved, and existing FastValues stay valid.
struct FastDocument::Impl {
  simdjson::dom::parser parser;
  element root;
};

FastDocument::FastDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs that to destroy it.
FastDocument::FastDocument(FastDocument&&) noexcept = default;
FastDocument& FastDocument::operator=(FastDocument&&) noexcept = default;
FastDocument::~FastDocument() = default;

std::optional<FastDocument> FastDocument::read(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  // With realloc_if_needed, simdjson copies the text when it needs padding after it, so callers
  // need not provide any.
  if (impl->parser.parse(text.data(), text.size(), /*realloc_if_needed=*/true).get(impl->root)) {
    return std::nullopt;
  }
  return FastDocument(std::move(impl));
}

FastValue FastDocument::root() const { return FastAccess::make(impl_->root); }

std::optional<nlohmann::json> parse_fast(std::string_view text) {
  thread_local simdjson::dom::parser reused;
  std::optional<simdjson::dom::parser> own;
  simdjson::dom::parser* parser = &reused;
  // A text of exactly 1048576 bytes still uses the thread's parser; one byte more gets its own,
  // whose buffers are freed on return.
  if (text.size() > kReusedParserLimit) parser = &own.emplace();
  element root;
  if (parser->parse(text.data(), text.size(), /*realloc_if_needed=*/true).get(root)) {
    return std::nullopt;
  }
  // The tree must be built before returning: `root` points into a parser that is either about to
  // be destroyed or overwritten by this thread's next call.
  return from_simd(root);
}

}  // namespace kestrin::json
