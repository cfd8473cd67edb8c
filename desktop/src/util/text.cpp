/*
 * Checks, repairs and walks UTF-8, and turns code points, UTF-16LE and raw bytes into text. The
 * UTF-8 half rests on one judgement, utf8_sequence_length: a positive length lets a caller step
 * over, decode or copy the sequence, while 0 sends it to its own way of handling bad bytes. The
 * index moves by at least one byte at each step, so the loops over a text end. decode_utf16le
 * joins surrogate pairs before it hands code points to append_utf8, which checks nothing itself.
 * No state is kept between calls.
 */
#include "util/text.hpp"

namespace pellam::util {

namespace {

// What a lead byte begins (Unicode's table of well-formed byte sequences):
// the sequence's length and the range of its second byte; later bytes are
// 0x80-0xBF. Length 0: the byte begins no sequence.
struct Lead {
  std::size_t len;
  unsigned char lo, hi;
};

// 0xED also lies in the range 0xE1-0xEF, so its narrower test must come first. 0x80-0xC1 and
// 0xF5-0xFF match no test and get length 0.
Lead lead_of(unsigned char b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3, 0x80, 0xBF};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4, 0x80, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// How many bytes from text[i] on fit the sequence `lead` begins, the lead
// byte included.
std::size_t fitting_bytes(std::string_view text, std::size_t i, Lead lead) {
  std::size_t k = 1;
  // The size test ends a sequence cut off by the end of the text: E2 82 at the end gives 2 of 3,
  // E2 41 gives 1.
  for (; k < lead.len && i + k < text.size(); ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if (b < (k == 1 ? lead.lo : 0x80) || b > (k == 1 ? lead.hi : 0xBF)) break;
  }
  return k;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  const Lead lead = lead_of(b0);
  if (lead.len == 0 || fitting_bytes(text, i, lead) != lead.len) return 0;
  return lead.len;
}

std::size_t malformed_utf8_length(std::string_view text, std::size_t i) {
  const Lead lead = lead_of(static_cast<unsigned char>(text[i]));
  return lead.len == 0 ? 1 : fitting_bytes(text, i, lead);
}

std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
  std::size_t len = utf8_sequence_length(text, i);
  auto b0 = static_cast<unsigned char>(text[i]);
  // The step is one byte, not the whole malformed run: a cut-off E2 82 yields U+FFFD twice here
  // but once in append_valid_sequence.
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  if (len == 1) {
    ++i;
    return b0;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
  // gives 0x2, then 0x82, then 0x20AC.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

void append_valid_sequence(std::string& out, std::string_view text, std::size_t& i) {
  std::size_t len = utf8_sequence_length(text, i);
  if (len == 0) {
    out += "\xEF\xBF\xBD";
    i += malformed_utf8_length(text, i);
  } else {
    out.append(text.substr(i, len));
    i += len;
  }
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  // A first guess only: one bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_valid_sequence(out, text, i);
  return out;
}

}  // namespace pellam::util

namespace pellam::util {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<std::string> decode_utf16le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      char32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Each surrogate carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      // Skips the low surrogate; the loop's own step skips the high one.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, u);
  }
  return out;
}

std::string base64_encode(std::string_view in) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each group of three bytes begun: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 because in.size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One byte left fills two characters, two bytes fill three, with zero bits padding the last; '='
  // completes the four.
  if (i + 1 == in.size()) {
    const std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace pellam::util
