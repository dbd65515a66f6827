#include "grpc/wire_decode.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/utf8.hpp"

namespace kestrin::grpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Unknown top-level fields may nest groups this deep.
constexpr int kNestingAllowance = 100;

constexpr std::string_view kWireNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup",     "ThirtyTwoBit"};

struct Fault {
  std::string description;
  // Innermost first: (message name, field name).
  std::vector<std::pair<std::string, std::string>> context;
};

class Reader {
 public:
  Reader(const uint8_t* pos, const uint8_t* end) : pos_(pos), end_(end) {}
  const uint8_t* pos() const { return pos_; }
  const uint8_t* end() const { return end_; }
  bool done() const { return pos_ >= end_; }
  size_t left() const { return static_cast<size_t>(end_ - pos_); }
  void advance(size_t n) { pos_ += n; }

  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= end_) return std::nullopt;
      uint8_t b = *pos_++;
      if (i == 9 && b > 1) return std::nullopt;
      value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) return value;
    }
    return std::nullopt;
  }

 private:
  const uint8_t* pos_;
  const uint8_t* end_;
};

struct Key {
  uint32_t field;
  int wire;
};

std::optional<Fault> read_key(Reader& r, Key& key) {
  auto v = r.varint();
  if (!v) return Fault{"invalid varint", {}};
  if (*v > 0xFFFFFFFFull) return Fault{fmt::format("invalid key value: {}", *v), {}};
  int wire = static_cast<int>(*v & 7);
  if (wire > 5) return Fault{fmt::format("invalid wire type value: {}", wire), {}};
  uint32_t field = static_cast<uint32_t>(*v >> 3);
  if (field == 0) return Fault{"invalid tag value: 0", {}};
  key = Key{field, wire};
  return std::nullopt;
}

std::optional<Fault> skip_field(Reader& r, Key key, int allowance) {
  if (allowance == 0) return Fault{"recursion limit reached", {}};
  switch (key.wire) {
    case 0:
      if (!r.varint()) return Fault{"invalid varint", {}};
      return std::nullopt;
    case 1:
    case 5: {
      size_t n = key.wire == 1 ? 8 : 4;
      if (n > r.left()) return Fault{"buffer underflow", {}};
      r.advance(n);
      return std::nullopt;
    }
    case 2: {
      auto n = r.varint();
      if (!n) return Fault{"invalid varint", {}};
      if (*n > r.left()) return Fault{"buffer underflow", {}};
      r.advance(static_cast<size_t>(*n));
      return std::nullopt;
    }
    case 3:
      for (;;) {
        if (r.done()) return Fault{"buffer underflow", {}};
        Key inner{};
        if (auto f = read_key(r, inner)) return f;
        if (inner.wire == 4) {
          if (inner.field != key.field) return Fault{"unexpected end group tag", {}};
          return std::nullopt;
        }
        if (auto f = skip_field(r, inner, allowance - 1)) return f;
      }
    default:
      return Fault{"unexpected end group tag", {}};
  }
}

int wire_type_of(const FieldDescriptor& f) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return 2;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return 1;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return 5;
    default:
      return 0;
  }
}

// Reads the fields of `type` from `r` up to `limit` (the end of the enclosing element). Lengths
// are measured against the whole message (`r.end()`); a field running only past `limit` is
// caught afterwards, as the enclosing element's fault.
std::optional<Fault> check_fields(const Descriptor& type, Reader& r, const uint8_t* limit,
                                  int allowance, bool nested) {
  while (r.pos() < limit) {
    Key key{};
    if (auto f = read_key(r, key)) return f;
    const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(key.field));
    if (field == nullptr) {
      if (auto f = skip_field(r, key, allowance)) return f;
    } else {
      auto fault = [&]() -> std::optional<Fault> {
        int want = wire_type_of(*field);
        bool packed = field->is_packable() && key.wire == 2;
        if (key.wire != want && !packed) {
          return Fault{fmt::format("invalid wire type: {} (expected {})", kWireNames[key.wire],
                                   kWireNames[want]),
                       {}};
        }
        if (key.wire != 2) {
          if (!r.varint()) return Fault{"invalid varint", {}};
          return std::nullopt;
        }
        auto n = r.varint();
        if (!n) return Fault{"invalid varint", {}};
        if (*n > r.left()) return Fault{"buffer underflow", {}};
        const uint8_t* start = r.pos();
        const uint8_t* stop = start + *n;
        if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
          if (auto f = check_fields(*field->message_type(), r, stop, allowance - 1, true)) {
            return f;
          }
          if (r.pos() != stop) return Fault{"delimited length exceeded", {}};
          return std::nullopt;
        }
        if (packed) {
          Reader values(start, stop);
          while (!values.done()) {
            if (!values.varint()) return Fault{"invalid varint", {}};
          }
        } else if (field->type() == FieldDescriptor::TYPE_STRING &&
                   !utf8::is_valid(std::string_view(reinterpret_cast<const char*>(start),
                                                    static_cast<size_t>(*n)))) {
          return Fault{"invalid string value: data is not UTF-8 encoded", {}};
        }
        r.advance(static_cast<size_t>(*n));
        return std::nullopt;
      }();
      if (fault) {
        // A map entry is named as protobuf's generated entry type, which callers never see; its
        // faults are reported against the map field alone.
        if (!type.options().map_entry()) fault->context.emplace_back(type.name(), field->name());
        return fault;
      }
    }
    if (nested && r.pos() > limit) return Fault{"delimited length exceeded", {}};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_message_bytes(const Descriptor& type, std::string_view bytes) {
  auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  Reader r(p, p + bytes.size());
  auto fault = check_fields(type, r, r.end(), kNestingAllowance, false);
  if (!fault) return std::nullopt;
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : fault->context) {
    text += fmt::format("{}.{}: ", message, field);
  }
  text += fault->description;
  return text;
}

std::optional<std::string> decode_message(std::string_view bytes, google::protobuf::Message& out) {
  if (auto text = check_message_bytes(*out.GetDescriptor(), bytes)) return text;
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::string("failed to decode Protobuf message: ") + out.GetTypeName();
  }
  return std::nullopt;
}

}  // namespace kestrin::grpc
