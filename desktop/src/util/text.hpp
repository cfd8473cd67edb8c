#pragma once
// UTF-8 helpers shared by the JSON writers, the message quoting and the path
// joining.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellam::util {

// Length of the well-formed UTF-8 sequence starting at text[i] (1 for ASCII),
// or 0 when it is malformed (bad lead or continuation byte, truncated,
// overlong, surrogate or above U+10FFFF). `i` must be inside `text`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Length of the malformed sequence at text[i] (where utf8_sequence_length
// is 0): the lead byte and the bytes after it that still fit a well-formed
// sequence, else 1. One U+FFFD stands for it, as in ICU, the Encoding
// Standard's decoder and the JSON value model, so a cut-off character is
// replaced once.
std::size_t malformed_utf8_length(std::string_view text, std::size_t i);

// Length of the longest well-formed UTF-8 prefix of `text`: text.size()
// when all of it is UTF-8, else the offset of the first malformed sequence.
std::size_t valid_utf8_prefix(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

// Decodes the code point at text[i] and moves `i` past it; a malformed byte
// yields U+FFFD and moves by one byte, so decoding never fails.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Appends the well-formed sequence at text[i] to `out`, or one U+FFFD for a
// malformed sequence, and moves `i` past what it read.
void append_valid_sequence(std::string& out, std::string_view text, std::size_t& i);

// `text` with every malformed sequence replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace pellam::util

namespace pellam::util {

// Appends code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Decodes UTF-16LE code units (`bytes` holds an even number of bytes); an
// unpaired surrogate makes the whole text fail (empty optional).
std::optional<std::string> decode_utf16le(std::string_view bytes);

// Standard base64 (RFC 4648, padded).
std::string base64_encode(std::string_view bytes);

}  // namespace pellam::util
