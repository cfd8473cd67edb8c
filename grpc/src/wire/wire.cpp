/*
 * Reads protobuf fields from a borrowed byte view through a cursor that only moves forward, and
 * reports malformed input as error values. A field loop takes a key, then passes it to a typed
 * reader or to skip, which must use up exactly that field's payload so the cursor rests on the
 * next key. Errors begin here with a reason alone; the field loop in the header adds message and
 * field names on the way out.
 */
#include "wire/wire.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace pellam::wire {

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) out += fmt::format("{}.{}: ", it->first, it->second);
  out += reason;
  return out;
}

const char* wire_name(std::uint32_t w) {
  switch (w) {
    case Varint: return "Varint";
    case I64: return "SixtyFourBit";
    case Len: return "LengthDelimited";
    case SGroup: return "StartGroup";
    case EGroup: return "EndGroup";
    case I32: return "ThirtyTwoBit";
  }
  return "?";
}

// Each byte gives seven bits, lowest group first, and a clear top bit ends the number: AC 02 gives
// 0x2C + (2 << 7) = 300.
std::expected<std::uint64_t, DecodeError> Reader::varint() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= b_.size()) return fail("buffer underflow");
    const auto byte = static_cast<unsigned char>(b_[pos_++]);
    // The tenth byte lands at bit 63, so only 0 or 1 still fits in 64 bits.
    if (i == 9 && byte > 1) return fail("invalid varint");
    v |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (byte < 0x80) return v;
  }
  return fail("invalid varint");
}

std::expected<Reader::Key, DecodeError> Reader::key() {
  auto k = varint();
  if (!k) return Err(k.error());
  if (*k > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", *k));
  // The low three bits are the wire type and the rest the field number: key 0x12 is field 2, wire
  // type 2.
  const auto w = static_cast<std::uint32_t>(*k & 7);
  if (w > 5) return fail(fmt::format("invalid wire type value: {}", w));
  const auto f = static_cast<std::uint32_t>(*k >> 3);
  if (f == 0) return fail("invalid tag value: 0");
  return Key{f, w};
}

std::expected<std::string_view, DecodeError> Reader::length_delimited() {
  auto n = varint();
  if (!n) return Err(n.error());
  // Compares with the bytes left instead of adding to pos_, because a length near 2^64 would wrap
  // the sum and pass.
  if (*n > b_.size() - pos_) return fail("buffer underflow");
  // A view into the input, not a copy, so it is valid only as long as the caller's buffer.
  auto s = b_.substr(pos_, static_cast<std::size_t>(*n));
  pos_ += static_cast<std::size_t>(*n);
  return s;
}

std::expected<void, DecodeError> Reader::skip(Key k) {
  switch (k.wire) {
    case Varint:
      if (auto v = varint(); !v) return Err(v.error());
      return {};
    case I64:
      return advance(8);
    case I32:
      return advance(4);
    case Len:
      if (auto v = length_delimited(); !v) return Err(v.error());
      return {};
    case SGroup: {
      if (depth_ <= 0) return fail("recursion limit reached");
      --depth_;
      for (;;) {
        if (done()) return fail("unexpected end group tag");
        auto inner = key();
        if (!inner) return Err(inner.error());
        // A group has no length, so only an end key with the same field number closes it. Other
        // fields go back through skip, where a nested group takes one more from the budget.
        if (inner->wire == EGroup) {
          if (inner->field != k.field) return fail("unexpected end group tag");
          break;
        }
        if (auto s = skip(*inner); !s) return s;
      }
      // Given back so that groups side by side cost nothing; only nesting counts.
      ++depth_;
      return {};
    }
    case EGroup:
    default:
      return fail("unexpected end group tag");
  }
}

std::expected<void, DecodeError> Reader::advance(std::size_t n) {
  if (n > b_.size() - pos_) return fail("buffer underflow");
  pos_ += n;
  return {};
}

std::expected<void, DecodeError> expect_wire(Reader::Key k, Wire want) {
  if (k.wire != want)
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_name(k.wire), wire_name(want)));
  return {};
}

std::expected<std::string, DecodeError> read_string(Reader& r, Reader::Key k) {
  if (auto e = expect_wire(k, Len); !e) return Err(e.error());
  auto s = r.length_delimited();
  if (!s) return Err(s.error());
  if (!util::is_valid_utf8(*s)) return fail("invalid string value: data is not UTF-8 encoded");
  return std::string(*s);
}

std::expected<std::string, DecodeError> read_bytes(Reader& r, Reader::Key k) {
  if (auto e = expect_wire(k, Len); !e) return Err(e.error());
  auto s = r.length_delimited();
  if (!s) return Err(s.error());
  return std::string(*s);
}

std::expected<std::uint64_t, DecodeError> read_varint(Reader& r, Reader::Key k) {
  if (auto e = expect_wire(k, Varint); !e) return Err(e.error());
  return r.varint();
}

std::expected<std::int32_t, DecodeError> read_int32(Reader& r, Reader::Key k) {
  auto v = read_varint(r, k);
  if (!v) return Err(v.error());
  // A negative int32 arrives sign-extended to 64 bits: -1 is sent as 2^64-1, and its low 32 bits
  // are -1 again.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
}

std::expected<std::int64_t, DecodeError> read_int64(Reader& r, Reader::Key k) {
  auto v = read_varint(r, k);
  if (!v) return Err(v.error());
  return static_cast<std::int64_t>(*v);
}

std::expected<bool, DecodeError> read_bool(Reader& r, Reader::Key k) {
  auto v = read_varint(r, k);
  if (!v) return Err(v.error());
  return *v != 0;
}

// Appends to out, so a field split over several runs adds up; values read before a failure stay in
// it.
std::expected<void, DecodeError> read_uint32s(Reader& r, Reader::Key k, std::vector<std::uint32_t>& out) {
  if (k.wire == Varint) {
    auto v = r.varint();
    if (!v) return Err(v.error());
    out.push_back(static_cast<std::uint32_t>(*v));
    return {};
  }
  if (auto e = expect_wire(k, Len); !e) return Err(e.error());
  auto s = r.length_delimited();
  if (!s) return Err(s.error());
  // Bounded to the packed run, so a truncated last varint fails instead of reading into the next
  // field.
  Reader inner(*s, r.depth());
  while (!inner.done()) {
    auto v = inner.varint();
    if (!v) return Err(v.error());
    out.push_back(static_cast<std::uint32_t>(*v));
  }
  return {};
}

std::expected<std::string_view, DecodeError> read_nested(Reader& r, Reader::Key k) {
  if (auto e = expect_wire(k, Len); !e) return Err(e.error());
  auto s = r.length_delimited();
  if (!s) return Err(s.error());
  if (r.depth() <= 0) return fail("recursion limit reached");
  return *s;
}

}  // namespace pellam::wire
