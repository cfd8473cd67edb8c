/*
 * Turns the cloud messages into Protobuf wire bytes and back. To encode, a write template runs
 * over a SizeWriter to get the length, then over a BufWriter to fill a buffer of at least that
 * size, so both passes must emit the same sequence. To decode, decode_fields walks a Reader over
 * the borrowed bytes and hands each key to a per-message callback, which stores the field or
 * declines it so that it is skipped. Nested messages repeat that loop on a sub-view with a smaller
 * depth budget. Failures travel back as DecodeError values and gain a message and field name at
 * each level they leave.
 */
#include "client/messages.hpp"

#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "util/text.hpp"

namespace pellam::cloud {

namespace {

// ---------------------------------------------------------------------------
// Encoding. Every message is written by one template over a writer, so the
// same code gives the size (SizeWriter) and the bytes (BufWriter).

enum Wire : std::uint32_t { Varint = 0, I64 = 1, Len = 2, SGroup = 3, EGroup = 4, I32 = 5 };

// Each varint byte carries seven bits, so the count is one more than the number of 7-bit shifts
// needed to get below 0x80. 127 takes 1 byte, 128 and 300 take 2, and a value with bit 63 set
// takes 10. Zero still takes one byte, hence the start at 1.
constexpr std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Must offer the same operations as BufWriter and count exactly what that one writes. A change to
// one without the other makes the computed lengths wrong, and encode_string then overruns or
// underfills its buffer.
struct SizeWriter {
  std::size_t n = 0;
  void raw_varint(std::uint64_t v) { n += varint_len(v); }
  void raw_bytes(std::string_view s) { n += s.size(); }
  // The field is widened before the shift so its top bits are not lost. Field 1 with Len gives (1
  // << 3) | 2 = 0x0A, one byte; from field 16 on the key needs two.
  void key(std::uint32_t field, Wire w) { raw_varint((std::uint64_t{field} << 3) | w); }
};

// Does no bounds checking: p must point at room for the whole output, which callers ensure by
// running the size pass first.
struct BufWriter {
  char* p;
  void raw_varint(std::uint64_t v) {
    // Low seven bits go first, with 0x80 set while more follow. 300 becomes 0xAC (0x2C with the
    // high bit) and then 0x02.
    while (v >= 0x80) {
      *p++ = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
  }
  void raw_bytes(std::string_view s) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void key(std::uint32_t field, Wire w) { raw_varint((std::uint64_t{field} << 3) | w); }
};

template <class W>
void put_string(W& w, std::uint32_t f, std::string_view s) {
  // Writes the field even when s is empty, as a key and a zero length; leaving it out is up to the
  // caller. "ab" in field 1 becomes 0A 02 61 62.
  w.key(f, Len);
  w.raw_varint(s.size());
  w.raw_bytes(s);
}
// proto3 plain fields: left out at their default.
template <class W>
void plain_string(W& w, std::uint32_t f, std::string_view s) {
  // An empty string adds no bytes, and the reader ends up with the same value because its field
  // starts out empty.
  if (!s.empty()) put_string(w, f, s);
}
template <class W>
void plain_int32(W& w, std::uint32_t f, std::int32_t v) {
  // Zero is left out. A negative value is widened to 64 bits, so -1 costs ten varint bytes after
  // the key; int32_into takes the low 32 bits back.
  if (v != 0) {
    w.key(f, Varint);
    w.raw_varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));  // sign-extended
  }
}
template <class W>
void opt_int32(W& w, std::uint32_t f, const std::optional<std::int32_t>& v) {
  // Presence decides here, not the value: a set 0 is written (10 00 for field 2) so that it
  // decodes as set and not as absent.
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
  // A present but empty string still goes out, unlike in plain_string, which keeps it apart from
  // an unset one.
  if (s) put_string(w, f, *s);
}
template <class W>
void packed_uint32(W& w, std::uint32_t f, const std::vector<std::uint32_t>& v) {
  // The elements share one key and one length, and that length counts bytes, not elements, so it
  // has to be summed before anything is written. {1, 300} in field 10 becomes 52 03 01 AC 02. An
  // empty list writes nothing.
  if (v.empty()) return;
  std::size_t len = 0;
  for (auto x : v) len += varint_len(x);
  w.key(f, Len);
  w.raw_varint(len);
  for (auto x : v) w.raw_varint(x);
}
template <class W>
void repeated_string(W& w, std::uint32_t f, const std::vector<std::string>& v) {
  // Each element has its own key. Empty elements are written too, since dropping them would change
  // the list's size and the positions after them.
  for (const auto& s : v) put_string(w, f, s);
}
// A nested message: its size is computed first, then it is written.
template <class W, class Body>
void nested(W& w, std::uint32_t f, Body&& body) {
  // The length stands before the content, so body runs on a fresh SizeWriter first. It must
  // therefore accept either writer and produce the same output on each run.
  SizeWriter sz;
  body(sz);
  w.key(f, Len);
  w.raw_varint(sz.n);
  // When only measuring, the size just found is added and body is not run again. An empty body
  // still yields a key and a zero length, so the presence of the message is kept.
  if constexpr (!std::is_same_v<W, SizeWriter>) {
    body(w);
  } else {
    w.n += sz.n;
  }
}

template <class W>
void write(W& w, const PingRequest& m) { plain_string(w, 1, m.message); }
template <class W>
void write(W& w, const UploadUrlRequest& m) {
  plain_string(w, 1, m.key);
  plain_string(w, 2, m.sha256);
}
template <class W>
void write(W& w, const DownloadUrlRequest& m) { plain_string(w, 1, m.prefix); }
template <class W>
void write(W& w, const DeleteUrlRequest& m) { plain_string(w, 1, m.key); }
template <class W>
void write(W& w, const FilesExistRequest& m) {
  plain_string(w, 1, m.project_id);
  repeated_string(w, 2, m.filenames);
}
template <class W>
void write(W& w, const ProjectFilesRequest& m) {
  plain_string(w, 1, m.project_id);
  plain_int32(w, 2, m.state);
  repeated_string(w, 3, m.filenames);
}
template <class W>
void write(W& w, const DownloadRequest& m) { plain_string(w, 1, m.file_id); }
// Strings and bytes share the length-delimited form, so plain_string serves for raw content as
// well. An empty chunk encodes to zero bytes.
template <class W>
void write(W& w, const UploadChunk& m) { plain_string(w, 1, m.bytes); }

template <class W>
void write(W& w, const Teeth& t) {
  packed_uint32(w, 1, t.idxs);
  opt_string(w, 2, t.type);
  opt_string(w, 3, t.indication);
  opt_string(w, 4, t.material_category);
  opt_string(w, 5, t.material);
  opt_string(w, 6, t.shade);
  opt_string(w, 7, t.implant_based);
  opt_string(w, 8, t.abutment_material);
  opt_string(w, 9, t.abutment_color);
  opt_string(w, 10, t.additional_scans);
  opt_string(w, 11, t.additional_design_steps);
  opt_string(w, 12, t.clamp_tooth);
}
// The optional members go through opt_int32 and the others through plain_int32, so only the former
// can tell an explicit 0 from no value. Decoding relies on the same split through the two
// int32_into overloads.
template <class W>
void write(W& w, const model::SlmFramework& m) {
  plain_int32(w, 1, m.design_type);
  opt_int32(w, 2, m.transversal_connector);
  plain_int32(w, 3, m.material);
  plain_int32(w, 4, m.finish);
  opt_int32(w, 5, m.transversal_connector_lj);
}
template <class W>
void write(W& w, const model::Framework& m) {
  plain_int32(w, 1, m.material);
  plain_int32(w, 2, m.finish);
  plain_int32(w, 3, m.retention);
  plain_int32(w, 4, m.pin);
  plain_int32(w, 5, m.grain);
}
// Nothing to write: the choice of this variant is carried by the enclosing key and its zero
// length, 6A 00 in field 13.
template <class W>
void write(W&, const model::FreeMode&) {}
template <class W>
void write(W& w, const model::FullDenture& m) {
  plain_int32(w, 1, m.model_type);
  plain_int32(w, 2, m.model);
  plain_int32(w, 3, m.articulator);
  plain_int32(w, 4, m.impression);
  plain_int32(w, 5, m.copy_denture);
}
template <class W>
void write(W& w, const model::Impression& m) { plain_int32(w, 1, m.impression_type); }
template <class W>
void write(W& w, const model::Prosthetic& m) {
  plain_int32(w, 1, m.model_type);
  plain_int32(w, 2, m.model);
  opt_int32(w, 3, m.articulator);
  opt_int32(w, 4, m.bite_registration);
}
template <class W>
void write(W& w, const NewProject& m) {
  // The numbers must match the cases in decode_new_project. Number 7 is used on neither side, and
  // an incoming field 7 is skipped.
  plain_string(w, 1, m.id);
  plain_string(w, 2, m.patient_first_name);
  plain_string(w, 3, m.patient_last_name);
  plain_string(w, 4, m.case_number);
  plain_string(w, 5, m.case_name);
  plain_int32(w, 6, m.case_type);
  plain_string(w, 8, m.notes);
  // One field per entry, in list order. An entry with nothing set still goes out as 4A 00, so the
  // count survives the round trip.
  for (const auto& t : m.teeth) nested(w, 9, [&](auto& sub) { write(sub, t); });
  packed_uint32(w, 10, m.bridges);
  // An unset project_type writes no field. Because the number comes from the alternative's
  // position, reordering the variant's types would send payloads under other numbers while the
  // decoder's cases stay put.
  if (m.project_type) {
    // The variant index is the cloud's numbering: fields 11 to 16.
    const auto field = static_cast<std::uint32_t>(11 + m.project_type->index());
    std::visit([&](const auto& payload) { nested(w, field, [&](auto& sub) { write(sub, payload); }); },
               *m.project_type);
  }
  // Written whenever it is set, 0 included. A negative value takes ten bytes, as its 64-bit
  // pattern is encoded unchanged.
  opt_int64(w, 17, m.created_at);
  plain_string(w, 18, m.scanner_data_source);
}

template <class T>
std::size_t len_of(const T& m) {
  SizeWriter w;
  write(w, m);
  return w.n;
}
template <class T>
std::expected<std::size_t, EncodeError> encode_into(const T& m, std::span<char> buf) {
  // The size is known before the first byte is written, so a buffer that is too small is reported
  // and left untouched. A larger buffer is fine; the result says how much of it was used.
  const std::size_t n = len_of(m);
  if (n > buf.size()) return std::unexpected(EncodeError{n, buf.size()});
  BufWriter w{buf.data()};
  write(w, m);
  return n;
}
template <class T>
std::string encode_string(const T& m) {
  // The string gets its final size up front and BufWriter fills it in place, so the length
  // returned by len_of must be exact. A message with only defaults gives an empty string.
  std::string out(len_of(m), '\0');
  BufWriter w{out.data()};
  write(w, m);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding

constexpr int kRecursionLimit = 100;

// Gives the wire type names used in error texts. Reader::key refuses values above 5, so keys that
// came from it get a real name.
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

using Err = std::unexpected<DecodeError>;
// The stack starts empty; decode_fields adds the location while the error passes outward.
Err fail(std::string reason) { return Err(DecodeError{{}, std::move(reason)}); }

// A cursor over bytes it does not own, so the buffer must outlive the reader and the views it
// returns. pos_ never passes the end of b_, which is why the subtractions b_.size() - pos_ below
// cannot wrap. depth_ is how many more levels of nesting may be entered.
class Reader {
 public:
  Reader(std::string_view b, int depth) : b_(b), depth_(depth) {}
  bool done() const { return pos_ >= b_.size(); }
  int depth() const { return depth_; }

  std::expected<std::uint64_t, DecodeError> varint() {
    // Puts the 7-bit groups together from the lowest up: AC 02 gives 0x2C + (2 << 7) = 300. Padded
    // forms such as 80 00 for zero are accepted, so the input's length can differ from what
    // varint_len would give for the value.
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= b_.size()) return fail("buffer underflow");
      const auto byte = static_cast<unsigned char>(b_[pos_++]);
      // Nine bytes supply 63 bits, leaving room for a single bit in the tenth. Anything above 1
      // would overflow 64 bits or ask for an eleventh byte.
      if (i == 9 && byte > 1) return fail("invalid varint");
      v |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) return v;
    }
    return fail("invalid varint");
  }

  struct Key {
    std::uint32_t field;
    std::uint32_t wire;
  };
  std::expected<Key, DecodeError> key() {
    auto k = varint();
    if (!k) return Err(k.error());
    // A key must fit 32 bits, which limits field numbers to 29 bits and makes the narrowing casts
    // below lossless. 0x0A splits into field 1 and wire type 2.
    if (*k > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", *k));
    const auto w = static_cast<std::uint32_t>(*k & 7);
    if (w > 5) return fail(fmt::format("invalid wire type value: {}", w));
    const auto f = static_cast<std::uint32_t>(*k >> 3);
    if (f == 0) return fail("invalid tag value: 0");
    return Key{f, w};
  }

  std::expected<std::string_view, DecodeError> length_delimited() {
    auto n = varint();
    if (!n) return Err(n.error());
    // The full 64-bit length is compared with what is left before it is narrowed or added to pos_,
    // so a huge length is refused instead of wrapping. The result is a view into the input, not a
    // copy.
    if (*n > b_.size() - pos_) return fail("buffer underflow");
    auto s = b_.substr(pos_, static_cast<std::size_t>(*n));
    pos_ += static_cast<std::size_t>(*n);
    return s;
  }

  // Moves past the value of a field whose key has already been read. The value is still parsed, so
  // a truncated unknown field fails the message just as a known one would.
  std::expected<void, DecodeError> skip(Key k) {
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
      // A group has no length, so its fields are skipped one by one until the end tag with the
      // same number. Field 3 opens with 1B and closes with 1C. Each open group takes one level
      // from depth_, which bounds the recursion on nested start tags.
      case SGroup: {
        if (depth_ <= 0) return fail("recursion limit reached");
        --depth_;
        for (;;) {
          if (done()) return fail("unexpected end group tag");
          auto inner = key();
          if (!inner) return Err(inner.error());
          // Tested before the recursive skip, because skip itself treats an end tag as an error.
          if (inner->wire == EGroup) {
            if (inner->field != k.field) return fail("unexpected end group tag");
            break;
          }
          if (auto s = skip(*inner); !s) return s;
        }
        // The level is given back once the group is closed, so groups side by side do not use up
        // the budget. The error returns above leave it lowered, as decoding stops there.
        ++depth_;
        return {};
      }
      // An end tag is only valid inside the group loop above; met anywhere else it has no start.
      case EGroup:
      default:
        return fail("unexpected end group tag");
    }
  }

 private:
  std::expected<void, DecodeError> advance(std::size_t n) {
    // Checked before moving, so a fixed-width value cut short fails and pos_ stays in range.
    if (n > b_.size() - pos_) return fail("buffer underflow");
    pos_ += n;
    return {};
  }
  std::string_view b_;
  std::size_t pos_ = 0;
  int depth_;
};

// Field readers; each checks the wire type first.
std::expected<void, DecodeError> expect_wire(Reader::Key k, Wire want) {
  // A known field with the wrong wire type fails the whole message; it is not skipped the way an
  // unknown field is.
  if (k.wire != want)
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_name(k.wire), wire_name(want)));
  return {};
}
std::expected<std::string, DecodeError> read_string(Reader& r, Reader::Key k) {
  if (auto e = expect_wire(k, Len); !e) return Err(e.error());
  auto s = r.length_delimited();
  if (!s) return Err(s.error());
  // Protobuf string fields must hold UTF-8. The check runs on the view, before the copy is made.
  if (!util::is_valid_utf8(*s)) return fail("invalid string value: data is not UTF-8 encoded");
  return std::string(*s);
}
// Same as read_string but for bytes fields, where any content is valid and a UTF-8 check would
// reject binary data.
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
// Repeated uint32: packed, and also the unpacked form other encoders may use.
std::expected<void, DecodeError> read_uint32s(Reader& r, Reader::Key k, std::vector<std::uint32_t>& out) {
  // An unpacked element arrives as a plain varint under its own key. Values are appended, so
  // packed and unpacked runs of one field add up in wire order.
  if (k.wire == Varint) {
    auto v = r.varint();
    if (!v) return Err(v.error());
    // Only the low 32 bits are kept; a wider value is cut down, not refused.
    out.push_back(static_cast<std::uint32_t>(*v));
    return {};
  }
  if (auto e = expect_wire(k, Len); !e) return Err(e.error());
  auto s = r.length_delimited();
  if (!s) return Err(s.error());
  // A separate reader confines the elements to the packed bytes: a varint that runs past their end
  // is an underflow and cannot borrow from the next field.
  Reader inner(*s, r.depth());
  while (!inner.done()) {
    auto v = inner.varint();
    if (!v) return Err(v.error());
    out.push_back(static_cast<std::uint32_t>(*v));
  }
  return {};
}

// Runs a message's field loop. on_field(reader, key) returns
// expected<bool>: true when it consumed the field, false to skip it.
// A failure gets (message, field) pushed onto its stack.
template <class OnField>
std::expected<void, DecodeError> decode_fields(std::string_view bytes, int depth, const char* msg,
                                               OnField&& on_field) {
  // Empty input runs no iteration, so the message keeps its defaults. Input must end exactly
  // between two fields to succeed.
  Reader r(bytes, depth);
  while (!r.done()) {
    auto k = r.key();
    if (!k) return Err(k.error());
    // Reset for each field, so an error is never labelled with the name of an earlier one.
    const char* field_name = nullptr;
    auto res = on_field(r, *k, field_name);
    // The innermost message pushes first and its parents follow, so the stack runs from inside
    // out. Failures of the key or of skipping an unknown field get no entry at this level, as
    // there is no field name to give.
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

// Has to come before the read in a case, because decode_fields uses the name only when that read
// fails. It expects a field_name variable in scope.
#define FIELD(name) field_name = name
// On failure it returns from the function or lambda it stands in, leaving dst as it was, so that
// function must return a std::expected with a DecodeError. The do/while makes it a single
// statement.
#define TRY_ASSIGN(dst, expr)          \
  do {                                 \
    auto v_ = (expr);                  \
    if (!v_) return Err(v_.error());   \
    dst = std::move(*v_);              \
  } while (0)

// Takes a depth because it serves both as a top-level message and as an entry of DownloadResponse.
// If a field occurs twice, the later value replaces the earlier.
std::expected<DownloadObject, DecodeError> decode_download_object(std::string_view b, int depth) {
  DownloadObject m;
  auto r = decode_fields(b, depth, "DownloadObject",
                         [&](Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                           switch (k.field) {
                             case 1: FIELD("url"); TRY_ASSIGN(m.url, read_string(rd, k)); return true;
                             case 2: FIELD("hash"); TRY_ASSIGN(m.hash, read_string(rd, k)); return true;
                           }
                           return false;
                         });
  if (!r) return Err(r.error());
  return m;
}

template <class Payload, class Fill>
std::expected<Payload, DecodeError> decode_payload(std::string_view b, int depth, const char* name, Fill&& fill) {
  // Starts from a default Payload and lets fill handle one key at a time, with the same true,
  // false or error result as on_field.
  Payload m;
  auto r = decode_fields(b, depth, name,
                         [&](Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                           return fill(m, rd, k, field_name);
                         });
  if (!r) return Err(r.error());
  return m;
}

std::expected<bool, DecodeError> int32_into(std::int32_t& dst, Reader& rd, Reader::Key k) {
  auto v = read_varint(rd, k);
  if (!v) return Err(v.error());
  // Keeps the low 32 bits and reinterprets them as signed: the ten-byte form of -1 ends in
  // 0xFFFFFFFF and comes back as -1.
  dst = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
  return true;
}
std::expected<bool, DecodeError> int32_into(std::optional<std::int32_t>& dst, Reader& rd, Reader::Key k) {
  // Reads into a local first, so dst becomes set only on success. A 0 on the wire gives a set 0,
  // the counterpart of opt_int32.
  std::int32_t x = 0;
  auto r = int32_into(x, rd, k);
  if (r) dst = x;
  return r;
}

std::expected<Teeth, DecodeError> decode_teeth(std::string_view b, int depth) {
  return decode_payload<Teeth>(
      b, depth, "Teeth",
      [](Teeth& m, Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
        // The string fields differ only in their target, so the switch picks name and slot and one
        // read below does the work. idxs returns from its own case, and an unknown number leaves
        // before slot is used.
        std::optional<std::string>* slot = nullptr;
        switch (k.field) {
          case 1: {
            FIELD("idxs");
            if (auto e = read_uint32s(rd, k, m.idxs); !e) return Err(e.error());
            return true;
          }
          case 2: FIELD("type"); slot = &m.type; break;
          case 3: FIELD("indication"); slot = &m.indication; break;
          case 4: FIELD("material_category"); slot = &m.material_category; break;
          case 5: FIELD("material"); slot = &m.material; break;
          case 6: FIELD("shade"); slot = &m.shade; break;
          case 7: FIELD("implant_based"); slot = &m.implant_based; break;
          case 8: FIELD("abutment_material"); slot = &m.abutment_material; break;
          case 9: FIELD("abutment_color"); slot = &m.abutment_color; break;
          case 10: FIELD("additional_scans"); slot = &m.additional_scans; break;
          case 11: FIELD("additional_design_steps"); slot = &m.additional_design_steps; break;
          case 12: FIELD("clamp_tooth"); slot = &m.clamp_tooth; break;
          default: return false;
        }
        // Assigning the string engages the optional even when it is empty, so a present empty
        // value is kept apart from a missing one.
        TRY_ASSIGN(*slot, read_string(rd, k));
        return true;
      });
}

// Reads a payload record of int32 fields; fields[i] is field number i+1.
template <class Payload, class... Members>
std::expected<Payload, DecodeError> decode_ints(std::string_view b, int depth, const char* name,
                                                std::initializer_list<const char*> names, Members... members) {
  return decode_payload<Payload>(
      b, depth, name,
      [&](Payload& m, Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
        // Stays false when no member matches, which makes decode_fields skip the field.
        std::expected<bool, DecodeError> out = false;
        // The fold compares k.field with 1, 2, 3 and so on, and stops at the first match. For
        // field 3 two comparisons fail, then the third member is read under names[2]. The trailing
        // true ends the fold even if the read failed, since that error is held in out. names and
        // members must therefore be in the same order, without gaps in the field numbers.
        std::uint32_t i = 1;
        (void)((k.field == i++ ? (field_name = names.begin()[k.field - 1], out = int32_into(m.*members, rd, k), true)
                               : false) ||
               ...);
        return out;
      });
}

std::expected<NewProject, DecodeError> decode_new_project(std::string_view b, int depth) {
  NewProject m;
  auto r = decode_fields(
      b, depth, "NewProject",
      [&](Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
        // Common entry to a nested message: checks the wire type, takes its bytes and passes them
        // on with one level less. The depth check comes before fn, so the inner decoder never
        // starts with a negative budget.
        auto sub = [&](auto&& fn) -> std::expected<bool, DecodeError> {
          if (auto e = expect_wire(k, Len); !e) return Err(e.error());
          auto s = rd.length_delimited();
          if (!s) return Err(s.error());
          if (rd.depth() <= 0) return fail("recursion limit reached");
          return fn(*s, rd.depth() - 1);
        };
        // The type of the decoded payload selects the alternative. Each of fields 11 to 16 assigns
        // the same member, so the last one on the wire decides what project_type holds, and a
        // failed decode leaves it unchanged.
        auto variant = [&](auto decoded) -> std::expected<bool, DecodeError> {
          if (!decoded) return Err(decoded.error());
          m.project_type = std::move(*decoded);
          return true;
        };
        switch (k.field) {
          case 1: FIELD("id"); TRY_ASSIGN(m.id, read_string(rd, k)); return true;
          case 2: FIELD("patient_first_name"); TRY_ASSIGN(m.patient_first_name, read_string(rd, k)); return true;
          case 3: FIELD("patient_last_name"); TRY_ASSIGN(m.patient_last_name, read_string(rd, k)); return true;
          case 4: FIELD("case_number"); TRY_ASSIGN(m.case_number, read_string(rd, k)); return true;
          case 5: FIELD("case_name"); TRY_ASSIGN(m.case_name, read_string(rd, k)); return true;
          case 6: FIELD("case_type"); return int32_into(m.case_type, rd, k);
          case 8: FIELD("notes"); TRY_ASSIGN(m.notes, read_string(rd, k)); return true;
          // Each occurrence adds one entry, so the list follows wire order.
          case 9:
            FIELD("teeth");
            return sub([&](std::string_view s, int d) -> std::expected<bool, DecodeError> {
              auto t = decode_teeth(s, d);
              if (!t) return Err(t.error());
              m.teeth.push_back(std::move(*t));
              return true;
            });
          case 10: {
            FIELD("bridges");
            if (auto e = read_uint32s(rd, k, m.bridges); !e) return Err(e.error());
            return true;
          }
          // The name list and the member pointers run in parallel by field number; a new member
          // goes at the same place in both, and in the matching write overload.
          case 11:
            FIELD("project_type");
            return sub([&](std::string_view s, int d) {
              return variant(decode_ints<model::SlmFramework>(
                  s, d, "SlmFramework",
                  {"design_type", "transversal_connector", "material", "finish", "transversal_connector_lj"},
                  &model::SlmFramework::design_type, &model::SlmFramework::transversal_connector,
                  &model::SlmFramework::material, &model::SlmFramework::finish,
                  &model::SlmFramework::transversal_connector_lj));
            });
          case 12:
            FIELD("project_type");
            return sub([&](std::string_view s, int d) {
              return variant(decode_ints<model::Framework>(
                  s, d, "Framework", {"material", "finish", "retention", "pin", "grain"},
                  &model::Framework::material, &model::Framework::finish, &model::Framework::retention,
                  &model::Framework::pin, &model::Framework::grain));
            });
          // No field is known here, so the content is skipped but still has to be well formed. An
          // empty payload is enough to select FreeMode.
          case 13:
            FIELD("project_type");
            return sub([&](std::string_view s, int d) {
              return variant(decode_payload<model::FreeMode>(
                  s, d, "FreeMode",
                  [](model::FreeMode&, Reader&, Reader::Key, const char*&) -> std::expected<bool, DecodeError> {
                    return false;
                  }));
            });
          case 14:
            FIELD("project_type");
            return sub([&](std::string_view s, int d) {
              return variant(decode_ints<model::FullDenture>(
                  s, d, "FullDenture", {"model_type", "model", "articulator", "impression", "copy_denture"},
                  &model::FullDenture::model_type, &model::FullDenture::model, &model::FullDenture::articulator,
                  &model::FullDenture::impression, &model::FullDenture::copy_denture));
            });
          case 15:
            FIELD("project_type");
            return sub([&](std::string_view s, int d) {
              return variant(decode_ints<model::Impression>(s, d, "Impression", {"impression_type"},
                                                            &model::Impression::impression_type));
            });
          case 16:
            FIELD("project_type");
            return sub([&](std::string_view s, int d) {
              return variant(decode_ints<model::Prosthetic>(
                  s, d, "Prosthetic", {"model_type", "model", "articulator", "bite_registration"},
                  &model::Prosthetic::model_type, &model::Prosthetic::model, &model::Prosthetic::articulator,
                  &model::Prosthetic::bite_registration));
            });
          case 17: {
            FIELD("created_at");
            auto v = read_varint(rd, k);
            if (!v) return Err(v.error());
            // Takes the 64-bit pattern back as signed, so negative values survive the round trip.
            m.created_at = static_cast<std::int64_t>(*v);
            return true;
          }
          case 18: FIELD("scanner_data_source"); TRY_ASSIGN(m.scanner_data_source, read_string(rd, k)); return true;
        }
        // Field 7 and numbers outside the cases are skipped and not stored, so they are gone if
        // the message is encoded again.
        return false;
      });
  if (!r) return Err(r.error());
  return m;
}

}  // namespace

std::string EncodeError::display() const {
  return fmt::format("failed to encode Protobuf message; insufficient buffer capacity (required: {}, remaining: {})",
                     required, remaining);
}

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  // Walks the stack backwards to print the outermost message first. A bad type string within teeth
  // reads "NewProject.teeth: Teeth.type: " followed by the reason.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) out += fmt::format("{}.{}: ", it->first, it->second);
  out += reason;
  return out;
}

// Defines the non-template functions callers link against, on top of the templates in the unnamed
// namespace. A type listed below needs a write overload that can be found for it.
#define PELLAM_CLOUD_ENCODE_IMPL(T)                                                                      \
  std::size_t encoded_len(const T& m) { return len_of(m); }                                             \
  std::expected<std::size_t, EncodeError> encode_to(const T& m, std::span<char> buf) { return encode_into(m, buf); } \
  std::string encode(const T& m) { return encode_string(m); }

PELLAM_CLOUD_ENCODE_IMPL(PingRequest)
PELLAM_CLOUD_ENCODE_IMPL(UploadUrlRequest)
PELLAM_CLOUD_ENCODE_IMPL(DownloadUrlRequest)
PELLAM_CLOUD_ENCODE_IMPL(DeleteUrlRequest)
PELLAM_CLOUD_ENCODE_IMPL(FilesExistRequest)
PELLAM_CLOUD_ENCODE_IMPL(ProjectFilesRequest)
PELLAM_CLOUD_ENCODE_IMPL(DownloadRequest)
PELLAM_CLOUD_ENCODE_IMPL(UploadChunk)
PELLAM_CLOUD_ENCODE_IMPL(NewProject)

template <>
std::expected<PingResponse, DecodeError> decode<PingResponse>(std::string_view b) {
  PingResponse m;
  auto r = decode_fields(b, kRecursionLimit, "PingResponse",
                         [&](Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                           switch (k.field) {
                             case 1: FIELD("message"); TRY_ASSIGN(m.message, read_string(rd, k)); return true;
                             case 2: FIELD("timestamp"); TRY_ASSIGN(m.timestamp, read_varint(rd, k)); return true;
                             case 3: FIELD("status"); {
                               auto v = read_varint(rd, k);
                               if (!v) return Err(v.error());
                               // Any non-zero varint counts as true, not just 1.
                               m.status = *v != 0;
                               return true;
                             }
                           }
                           return false;
                         });
  if (!r) return Err(r.error());
  return m;
}

template <class T, class Member>
std::expected<T, DecodeError> one_field(std::string_view b, const char* msg, const char* field, Member member,
                                        bool text) {
  // Covers messages with a single field numbered 1. The text flag chooses between the UTF-8 check
  // and raw bytes; other field numbers are skipped.
  T m;
  auto r = decode_fields(b, kRecursionLimit, msg,
                         [&](Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                           if (k.field != 1) return false;
                           field_name = field;
                           TRY_ASSIGN(m.*member, text ? read_string(rd, k) : read_bytes(rd, k));
                           return true;
                         });
  if (!r) return Err(r.error());
  return m;
}

template <>
std::expected<PresignedUrl, DecodeError> decode<PresignedUrl>(std::string_view b) {
  return one_field<PresignedUrl>(b, "PresignedUrl", "url", &PresignedUrl::url, true);
}
template <>
std::expected<Uuid, DecodeError> decode<Uuid>(std::string_view b) {
  return one_field<Uuid>(b, "Uuid", "value", &Uuid::value, true);
}
template <>
std::expected<Blob, DecodeError> decode<Blob>(std::string_view b) {
  // Passes false because the content is arbitrary binary data, which read_string would refuse.
  return one_field<Blob>(b, "Blob", "bytes", &Blob::bytes, false);
}
template <>
std::expected<Empty, DecodeError> decode<Empty>(std::string_view b) {
  // The fields are still walked, so unknown ones are tolerated while malformed bytes fail.
  auto r = decode_fields(b, kRecursionLimit, "Empty",
                         [](Reader&, Reader::Key, const char*&) -> std::expected<bool, DecodeError> { return false; });
  if (!r) return Err(r.error());
  return Empty{};
}
template <>
std::expected<DownloadObject, DecodeError> decode<DownloadObject>(std::string_view b) {
  return decode_download_object(b, kRecursionLimit);
}
template <>
std::expected<DownloadResponse, DecodeError> decode<DownloadResponse>(std::string_view b) {
  DownloadResponse m;
  auto r = decode_fields(b, kRecursionLimit, "DownloadResponse",
                         [&](Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                           if (k.field != 1) return false;
                           FIELD("resp");
                           if (auto e = expect_wire(k, Len); !e) return Err(e.error());
                           auto s = rd.length_delimited();
                           if (!s) return Err(s.error());
                           // Entries are decoded one level down, and their errors gain
                           // "DownloadResponse.resp" on the way out.
                           auto o = decode_download_object(*s, rd.depth() - 1);
                           if (!o) return Err(o.error());
                           m.resp.push_back(std::move(*o));
                           return true;
                         });
  if (!r) return Err(r.error());
  return m;
}
template <>
std::expected<FileExistenceResponse, DecodeError> decode<FileExistenceResponse>(std::string_view b) {
  FileExistenceResponse m;
  auto r = decode_fields(b, kRecursionLimit, "FileExistenceResponse",
                         [&](Reader& rd, Reader::Key k, const char*& field_name) -> std::expected<bool, DecodeError> {
                           if (k.field != 1) return false;
                           FIELD("existing_filenames");
                           auto s = read_string(rd, k);
                           if (!s) return Err(s.error());
                           // Names are appended as they come, with empty and repeated ones kept.
                           m.existing_filenames.push_back(std::move(*s));
                           return true;
                         });
  if (!r) return Err(r.error());
  return m;
}
template <>
std::expected<NewProject, DecodeError> decode<NewProject>(std::string_view b) {
  return decode_new_project(b, kRecursionLimit);
}

}  // namespace pellam::cloud
