/*
 * Decodes one CBOR item into a tree of Value without recursion. libcbor's streaming decoder is
 * called for one head, scalar or string at a time, and its callbacks write what they saw into an
 * Event on the caller's stack. DecodeFirst turns each Event into a finished value or an open
 * Frame, and folds finished values into their containers until the outermost one is complete.
 * Decode adds the rule that nothing may follow that item. Kinds the decoder refuses also arrive as
 * Events, so their errors carry a byte offset like the others.
 */
#include "identity/passkeys/webauthn/cbor.hpp"

#include <set>

#include <cbor.h>

namespace identity::webauthn::cbor {
namespace {

using kernel::Error;
using kernel::Fail;
using kernel::Result;

// What one call of the streaming decoder saw: a complete scalar or string, or
// the head of a container.
struct Event {
  enum class Type { None, Scalar, ArrayStart, MapStart, Unsupported };
  // Stays None when no callback ran, which DecodeFirst reports as a malformed item.
  Type type = Type::None;
  Value value;
  std::size_t size = 0;  // ArrayStart, MapStart
  const char* unsupported = "";
};

// libcbor passes its context pointer through untouched; here it is the Event of the current loop
// pass.
Event& Ev(void* ctx) { return *static_cast<Event*>(ctx); }

void Unsigned(void* ctx, std::uint64_t v) {
  Ev(ctx).type = Event::Type::Scalar;
  Ev(ctx).value.kind = Value::Kind::Unsigned;
  Ev(ctx).value.number = v;
}
// v is the encoded argument, not the number itself: -7 arrives as 6. Keeping it unsigned lets the
// full 64-bit range be stored, and Value::Int does the conversion.
void Negative(void* ctx, std::uint64_t v) {
  Ev(ctx).type = Event::Type::Scalar;
  Ev(ctx).value.kind = Value::Kind::Negative;
  Ev(ctx).value.number = v;
}
void U8(void* ctx, std::uint8_t v) { Unsigned(ctx, v); }
void U16(void* ctx, std::uint16_t v) { Unsigned(ctx, v); }
void U32(void* ctx, std::uint32_t v) { Unsigned(ctx, v); }
void U64(void* ctx, std::uint64_t v) { Unsigned(ctx, v); }
void N8(void* ctx, std::uint8_t v) { Negative(ctx, v); }
void N16(void* ctx, std::uint16_t v) { Negative(ctx, v); }
void N32(void* ctx, std::uint32_t v) { Negative(ctx, v); }
void N64(void* ctx, std::uint64_t v) { Negative(ctx, v); }

// data points into the input buffer, so the bytes are copied and the Value can outlive that
// buffer.
void ByteString(void* ctx, cbor_data data, std::size_t n) {
  Ev(ctx).type = Event::Type::Scalar;
  Ev(ctx).value.kind = Value::Kind::Bytes;
  Ev(ctx).value.bytes.assign(data, data + n);
}
void TextString(void* ctx, cbor_data data, std::size_t n) {
  Ev(ctx).type = Event::Type::Scalar;
  Ev(ctx).value.kind = Value::Kind::Text;
  Ev(ctx).value.text.assign(reinterpret_cast<const char*>(data), n);
}
void ArrayStart(void* ctx, std::size_t n) {
  Ev(ctx).type = Event::Type::ArrayStart;
  Ev(ctx).size = n;
}
void MapStart(void* ctx, std::size_t n) {
  Ev(ctx).type = Event::Type::MapStart;
  Ev(ctx).size = n;
}
void Boolean(void* ctx, bool b) {
  Ev(ctx).type = Event::Type::Scalar;
  Ev(ctx).value.kind = Value::Kind::Bool;
  Ev(ctx).value.boolean = b;
}
void Null(void* ctx) {
  Ev(ctx).type = Event::Type::Scalar;
  Ev(ctx).value.kind = Value::Kind::Null;
}
void Refuse(Event& e, const char* what) {
  e.type = Event::Type::Unsupported;
  e.unsupported = what;
}
void Indefinite(void* ctx) { Refuse(Ev(ctx), "indefinite length"); }
void Tag(void* ctx, std::uint64_t) { Refuse(Ev(ctx), "tag"); }
void Float(void* ctx, float) { Refuse(Ev(ctx), "floating-point value"); }
void Double(void* ctx, double) { Refuse(Ev(ctx), "floating-point value"); }
void Undefined(void* ctx) { Refuse(Ev(ctx), "undefined"); }
void Break(void* ctx) { Refuse(Ev(ctx), "break outside an indefinite-length item"); }

// libcbor calls these pointers without testing them for null, so every entry needs a function,
// including those for refused kinds.
constexpr cbor_callbacks kCallbacks = {
    .uint8 = U8,
    .uint16 = U16,
    .uint32 = U32,
    .uint64 = U64,
    .negint64 = N64,
    .negint32 = N32,
    .negint16 = N16,
    .negint8 = N8,
    .byte_string_start = Indefinite,
    .byte_string = ByteString,
    .string = TextString,
    .string_start = Indefinite,
    .indef_array_start = Indefinite,
    .array_start = ArrayStart,
    .indef_map_start = Indefinite,
    .map_start = MapStart,
    .tag = Tag,
    .float2 = Float,
    .float4 = Float,
    .float8 = Double,
    .undefined = Undefined,
    .null = Null,
    .boolean = Boolean,
    .indef_break = Break,
};

// A map key as an ordered value, so that a repeated key is found in O(log n).
using KeyIdentity = std::pair<int, std::string>;

// A container that has been opened but still lacks items. Only frames with remaining above zero
// are put on the stack.
struct Frame {
  Value container;
  std::size_t remaining = 0;  // items still to come (keys and values for maps)
  // The key read last, held until its value arrives; empty when the next item of a map is a key.
  std::optional<Value> key;
  std::set<KeyIdentity> keys;
};

// Builds the identity from the decoded value, not its encoding, so 1 written in one byte and 1
// written in two bytes are the same key. The leading int keeps the kinds apart: 1 and -2 both have
// number 1 but become {0, ...01} and {1, ...01}. Kinds that may not be keys give nullopt.
std::optional<KeyIdentity> KeyOf(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Unsigned:
    case Value::Kind::Negative: {
      std::string digits(8, '\0');
      for (int i = 0; i < 8; ++i) digits[i] = static_cast<char>(v.number >> (8 * (7 - i)));
      return KeyIdentity{v.kind == Value::Kind::Unsigned ? 0 : 1, std::move(digits)};
    }
    case Value::Kind::Text:
      return KeyIdentity{2, v.text};
    default:
      return std::nullopt;
  }
}

Error CborError(std::string_view what, std::size_t offset) {
  return Error("cbor: " + std::string(what) + " at byte " + std::to_string(offset));
}

}  // namespace

// The bound is the same for both signs because -1 - INT64_MAX is exactly INT64_MIN, so the
// subtraction cannot overflow. A Negative with number 6 gives -7.
std::optional<std::int64_t> Value::Int() const {
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (kind == Kind::Unsigned && number <= kMax) return static_cast<std::int64_t>(number);
  if (kind == Kind::Negative && number <= kMax) return -1 - static_cast<std::int64_t>(number);
  return std::nullopt;
}

// An integer key beyond 64 signed bits has no Int() and so matches no argument. The pointer refers
// into entries and is valid only while this map is alive and unchanged.
const Value* Value::Find(std::int64_t key) const {
  if (kind != Kind::Map) return nullptr;
  for (const auto& [k, v] : entries) {
    if ((k.kind == Kind::Unsigned || k.kind == Kind::Negative) && k.Int() == key) return &v;
  }
  return nullptr;
}

const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (const auto& [k, v] : entries) {
    if (k.kind == Kind::Text && k.text == key) return &v;
  }
  return nullptr;
}

// consumed is written only on success; after a failure it keeps the caller's value.
Result<Value> DecodeFirst(std::span<const std::uint8_t> data, std::size_t& consumed) {
  std::vector<Frame> stack;
  std::size_t pos = 0;
  std::size_t items = 0;
  while (true) {
    // Catches empty input as well as a container whose items stop early.
    if (pos >= data.size()) return Fail(CborError("unexpected end of data", pos));
    Event event;
    cbor_decoder_result r = cbor_stream_decode(data.data() + pos, data.size() - pos, &kCallbacks, &event);
    if (r.status == CBOR_DECODER_NEDATA) return Fail(CborError("unexpected end of data", data.size()));
    if (r.status != CBOR_DECODER_FINISHED || event.type == Event::Type::None) {
      return Fail(CborError("malformed item", pos));
    }
    if (event.type == Event::Type::Unsupported) return Fail(CborError(event.unsupported, pos));
    std::size_t at = pos;
    pos += r.read;
    // Container heads and map keys count as items too, so {1: 2} uses three.
    if (++items > kMaxItems) return Fail(CborError("too many items", at));

    std::optional<Value> done;
    if (event.type == Event::Type::Scalar) {
      done = std::move(event.value);
    } else {
      bool map = event.type == Event::Type::MapStart;
      // Checked before the frame is built, so an empty container inside kMaxDepth open ones is
      // refused too, while a scalar there is accepted.
      if (static_cast<int>(stack.size()) >= kMaxDepth) return Fail(CborError("nesting too deep", at));
      // Every item takes at least one byte: a count the rest cannot hold is a lie.
      std::size_t rest = data.size() - pos;
      // A map entry needs at least two bytes. Dividing rest avoids overflow in event.size * 2,
      // which is computed only after this check: 3 entries with 5 bytes left fail, since 5 / 2 is
      // 2.
      if (event.size > rest || (map && event.size > rest / 2)) return Fail(CborError("length past the end", at));
      Frame frame;
      frame.container.kind = map ? Value::Kind::Map : Value::Kind::Array;
      frame.remaining = map ? event.size * 2 : event.size;
      // An empty container is already finished; pushed, it would wait for an item and its count
      // would wrap below zero.
      if (frame.remaining > 0) {
        stack.push_back(std::move(frame));
        continue;
      }
      done = std::move(frame.container);
    }

    // Hand the finished value to its container, closing containers it completes.
    while (true) {
      if (stack.empty()) {
        consumed = pos;
        return std::move(*done);
      }
      Frame& top = stack.back();
      --top.remaining;
      if (top.container.kind == Value::Kind::Array) {
        top.container.items.push_back(std::move(*done));
      } else if (!top.key) {
        auto identity = KeyOf(*done);
        if (!identity) return Fail(CborError("map key that is neither an integer nor a text", at));
        if (!top.keys.insert(std::move(*identity)).second) return Fail(CborError("duplicate map key", at));
        top.key = std::move(*done);
      } else {
        top.container.entries.push_back({std::move(*top.key), std::move(*done)});
        top.key.reset();
      }
      // For {1: [2]} the 2 completes the array, the array then becomes the value of key 1, and
      // that completes the map, all in this inner loop. A container with items still due goes back
      // to reading input.
      if (top.remaining > 0) break;
      // The container must be moved out before pop_back destroys the frame that top refers to.
      done = std::move(top.container);
      stack.pop_back();
    }
  }
}

Result<Value> Decode(std::span<const std::uint8_t> data) {
  std::size_t consumed = 0;
  auto value = DecodeFirst(data, consumed);
  if (!value) return value;
  if (consumed != data.size()) return Fail(CborError("trailing data", consumed));
  return value;
}

}  // namespace identity::webauthn::cbor
