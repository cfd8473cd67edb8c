/*
 * Turns a request path into a table key, finds that key in the embedded asset table and unpacks
 * the Brotli stream stored under it. serve_asset drives the steps: request_path_to_relative
 * decodes the path, asset_key normalises it, and Assets::get is tried on up to four keys until one
 * yields bytes, whose key then decides the MIME type. AssetStore only reads its tables, and their
 * entries must stand in the slot order that phf_slot computes. An unknown key and a broken stream
 * both come back as an empty optional.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "util/text.hpp"

namespace pellam::context {
namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kReserveFactor = 16;
constexpr std::size_t kReserveCap = std::size_t{1} << 30;
constexpr std::size_t kOpenStep = 256 * 1024;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
};

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input, so a trailing "%4" is copied unchanged. Decoding is a
    // single pass: "%2541" gives "%41", which is not decoded again.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) noexcept {
  // The size test comes first because the subtraction would wrap for a suffix longer than the
  // string.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_sep(char c) noexcept { return c == '/' || c == '\\'; }

}  // namespace

std::optional<std::vector<unsigned char>> brotli_decompress(std::span<const unsigned char> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> dec(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) return std::nullopt;
  // The decoder writes straight into the result and reads the stored bytes
  // in place, 4,096 at a time: no staging buffers, no copies between them.
  // The result reserves room for a well-compressed file up front (address
  // space only: pages are touched as the decoder reaches them) and is opened
  // up a step ahead of the decoder, so it is rarely moved.
  std::vector<unsigned char> out;
  // 100,000 stored bytes reserve 1,600,000; 100 bytes would give 1,600 and are raised to 4,096.
  // The cap keeps the request at 1 GiB at most.
  out.reserve(std::clamp<std::size_t>(stored.size() * kReserveFactor, kChunk, kReserveCap));
  out.resize(std::min(out.capacity(), kOpenStep));
  std::size_t produced = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t step = std::min(kChunk, stored.size() - pos);
    std::size_t avail_in = step;
    const unsigned char* next_in = stored.data() + pos;
    BrotliDecoderResult r;
    do {
      // The decoder needs free room to make progress. Growing may move the data, which is why
      // next_out is rebuilt from the produced offset on each pass instead of being kept.
      if (produced == out.size()) out.resize(out.size() + kOpenStep);  // past the reserve: the vector doubles
      std::size_t avail_out = out.size() - produced;
      unsigned char* next_out = out.data() + produced;
      r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      produced = static_cast<std::size_t>(next_out - out.data());
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // avail_in now holds what the decoder left unread, so pos moves on by the consumed bytes
    // alone.
    pos += step - avail_in;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // The vector is opened further than the decoder wrote; this cuts off the zero-filled tail.
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // Empty input ends here too: the decoder asks for more and there is none.
        if (pos >= stored.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

const AssetEntry* AssetStore::find(std::string_view key) const noexcept {
  const auto slot = phf_slot(table_.hash_key, table_.disps, table_.entries.size(), key);
  if (!slot) return nullptr;
  const AssetEntry& e = table_.entries[*slot];
  // The hash can map an unknown key to a slot that belongs to another one, so only this comparison
  // decides a hit. The pointer refers to the table's own entry.
  return e.key == key ? &e : nullptr;
}

std::optional<std::vector<unsigned char>> AssetStore::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  return brotli_decompress(e->stored);
}

std::vector<CspHash> AssetStore::csp_hashes(std::string_view html_path) const {
  std::vector<CspHash> out(global_.begin(), global_.end());
  if (const auto slot = phf_slot(pages_.hash_key, pages_.disps, pages_.entries.size(), html_path)) {
    const PageHashEntry& e = pages_.entries[*slot];
    // The same key check as in find; a page without an entry gets the global hashes alone.
    if (e.key == html_path) out.insert(out.end(), e.hashes.begin(), e.hashes.end());
  }
  return out;
}

// One trailing slash is cut before decoding, so an encoded "%2F" at the end is not trimmed. "/"
// becomes empty and yields "index.html", "/docs/" yields "docs". The first character is dropped
// without a look at it, so the path must start with '/'.
std::string request_path_to_relative(std::string_view request_path) {
  if (ends_with(request_path, "/")) request_path.remove_suffix(1);
  std::string path = util::to_valid_utf8(percent_decode(request_path));
  if (path.empty()) return "index.html";
  path.erase(0, 1);
  return path;
}

// Splits at '/' and '\' alike and joins the components with single slashes: "a\.//b" gives "/a/b",
// "../x" gives "/../x", and an empty path gives "/".
std::string asset_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 2);
  std::size_t i = 0;
  // A drive prefix ("C:") stays as it is and must lead the path.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    key.append(path.substr(0, 2));
    i = 2;
  }
  // Every key is rooted, so the root always comes next; with a rooted path
  // a "." component is never kept, ".." is kept unresolved.
  key.push_back('/');
  while (i < path.size() && is_sep(path[i])) ++i;
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !is_sep(path[j])) ++j;
    const std::string_view comp = path.substr(i, j - i);
    if (comp == "..") {
      key.append("../");
    } else if (comp != "." && !comp.empty()) {
      key.append(comp);
      key.push_back('/');
    }
    i = j;
    while (i < path.size() && is_sep(path[i])) ++i;
  }
  // Each component was appended with a slash after it, so the last one goes; a lone root has to
  // stay.
  if (key != "/") key.pop_back();
  return key;
}

std::expected<ServedAsset, AssetNotFound> serve_asset(const Assets& assets, std::string_view request_path) {
  const std::string path = request_path_to_relative(request_path);
  // For "/about" the keys are "/about", "/about.html", "/about/index.html" and "/index.html", in
  // that order. The first hit wins, so an exact file comes before the guesses, and the entry
  // document answers paths that match no file.
  const std::string candidates[] = {asset_key(path), asset_key(path + ".html"), asset_key(path + "/index.html"),
                                    asset_key("index.html")};
  for (const std::string& key : candidates) {
    // A stream that fails to unpack counts as a miss, and the next key is tried.
    if (auto bytes = assets.get(key)) {
      std::string mime(mime_type_for(key));
      return ServedAsset{key, std::move(mime), std::move(*bytes)};
    }
  }
  return std::unexpected(AssetNotFound{path});
}

// Looks for the dot in the last path component only, so "/v1.2/readme" has no extension and gets
// the octet-stream default. The last dot counts: "app.min.JS" is matched as "js". The returned
// view points to a string literal and needs no owner.
std::string_view mime_type_for(std::string_view key) noexcept {
  const auto slash = key.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  // Folds only the first argument to lower case, so extensions added to kTypes must be written in
  // lower case.
  const auto same = [](std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
      if (c != lower[i]) return false;
    }
    return true;
  };
  struct Mime {
    std::string_view ext, type;
  };
  static constexpr Mime kTypes[] = {
      {"html", "text/html"},      {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"}, {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},     {"gif", "image/gif"},          {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"}, {"icns", "image/icns"}, {"webp", "image/webp"},
      {"ttf", "font/ttf"},        {"otf", "font/otf"},           {"woff", "font/woff"},
      {"woff2", "font/woff2"},    {"txt", "text/plain"},         {"wasm", "application/wasm"},
  };
  for (const Mime& m : kTypes)
    if (same(ext, m.ext)) return m.type;
  return "application/octet-stream";
}

}  // namespace pellam::context
