// The protobuf (proto3) wire form shared by the program's codecs: varints,
// keys, the size and buffer writers, the field reader with group skipping
// and a recursion budget, and the decode error that names the failing path.
//
// The codecs are our own rather than libprotobuf's generated classes so that
// a decode failure can name the message and field it arose in, and so that
// the call paths work on raw gRPC frames they fully control.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pellam::wire {

enum Wire : std::uint32_t { Varint = 0, I64 = 1, Len = 2, SGroup = 3, EGroup = 4, I32 = 5 };

// The body of every message starts with this budget; each nested message or
// skipped group takes one.
inline constexpr int kRecursionLimit = 100;

constexpr std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Encoding. A message is written by one template over a writer, so the same
// code gives the size (SizeWriter) and the bytes (BufWriter).

struct SizeWriter {
  std::size_t n = 0;
  void raw_varint(std::uint64_t v) { n += varint_len(v); }
  void raw_bytes(std::string_view s) { n += s.size(); }
  void key(std::uint32_t field, Wire w) { raw_varint((std::uint64_t{field} << 3) | w); }
};

struct BufWriter {
  char* p;
  void raw_varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
  }
  void raw_bytes(std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void key(std::uint32_t field, Wire w) { raw_varint((std::uint64_t{field} << 3) | w); }
};

template <class W>
void put_string(W& w, std::uint32_t f, std::string_view s) {
  w.key(f, Len);
  w.raw_varint(s.size());
  w.raw_bytes(s);
}
// proto3 plain fields: left out at their default.
template <class W>
void plain_string(W& w, std::uint32_t f, std::string_view s) {
  if (!s.empty()) put_string(w, f, s);
}
template <class W>
void plain_int32(W& w, std::uint32_t f, std::int32_t v) {
  if (v != 0) {
    w.key(f, Varint);
    w.raw_varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));  // sign-extended
  }
}
template <class W>
void plain_bool(W& w, std::uint32_t f, bool v) {
  if (v) {
    w.key(f, Varint);
    w.raw_varint(1);
  }
}
template <class W>
void opt_int32(W& w, std::uint32_t f, const std::optional<std::int32_t>& v) {
  if (v) {
    w.key(f, Varint);
    w.raw_varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(*v)));
  }
}
template <class W>
void opt_int64(W& w, std::uint32_t f, const std::optional<std::int64_t>& v) {
  if (v) {
    w.key(f, Varint);
    w.raw_varint(static_cast<std::uint64_t>(*v));
  }
}
template <class W>
void opt_string(W& w, std::uint32_t f, const std::optional<std::string>& s) {
  if (s) put_string(w, f, *s);
}
template <class W>
void packed_uint32(W& w, std::uint32_t f, const std::vector<std::uint32_t>& v) {
  if (v.empty()) return;
  std::size_t len = 0;
  for (auto x : v) len += varint_len(x);
  w.key(f, Len);
  w.raw_varint(len);
  for (auto x : v) w.raw_varint(x);
}
template <class W>
void repeated_string(W& w, std::uint32_t f, const std::vector<std::string>& v) {
  for (const auto& s : v) put_string(w, f, s);
}
// A nested message, written even when its own encoding is empty: its size is
// computed first, then it is written.
template <class W, class Body>
void nested(W& w, std::uint32_t f, Body&& body) {
  SizeWriter sz;
  body(sz);
  w.key(f, Len);
  w.raw_varint(sz.n);
  if constexpr (!std::is_same_v<W, SizeWriter>) {
    body(w);
  } else {
    w.n += sz.n;
  }
}

// The size and the bytes of a message; body(writer) writes it.
template <class Body>
std::size_t measured(Body&& body) {
  SizeWriter w;
  body(w);
  return w.n;
}
template <class Body>
std::string encoded(Body&& body) {
  std::string out(measured(body), '\0');
  BufWriter w{out.data()};
  body(w);
  return out;
}
// Appends the encoding to out (one allocation at most).
template <class Body>
void encode_append(Body&& body, std::string& out) {
  const std::size_t n = measured(body), at = out.size();
  out.resize(at + n);
  BufWriter w{out.data() + at};
  body(w);
}

// ---------------------------------------------------------------------------
// Decoding

// Names the path to the failing field, outermost first, and the reason:
// "failed to decode Protobuf message: DownloadResponse.resp: DownloadObject.hash: invalid string value: data is not UTF-8 encoded"
struct DecodeError {
  std::vector<std::pair<std::string, std::string>> stack;  // (message, field), innermost first
  std::string reason;
  std::string display() const;
};

using Err = std::unexpected<DecodeError>;
inline Err fail(std::string reason) { return Err(DecodeError{{}, std::move(reason)}); }

const char* wire_name(std::uint32_t w);

class Reader {
 public:
  Reader(std::string_view b, int depth) : b_(b), depth_(depth) {}
  bool done() const { return pos_ >= b_.size(); }
  int depth() const { return depth_; }

  struct Key {
    std::uint32_t field;
    std::uint32_t wire;
  };

  std::expected<std::uint64_t, DecodeError> varint();
  // A key above 2^32-1, a wire type of 6 or 7 and field number 0 are errors.
  std::expected<Key, DecodeError> key();
  std::expected<std::string_view, DecodeError> length_delimited();
  // Skips an unknown field of any wire type; groups draw on the budget.
  std::expected<void, DecodeError> skip(Key k);

 private:
  std::expected<void, DecodeError> advance(std::size_t n);
  std::string_view b_;
  std::size_t pos_ = 0;
  int depth_;
};

// Field readers; each checks the wire type first.
std::expected<void, DecodeError> expect_wire(Reader::Key k, Wire want);
// UTF-8 checked.
std::expected<std::string, DecodeError> read_string(Reader& r, Reader::Key k);
std::expected<std::string, DecodeError> read_bytes(Reader& r, Reader::Key k);
std::expected<std::uint64_t, DecodeError> read_varint(Reader& r, Reader::Key k);
// Varint fields as proto3 reads them: int32 keeps the low 32 bits, bool is
// any value but 0.
std::expected<std::int32_t, DecodeError> read_int32(Reader& r, Reader::Key k);
std::expected<std::int64_t, DecodeError> read_int64(Reader& r, Reader::Key k);
std::expected<bool, DecodeError> read_bool(Reader& r, Reader::Key k);
// Repeated uint32: packed, and also the unpacked form other encoders may use.
std::expected<void, DecodeError> read_uint32s(Reader& r, Reader::Key k, std::vector<std::uint32_t>& out);
// The body of a nested message with the reader's budget less one; a body met
// with no budget left is a recursion-limit error.
std::expected<std::string_view, DecodeError> read_nested(Reader& r, Reader::Key k);

// A nested message field for an on_field callback: decode(body, depth) runs
// on its body with the budget less one; its error is the field's.
template <class Decode>
std::expected<bool, DecodeError> read_message(Reader& r, Reader::Key k, Decode&& decode) {
  auto s = read_nested(r, k);
  if (!s) return std::unexpected(s.error());
  if (auto d = decode(*s, r.depth() - 1); !d) return std::unexpected(d.error());
  return true;
}

// In an on_field callback: names the field for the error path, and assigns
// a reader's value or returns its error.
#define PELLAM_WIRE_FIELD(name) field_name = name
#define PELLAM_WIRE_TRY_ASSIGN(dst, expr)        \
  do {                                           \
    auto v_ = (expr);                            \
    if (!v_) return ::pellam::wire::Err(v_.error()); \
    dst = std::move(*v_);                        \
  } while (0)

// Runs a message's field loop. on_field(reader, key, field_name) returns
// expected<bool>: true when it consumed the field, false to skip it.
// A failure gets (message, field) pushed onto its stack.
template <class OnField>
std::expected<void, DecodeError> decode_fields(std::string_view bytes, int depth, const char* msg,
                                               OnField&& on_field) {
  Reader r(bytes, depth);
  while (!r.done()) {
    auto k = r.key();
    if (!k) return Err(k.error());
    const char* field_name = nullptr;
    auto res = on_field(r, *k, field_name);
    if (!res) {
      auto err = res.error();
      err.stack.emplace_back(msg, field_name ? field_name : "");
      return Err(std::move(err));
    }
    if (!*res) {
      if (auto s = r.skip(*k); !s) return s;
    }
  }
  return {};
}

// Decodes a whole message of type M: fill(m, reader, key, field_name) is the
// on_field callback of decode_fields with the message being filled.
template <class M, class Fill>
std::expected<M, DecodeError> decode_message(std::string_view bytes, int depth, const char* msg, Fill&& fill) {
  M m;
  auto r = decode_fields(bytes, depth, msg,
                         [&](Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                           return fill(m, rd, k, field_name);
                         });
  if (!r) return std::unexpected(r.error());
  return m;
}

}  // namespace pellam::wire
