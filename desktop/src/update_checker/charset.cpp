/*
 * Turns the bytes of a text body into UTF-8, whatever encoding its charset label names. charset_of
 * takes the label out of a header value, and decode_body resolves it through a fixed table, lets a
 * byte-order mark overrule it, and picks a decoder. Two encodings are mapped byte by byte and one
 * yields a lone U+FFFD; the others go through an ICU converter opened for that one call. On the
 * ICU road some encodings are walked piece by piece: runs that ICU decodes as the standard does
 * are handed to it, and the rest is written directly between them. That text is gathered as UTF-16
 * and converted to UTF-8 at the end. Malformed input is no error to the caller: it comes out as
 * U+FFFD.
 */
#include "update_checker/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "util/text.hpp"

namespace pellam::update_checker {
namespace {

// Both fields view string literals, so an encoding name can be handed out without a copy. The
// functions below compare that name exactly, case included: "Big5" matches, "big5" would not.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The WHATWG Encoding Standard's label table (labels in lower case).
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The ICU converter for each encoding, where ICU's name differs.
std::string_view icu_name(std::string_view encoding) {
  // The two differ in text direction, not in their byte mapping, so one converter serves both.
  if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
  if (encoding == "GBK") return "gb18030";  // WHATWG decodes GBK with the gb18030 decoder
  if (encoding == "Big5") return "Big5-HKSCS";
  if (encoding == "Shift_JIS") return "windows-31j";
  if (encoding == "EUC-KR") return "windows-949";
  // The rest go to ICU under their own name; one that ICU cannot open ends in icu_decode's
  // fallback.
  return encoding;
}

// ISO-8859-16's upper half (ICU carries no table for it).
constexpr std::array<char16_t, 96> kIso885916High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Appends one code point, built first as UTF-16 because ICU's conversion starts from there. The
// code point must be a Unicode scalar value, not a surrogate.
void append_utf8(std::string& out, char32_t cp) {
  char16_t u[2];
  int32_t n = 0;
  if (cp < 0x10000) {
    u[n++] = static_cast<char16_t>(cp);
  } else {
    // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same addition. U+1F600
    // gives 0xD7C0 + 0x7D = 0xD83D here and 0xDC00 | 0x200 = 0xDE00 below.
    u[n++] = static_cast<char16_t>(0xD7C0 + (cp >> 10));
    u[n++] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
  }
  // One code point takes at most four bytes of UTF-8, so the buffer has room to spare.
  char buf[8];
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  u_strToUTF8(buf, sizeof buf, &len, reinterpret_cast<const UChar*>(u), n, &st);
  out.append(buf, static_cast<std::size_t>(len));
}

// ICU's own substitute is U+001A for some legacy converters; the standard
// wants U+FFFD for every malformed or unmapped sequence.
void substitute_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                     UConverterCallbackReason reason, UErrorCode* err) {
  // The higher reasons (reset, close, clone) report events in the converter's life, not bad input,
  // and must write nothing.
  if (reason > UCNV_IRREGULAR) return;
  // The error is cleared before the write: ICU's writer does nothing while a failure is set, and a
  // failure left standing would stop the conversion at the first bad sequence.
  static const UChar kSub = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kSub, 1, 0, err);
}

// Converts in two passes, the first only to measure. An unpaired surrogate becomes U+FFFD instead
// of failing the whole text.
std::string utf16_to_utf8(const std::u16string& u) {
  std::string out;
  if (u.empty()) return out;
  int32_t len = 0;
  UErrorCode st = U_ZERO_ERROR;
  // With no buffer, ICU stores the needed length in len and reports an overflow, which is expected
  // here.
  u_strToUTF8WithSub(nullptr, 0, &len, reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()),
                     0xFFFD, nullptr, &st);
  out.resize(static_cast<std::size_t>(len));
  // The overflow from measuring must be cleared, or the second call would return at once and leave
  // the string full of zero bytes.
  st = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len, &len, reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()),
                     0xFFFD, nullptr, &st);
  return out;
}

// Where ICU's tables differ from the Encoding Standard's, the bytes in
// question never reach ICU: the input is cut into the sequences the
// standard's decoder reads, and a sequence that the standard maps otherwise,
// or refuses by its byte ranges alone, is written directly.
struct Piece {
  // Bytes consumed, from 1 to 4 and never past the end of the input; icu_decode relies on both to
  // advance and to index.
  std::size_t len;
  std::optional<char16_t> fixed;  // none: ICU decodes it
};

// The replacement character serves as an ordinary fixed value, so a refused sequence and a
// remapped one take the same path in icu_decode.
constexpr char16_t kRefused = 0xFFFD;

// Past the end this gives 0x100, which no byte can equal. It falls outside each trail range below,
// so the piece functions can look ahead without checking the length first.
unsigned byte_at(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100; }
// Both bounds are inclusive.
bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// A byte after a lead that does not fit it: taken with the lead unless it is
// ASCII (or the input ended), which is read again on its own.
Piece refused_pair(unsigned next) { return {next < 0x80 || next == 0x100 ? 1u : 2u, kRefused}; }

// One step of the Shift_JIS walk; i must stand at the start of a sequence.
Piece shift_jis_piece(std::string_view s, std::size_t i) {
  const unsigned b = byte_at(s, i);
  // These bytes stand for the code point of the same number and are written directly.
  if (b == 0x1A || b == 0x1C || b == 0x7F || b == 0x80) return {1, static_cast<char16_t>(b)};
  // ASCII and the half-width katakana are single bytes that need no correction.
  if (b < 0x80 || in(b, 0xA1, 0xDF)) return {1, std::nullopt};
  // What passes this line is a lead byte: 0x81-0x9F or 0xE0-0xFC.
  if (b == 0xA0 || b >= 0xFD) return {1, kRefused};
  const unsigned t = byte_at(s, i + 1);
  // The trail range skips 0x7F. After lead 0x81, a 0x20 is left to be read as a space, while 0xFF
  // is swallowed with the lead into one U+FFFD.
  if (in(t, 0x40, 0x7E) || in(t, 0x80, 0xFC)) return {2, std::nullopt};
  return refused_pair(t);
}

Piece euc_jp_piece(std::string_view s, std::size_t i) {
  const unsigned b = byte_at(s, i);
  if (b < 0x80) return {1, std::nullopt};
  const unsigned t = byte_at(s, i + 1);
  // 0x8E introduces a half-width katakana, with a single trail byte of a narrower range.
  if (b == 0x8E) return in(t, 0xA1, 0xDF) ? Piece{2, std::nullopt} : refused_pair(t);
  // 0x8F introduces a three-byte sequence.
  if (b == 0x8F && in(t, 0xA1, 0xFE)) {
    const unsigned u = byte_at(s, i + 2);
    if (in(u, 0xA1, 0xFE)) return {3, std::nullopt};
    // As in refused_pair, one byte further on: 8F A1 41 refuses two bytes and leaves the 0x41 to
    // be read as "A".
    return {u < 0x80 || u == 0x100 ? 2u : 3u, kRefused};
  }
  // A 0x8F that gets here has a second byte out of range, so it ends in refused_pair.
  if (b == 0x8F || in(b, 0xA1, 0xFE)) return in(t, 0xA1, 0xFE) ? Piece{2, std::nullopt} : refused_pair(t);
  return {1, kRefused};  // 0x80-0x8D, 0x90-0xA0, 0xFF: not C1 controls
}

Piece euc_kr_piece(std::string_view s, std::size_t i) {
  const unsigned b = byte_at(s, i);
  if (b < 0x80) return {1, std::nullopt};
  if (!in(b, 0x81, 0xFE)) return {1, kRefused};  // 0x80, 0xFF
  const unsigned t = byte_at(s, i + 1);
  // The range is wider than the set of assigned pairs. A pair with an ASCII trail that turns out
  // to be unassigned is sorted out in icu_decode.
  return in(t, 0x41, 0xFE) ? Piece{2, std::nullopt} : refused_pair(t);
}

// Serves GBK as well. The second byte decides the form: a digit 0x30-0x39 starts a four-byte
// sequence, other valid trails end a two-byte one.
Piece gb18030_piece(std::string_view s, std::size_t i) {
  const unsigned b = byte_at(s, i);
  if (b < 0x80) return {1, std::nullopt};
  // A lone 0x80 is the euro sign.
  if (b == 0x80) return {1, 0x20AC};
  if (b == 0xFF) return {1, kRefused};
  const unsigned t = byte_at(s, i + 1);
  if (in(t, 0x30, 0x39)) {
    // A four-byte sequence: cut off by the end, all of it is refused; broken
    // by a byte that does not fit, only the lead is.
    const unsigned u = byte_at(s, i + 2);
    if (u == 0x100) return {2, kRefused};
    // 81 30 41 refuses only the 0x81; "0" and "A" are then read as themselves.
    if (!in(u, 0x81, 0xFE)) return {1, kRefused};
    const unsigned v = byte_at(s, i + 3);
    if (v == 0x100) return {3, kRefused};
    // 81 30 81 41 refuses the first byte, reads "0", and then tries 81 41 as a pair of its own.
    return in(v, 0x30, 0x39) ? Piece{4, std::nullopt} : Piece{1, kRefused};
  }
  if (in(t, 0x40, 0x7E) || in(t, 0x80, 0xFE)) return {2, std::nullopt};
  return refused_pair(t);
}

// Single-byte encodings: the bytes whose code point differs.
struct ByteFix {
  unsigned char byte;
  char16_t cp;
};
// Control bytes that keep their own number, as in shift_jis_piece.
constexpr ByteFix kIbm866Fixes[] = {{0x1A, 0x1A}, {0x1C, 0x1C}, {0x7F, 0x7F}};
// The small and capital short U of Belarusian.
constexpr ByteFix kKoi8UFixes[] = {{0xAE, 0x045E}, {0xBE, 0x040E}};
// Bytes to which the standard assigns no character.
constexpr ByteFix kWindows874Fixes[] = {{0xDB, kRefused}, {0xDC, kRefused}, {0xDD, kRefused}, {0xDE, kRefused},
                                        {0xFC, kRefused}, {0xFD, kRefused}, {0xFE, kRefused}, {0xFF, kRefused}};
constexpr ByteFix kWindows1253Fixes[] = {{0xAA, kRefused}};
constexpr ByteFix kWindows1255Fixes[] = {{0xCA, 0x05BA}};

// Looks up by the label table's name, not ICU's. An empty span means that there is nothing to
// correct.
std::span<const ByteFix> byte_fixes(std::string_view encoding) {
  if (encoding == "IBM866") return kIbm866Fixes;
  if (encoding == "KOI8-U") return kKoi8UFixes;
  if (encoding == "windows-874") return kWindows874Fixes;
  if (encoding == "windows-1253") return kWindows1253Fixes;
  if (encoding == "windows-1255") return kWindows1255Fixes;
  return {};
}

using PieceFn = Piece (*)(std::string_view, std::size_t);

// A null result means that the encoding is not cut into sequences here. GBK and gb18030 are both
// listed because the table keeps them as separate names.
PieceFn multi_byte_pieces(std::string_view encoding) {
  if (encoding == "Shift_JIS") return shift_jis_piece;
  if (encoding == "EUC-JP") return euc_jp_piece;
  if (encoding == "EUC-KR") return euc_kr_piece;
  if (encoding == "GBK" || encoding == "gb18030") return gb18030_piece;
  return nullptr;
}

// Appends ICU's decoding of `bytes` to `out`; each call is a whole input to
// the converter (flushed, so no state carries over).
void icu_append(UConverter* cv, std::string_view bytes, std::u16string& out) {
  // ICU moves src forward as it reads, so each round resumes where the full buffer stopped the one
  // before.
  const char* src = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  std::array<UChar, 16384> buf;
  for (;;) {
    UChar* target = buf.data();
    // The status starts afresh each round, since ICU refuses to work while it holds the last
    // round's overflow.
    UErrorCode st = U_ZERO_ERROR;
    // The true is the flush flag: a sequence cut off at the end goes to substitute_fffd instead of
    // waiting in the converter for more bytes.
    ucnv_toUnicode(cv, &target, buf.data() + buf.size(), &src, end, nullptr, true, &st);
    out.append(reinterpret_cast<const char16_t*>(buf.data()), static_cast<std::size_t>(target - buf.data()));
    // Only a full buffer calls for another round; any other status ends the loop.
    if (st != U_BUFFER_OVERFLOW_ERROR) break;
  }
}

std::string icu_decode(std::string_view bytes, std::string_view encoding) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* cv = ucnv_open(std::string(icu_name(encoding)).c_str(), &st);
  // Without a converter the bytes are treated as UTF-8. Nothing was opened, so nothing is closed.
  if (U_FAILURE(st)) return util::to_valid_utf8(bytes);
  // Must come before the first conversion, or ICU's own substitute would appear in the text.
  ucnv_setToUCallBack(cv, substitute_fffd, nullptr, nullptr, nullptr, &st);
  std::u16string out;
  const PieceFn pieces = multi_byte_pieces(encoding);
  const std::span<const ByteFix> fixes = byte_fixes(encoding);
  // With nothing to correct, as for UTF-8 or UTF-16, the body goes to ICU in one call.
  if (!pieces && fixes.empty()) {
    icu_append(cv, bytes, out);
  } else {
    std::size_t run = 0;  // start of the bytes ICU has not seen yet
    // i stands at the start of a sequence in each round, so cutting a run there never splits a
    // character.
    for (std::size_t i = 0; i < bytes.size();) {
      Piece p{1, std::nullopt};
      if (pieces) {
        p = pieces(bytes, i);
        // Reading bytes[i + 1] is within bounds, because a piece of length 2 has its second byte
        // in the input.
        if (!p.fixed && p.len == 2 && static_cast<unsigned char>(bytes[i + 1]) < 0x80) {
          // An ASCII trail byte of a pair the index lacks is read again on
          // its own; ICU takes it with the lead.
          std::u16string pair;
          // A trial decode into its own string, so out is untouched. If the pair is good it stays
          // in the run and is decoded again with it.
          icu_append(cv, bytes.substr(i, 2), pair);
          if (pair == u"\uFFFD") p = {1, kRefused};
        }
      } else {
        for (const ByteFix& f : fixes)
          if (static_cast<unsigned char>(bytes[i]) == f.byte) p.fixed = f.cp;
      }
      if (p.fixed) {
        // The waiting run goes out before the fixed character, or the text would change order. For
        // KOI8-U 41 AE 42, ICU gets 41, U+045E is pushed, run becomes 2, and 42 follows after the
        // loop.
        icu_append(cv, bytes.substr(run, i - run), out);
        out.push_back(*p.fixed);
        run = i + p.len;
      }
      // A piece without a fixed value is only stepped over; it stays in the run for ICU.
      i += p.len;
    }
    // The tail after the last fixed piece. If that piece ended the input, run equals the size and
    // the tail is empty.
    icu_append(cv, bytes.substr(run), out);
  }
  ucnv_close(cv);
  return utf16_to_utf8(out);
}

// Changes ASCII letters only, so the result does not depend on the locale as std::tolower's does.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// Walks the parameters after the first semicolon and returns the first charset value, letter case
// kept; it may be empty. A value such as text/html; Charset="UTF-8" gives UTF-8, and one without a
// semicolon gives none.
std::optional<std::string> charset_of(std::string_view ct) {
  std::size_t i = ct.find(';');
  while (i != std::string_view::npos && i < ct.size()) {
    // At the top of each round i stands on a semicolon, and this steps over it.
    ++i;
    while (i < ct.size() && ascii_ws(ct[i])) ++i;
    const std::size_t key_start = i;
    while (i < ct.size() && ct[i] != '=' && ct[i] != ';') ++i;
    std::string key(ct.substr(key_start, i - key_start));
    while (!key.empty() && ascii_ws(key.back())) key.pop_back();
    std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
    // A parameter without an equals sign is skipped. i stays on its semicolon, which the next
    // round expects.
    if (i >= ct.size() || ct[i] == ';') continue;
    ++i;  // '='
    std::string value;
    if (i < ct.size() && ct[i] == '"') {
      // Inside quotes a semicolon is part of the value, and a missing closing quote lets the value
      // run to the end.
      for (++i; i < ct.size() && ct[i] != '"'; ++i) {
        // A backslash is dropped and the character after it taken as it is, even a quote.
        if (ct[i] == '\\' && i + 1 < ct.size()) ++i;
        value += ct[i];
      }
      // Anything between the closing quote and the next semicolon is ignored.
      i = ct.find(';', i);
    } else {
      const std::size_t semi = ct.find(';', i);
      value = std::string(ct.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i));
      while (!value.empty() && ascii_ws(value.back())) value.pop_back();
      // When no semicolon follows, this is npos and ends the loop.
      i = semi;
    }
    // Tested only once the value has been consumed, so that other parameters are passed over
    // correctly.
    if (key == "charset") return value;
  }
  return std::nullopt;
}

// Trims and lower-cases the label, then needs an exact match: " Latin1 " gives windows-1252. The
// returned view points into the static table, so it outlives the argument.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && ascii_ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && ascii_ws(label.back())) label.remove_suffix(1);
  std::string key(label);
  std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
  for (const auto& l : kLabels)
    if (l.label == key) return l.encoding;
  return std::nullopt;
}

std::string decode_body(std::string_view body, std::optional<std::string_view> charset_label) {
  // Stays in force when there is no label or the table does not know it.
  std::string_view encoding = "UTF-8";
  if (charset_label)
    if (auto e = encoding_for_label(*charset_label)) encoding = *e;
  // A byte-order mark wins over the header and is dropped.
  if (body.starts_with("\xEF\xBB\xBF")) {
    encoding = "UTF-8";
    body.remove_prefix(3);
  } else if (body.starts_with("\xFE\xFF")) {
    encoding = "UTF-16BE";
    body.remove_prefix(2);
  } else if (body.starts_with("\xFF\xFE")) {
    encoding = "UTF-16LE";
    body.remove_prefix(2);
  }
  // The whole body, however long, becomes a single U+FFFD. This comes after the byte-order mark
  // test, so a marked body is still decoded under such a label.
  if (encoding == "replacement") return body.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (encoding == "x-user-defined" || encoding == "ISO-8859-16") {
    std::string out;
    // A first guess only: characters from U+0800 up take three bytes, and the string grows if
    // needed.
    out.reserve(body.size() * 2);
    for (unsigned char b : body) {
      // ASCII is the same in both encodings. For x-user-defined, 0x80-0xFF become U+F780-U+F7FF.
      // For ISO-8859-16, 0x80-0x9F keep their number and the table starts at 0xA0, so 0xA4 reads
      // entry 4, U+20AC.
      if (b < 0x80) out += static_cast<char>(b);
      else if (encoding == "x-user-defined") append_utf8(out, 0xF780 + b - 0x80);
      else if (b < 0xA0) append_utf8(out, b);
      else append_utf8(out, kIso885916High[b - 0xA0]);
    }
    return out;
  }
  return icu_decode(body, encoding);
}

}  // namespace pellam::update_checker
