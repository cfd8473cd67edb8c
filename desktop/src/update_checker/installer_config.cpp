/*
 * Reads package lists out of XML with a small hand-written scanner and orders their versions. A
 * path goes through read_whole and a UTF-8 check to parse_packages_text, which makes one forward
 * pass and hands start tags, end tags and text to a Walk. The Walk turns them into PackageInfo
 * entries, splitting each version with parse_version. The first error ends the pass, and the
 * packages gathered so far are dropped with it. The comparison functions at the end work on the
 * split parts alone and need no parser state.
 */
#include "update_checker/installer_config.hpp"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <optional>


#include "log/log.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace pellam::update_checker {
namespace {

// Installer lists are shallow; anything deeper is not one of them.
constexpr std::size_t kMaxDepth = 256;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Expects a code point already checked by unescape: nonzero, at most 0x10FFFF and no surrogate.
// Each continuation byte carries six bits, the lead byte the rest. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

UpdateConfigError xml_error(std::string text) { return {UpdateConfigError::Kind::Xml, std::move(text)}; }

std::string at(std::size_t pos) { return " (at byte " + std::to_string(pos) + ")"; }

// Character references and the five predefined entities; nothing else (no
// DTD entities), and no reference to a character XML cannot hold.
std::expected<std::string, std::string> unescape(std::string_view raw, std::size_t base) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    const auto semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::unexpected("unterminated entity reference" + at(base + amp));
    const std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else if (name.size() >= 2 && name[0] == '#') {
      // Only a lower-case x marks hexadecimal. "&#x41;" and "&#65;" both give "A", while "&#X41;"
      // is read as decimal and refused at the X.
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // from_chars stops quietly at the first character it cannot use, so the end pointer must be
      // compared too, or "&#65z;" would pass as "A". A value too large for 32 bits fails through
      // `ec`.
      const bool ok = !digits.empty() && ec == std::errc() && p == digits.data() + digits.size() &&
                      digits[0] != '+' && digits[0] != '-' && cp != 0 && cp <= 0x10FFFF &&
                      !(cp >= 0xD800 && cp <= 0xDFFF);
      if (!ok) return std::unexpected("invalid character reference &" + std::string(name) + ";" + at(base + amp));
      append_utf8(out, cp);
    } else {
      return std::unexpected("unknown entity &" + std::string(name) + ";" + at(base + amp));
    }
    i = semi + 1;
  }
  return out;
}

// The offset of the ">" that ends the markup begun before `from`: one inside
// quotes does not count, nor (with `subset`) one inside [...]. doc.size()
// when there is none.
std::size_t markup_end(std::string_view doc, std::size_t from, bool subset) {
  int brackets = 0;
  char quote = 0;
  for (std::size_t j = from; j < doc.size(); ++j) {
    const char c = doc[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (subset && c == '[') {
      ++brackets;
    } else if (subset && c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      return j;
    }
  }
  return doc.size();
}

// Collects packages from the scanner's events. The Name and Version flags are set only inside a
// package element, so a Name elsewhere in the document is ignored; inside one, they count at any
// depth. It relies on the scanner to have matched end tags to start tags.
struct Walk {
  std::string_view package;
  bool in_package = false, in_name = false, in_version = false;
  std::optional<std::string> name;
  std::optional<PackageVersion> version;
  std::vector<PackageInfo> list;

  void start(std::string_view tag) {
    if (tag == package) {
      name.reset();
      version.reset();
      in_package = true;
    } else if (in_package) {
      if (tag == "Name") in_name = true;
      else if (tag == "Version") in_version = true;
    }
  }
  std::expected<void, UpdateConfigError> end(std::string_view tag) {
    if (tag == "Name") in_name = false;
    else if (tag == "Version") in_version = false;
    if (tag == package) {
      // Name is tested first, so a package lacking both reports Name. One incomplete package fails
      // the whole document.
      if (!name) return std::unexpected(UpdateConfigError{UpdateConfigError::Kind::MissingElement, "Name"});
      if (!version) return std::unexpected(UpdateConfigError{UpdateConfigError::Kind::MissingElement, "Version"});
      list.push_back({std::move(*name), std::move(*version)});
      name.reset();
      version.reset();
      in_package = false;
    }
    return {};
  }
  void text(std::string t) {
    if (in_name) name = std::move(t);
    else if (in_version) version = parse_version(t);
  }
};

}  // namespace

std::string UpdateConfigError::to_string() const {
  return (kind == Kind::Xml ? "XML read error: " : "Missing XML element: ") + text;
}

std::string UpdateConfigError::debug_string() const {
  std::string out = kind == Kind::Xml ? "Xml(\"" : "MissingElement(\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// "1.2" gives "1", "2", "", "". With "1.2.3.4.5" the loop stops after four pieces, and the "5"
// survives only in `text`.
PackageVersion parse_version(std::string_view text) {
  PackageVersion v;
  v.text = std::string(text);
  std::size_t start = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto dot = text.find('.', start);
    v.parts[k] = std::string(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

std::expected<std::vector<PackageInfo>, UpdateConfigError> parse_packages_text(std::string_view doc,
                                                                               std::string_view package_element) {
  Walk w{package_element};
  // Names of the elements still open, innermost last. They are views into `doc`, which must stay
  // alive and unchanged during the call; the returned packages own their strings.
  std::vector<std::string_view> open;
  const std::size_t n = doc.size();
  // A leading UTF-8 byte-order mark is stepped over but still counts in the reported offsets.
  std::size_t i = doc.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  auto eof_in = [&](const char* what, std::size_t pos) {
    return std::unexpected(xml_error(std::string("unexpected end of document inside ") + what + at(pos)));
  };
  while (i < n) {
    if (doc[i] != '<') {
      std::size_t lt = doc.find('<', i);
      if (lt == std::string_view::npos) lt = n;
      const std::string_view raw = doc.substr(i, lt - i);
      // Trimming comes before unescaping, so whitespace written as a reference, such as "&#32;",
      // is kept. Whitespace between elements never reaches the Walk, and an element holding
      // nothing else leaves its value unset.
      const std::string_view t = trim(raw);
      if (!t.empty()) {
        // The pointer difference is the number of blanks trimmed in front. With a run starting at
        // byte 10 and two leading spaces, the base is 12, so an ampersand at index 1 of the
        // trimmed text is reported at byte 13.
        auto text = unescape(t, i + static_cast<std::size_t>(t.data() - raw.data()));
        if (!text) return std::unexpected(xml_error(std::move(text.error())));
        w.text(std::move(*text));
      }
      i = lt;
      continue;
    }
    const std::string_view rest = doc.substr(i);
    // Comments are not validated: "--" inside one passes.
    struct Skipped {
      std::string_view open, close;
      const char* what;
    };
    static constexpr Skipped kSkipped[] = {
        {"<!--", "-->", "a comment"}, {"<![CDATA[", "]]>", "a CDATA section"}, {"<?", "?>", "a processing instruction"}};
    const Skipped* skip = nullptr;
    for (const auto& k : kSkipped)
      if (rest.starts_with(k.open)) skip = &k;
    if (skip) {
      // The search starts behind the opener so that the two cannot share characters: in "<!-->"
      // the dashes belong to the opening and do not close the comment.
      const auto end = doc.find(skip->close, i + skip->open.size());
      if (end == std::string_view::npos) return eof_in(skip->what, i);
      i = end + skip->close.size();
      continue;
    }
    if (rest.starts_with("<!DOCTYPE")) {
      // Skipped with its internal subset; its declarations are never used.
      const std::size_t j = markup_end(doc, i + 9, true);
      if (j >= n) return eof_in("a document type declaration", i);
      i = j + 1;
      continue;
    }
    // Has to follow the comment, CDATA and DOCTYPE cases, which begin with the same two
    // characters.
    if (rest.starts_with("<!")) return std::unexpected(xml_error("bad markup" + at(i)));
    if (rest.starts_with("</")) {
      const auto end = doc.find('>', i + 2);
      if (end == std::string_view::npos) return eof_in("an end tag", i);
      std::string_view tag = doc.substr(i + 2, end - i - 2);
      while (!tag.empty() && is_ws(tag.back())) tag.remove_suffix(1);
      if (open.empty())
        return std::unexpected(xml_error("unexpected end tag </" + std::string(tag) + ">" + at(i)));
      // Names must match byte for byte, case included. This check comes before the Walk hears of
      // the end tag, so its flags are cleared in nesting order.
      if (open.back() != tag)
        return std::unexpected(xml_error("expected </" + std::string(open.back()) + ">, found </" + std::string(tag) +
                                         ">" + at(i)));
      open.pop_back();
      if (auto r = w.end(tag); !r) return std::unexpected(std::move(r.error()));
      i = end + 1;
      continue;
    }
    // Start or empty-element tag; a ">" inside a quoted attribute value does not end it.
    const std::size_t j = markup_end(doc, i + 1, false);
    if (j >= n) return eof_in("a tag", i);
    // An empty-element tag is neither pushed nor passed to the Walk, as no end tag will follow. An
    // empty Version element therefore leaves the version unset, and its package ends in
    // MissingElement.
    const bool empty = j > i + 1 && doc[j - 1] == '/';
    std::string_view inner = doc.substr(i + 1, (empty ? j - 1 : j) - i - 1);
    std::size_t name_len = 0;
    while (name_len < inner.size() && !is_ws(inner[name_len])) ++name_len;
    const std::string_view tag = inner.substr(0, name_len);
    if (tag.empty()) return std::unexpected(xml_error("bad markup: a tag without a name" + at(i)));
    if (!empty) {
      // Tested before the push: 256 elements may be open at once, and the 257th is refused.
      if (open.size() >= kMaxDepth)
        return std::unexpected(xml_error("elements nested deeper than " + std::to_string(kMaxDepth) + at(i)));
      open.push_back(tag);
      w.start(tag);
    }
    i = j + 1;
  }
  // A cut document: what was closed before the cut stands.
  return std::move(w.list);
}

namespace {
// The whole file, every failure (a folder reads as EISDIR, a broken disk as
// EIO) as its os error text: stream iterators would throw instead. Another
// program may have put a FIFO, a device or a link to one there: only a
// regular file is read, as it was at the open, if it is at most
// `limits.max_bytes`, within `limits.time`.
std::expected<std::string, std::string> read_whole(const std::string& path, const FileReadLimits& limits) {
  auto file = platform::RegularFile::open(path);
  if (!file) return std::unexpected(file.error().os_text());
  // Checked before reading, so an oversized file costs no memory for its contents.
  if (file->size() > limits.max_bytes) return std::unexpected("file larger than " + std::to_string(limits.max_bytes) + " bytes");
  auto doc = file->read_rest(std::chrono::steady_clock::now() + limits.time);
  if (!doc) return std::unexpected(doc.error().os_text());
  return std::move(*doc);
}
}  // namespace

std::expected<std::vector<PackageInfo>, UpdateConfigError> parse_packages(const std::string& path,
                                                                          std::string_view package_element,
                                                                          const FileReadLimits& limits) {
  auto read = read_whole(path, limits);
  // Failures to open or read are reported under Kind::Xml too, so callers see the os text behind
  // "XML read error: ".
  if (!read) return std::unexpected(xml_error(std::move(read.error())));
  const std::string& doc = *read;
  // parse_packages_text does not check the encoding itself; callers passing text directly must do
  // so if they need valid UTF-8 in the results.
  if (!util::is_valid_utf8(doc)) return std::unexpected(xml_error("stream did not contain valid UTF-8"));
  return parse_packages_text(doc, package_element);
}

std::expected<std::vector<PackageInfo>, std::string> read_local_components(const std::filesystem::path& maintenance_dir) {
  const std::string path = util::join_path_with_forward_slashes(maintenance_dir, "components.xml").string();
  log::info(kInstallerConfigTarget, "Reading update components.xml from {}", path);
  // The installed list calls its entries "Package", where the feed uses "PackageUpdate". The
  // default size and time limits apply.
  auto list = parse_packages(path, "Package");
  if (!list) return std::unexpected(list.error().to_string());
  return std::move(*list);
}

namespace {
// A whole decimal integer with an optional sign. Empty text, a lone sign, any other character or a
// value beyond 64 bits gives none, which sends compare_version_part to its byte comparison.
std::optional<std::int64_t> as_number(std::string_view s) {
  std::size_t k = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (k == s.size()) return std::nullopt;
  for (std::size_t j = k; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  // from_chars accepts a leading minus but not a plus, so only the plus is cut off.
  const std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}
}  // namespace

// Numeric when both sides are numbers, so "10" is above "9" and "07" equals "7". Otherwise bytes
// decide: "10" is below "9a" because '1' precedes '9'.
std::strong_ordering compare_version_part(std::string_view a, std::string_view b) {
  const auto na = as_number(a), nb = as_number(b);
  if (na && nb) return *na <=> *nb;
  // Plain char may be signed; the cast makes bytes from 0x80 up sort after ASCII on every
  // platform.
  const auto ua = [](char c) { return static_cast<unsigned char>(c); };
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(),
                                                [&](char x, char y) { return ua(x) <=> ua(y); });
}

// The first differing part decides. A missing part is empty, not zero, so "1.2" ranks below
// "1.2.0". Equal here is weaker than operator==: "1.02" and "1.2" tie though their texts differ,
// and pieces after the fourth are not compared.
std::strong_ordering compare_versions(const PackageVersion& a, const PackageVersion& b) {
  for (std::size_t k = 0; k < 4; ++k)
    if (auto c = compare_version_part(a.parts[k], b.parts[k]); c != 0) return c;
  return std::strong_ordering::equal;
}

}  // namespace pellam::update_checker
