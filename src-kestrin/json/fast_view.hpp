// A read-only view of a document read by the fast reader (`parse_fast`), for callers that look
// at a large document once and need no tree of it: the values are read where the reader left
// them, and only what the caller asks for is turned into text or a tree.
//
// Same grammar and rules as parse_fast: one value with white space around it, invalid UTF-8 and
// NUL bytes refused, nesting not limited (`nesting_below` checks it). A repeated key is kept in
// `members` as often as it occurs; `find` and `to_json` give its later member, as parse_fast
// does.
//
// A FastValue points into the FastDocument it came from and is valid while that document lives;
// it is a small handle, copied by value. A document is not shared between threads while it is
// read; documents on different threads are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrin::json {

class FastValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Int64, Uint64, Double, String, Array, Object };
  struct Member;

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const;

  // The value as that kind; false, 0 or "" when it is of another kind. as_double converts any
  // number (Uint64 only reads as non-negative integers above the Int64 range).
  bool as_bool() const;
  int64_t as_int64() const;
  uint64_t as_uint64() const;
  double as_double() const;
  std::string_view as_string() const;

  // The elements of an array in order; empty for other kinds.
  std::vector<FastValue> elements() const;
  // The members of an object in the document's order, a repeated key at each of its places;
  // empty for other kinds.
  std::vector<Member> members() const;
  // The same into `out` (emptied first), so that a loop over many objects reuses one buffer.
  void members(std::vector<Member>& out) const;
  // The later member named `key` of an object; none when it has none or is no object.
  std::optional<FastValue> find(std::string_view key) const;

  // Whether no array or object lies `limit` levels deep or more, this value being the first
  // level ("[]" is one level, a scalar none).
  bool nesting_below(std::size_t limit) const;

  // The tree parse_fast gives for this value.
  nlohmann::json to_json() const;

 private:
  friend struct FastAccess;
  alignas(8) std::byte handle_[16];
};

struct FastValue::Member {
  std::string_view key;
  FastValue value;
};

class FastDocument {
 public:
  // The document, or none for text that parse_fast refuses.
  static std::optional<FastDocument> read(std::string_view text);

  FastDocument(FastDocument&&) noexcept;
  FastDocument& operator=(FastDocument&&) noexcept;
  ~FastDocument();

  FastValue root() const;

 private:
  struct Impl;
  explicit FastDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::json
