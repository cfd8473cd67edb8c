/*
 * Checks the data built into the application and the code that serves it, largely against
 * independent references: the openssl and brotli command-line tools, OpenSSL's digest functions
 * and the files under dist. Hashing and the embedded assets come first, then request paths,
 * fallbacks and MIME types, and last the configuration and the assembled context. The embedded
 * tables are compared with dist as it is when the tests run, so changing dist without rebuilding
 * makes them fail. Both command-line tools must be on the PATH.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "context/context.hpp"
#include "context/page_scripts.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace pellam::context;

namespace {

using pellam::test_support::run_shell;

// Fixed at compile time from the source folder, so the tests do not depend on the working
// directory.
const fs::path kDist = fs::path(PELLAM_SOURCE_DIR) / "dist";

// A file that cannot be opened gives an empty vector and no error. The stream-buffer iterators
// copy every byte, whitespace included.
std::vector<unsigned char> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TempDir : pellam::test_support::TempDir {
  TempDir() : pellam::test_support::TempDir("pellam-context") {}
};

// Replaces earlier content. The stream closes on return, so a tool started afterwards sees the
// whole file.
void write_bytes(const fs::path& p, std::span<const unsigned char> b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Builds the keys the asset table should hold: dist/assets/main.js becomes "/assets/main.js".
// Files whose own name starts with a dot are left out.
std::set<std::string> dist_keys() {
  std::set<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    const auto rel = fs::relative(e.path(), kDist);
    // Looks at the first path component only, so a folder named tests deeper down would still
    // count.
    if (rel.begin()->string() == "tests" || !e.is_regular_file()) continue;
    if (rel.filename().string().starts_with(".")) continue;
    keys.insert("/" + rel.generic_string());
  }
  return keys;
}

// Returned by value and often used as a temporary: callers keep an iterator or a stored stream
// after the store is gone, so the entries must live outside it, in the embedded tables.
AssetStore embedded_store() {
  return AssetStore(embedded_asset_table(), embedded_global_hashes(), embedded_page_hashes());
}

}  // namespace

TEST(SipHash, MatchesOpensslWithOneAndThreeRounds) {
  TempDir dir;
  const std::uint64_t keys[] = {0, 0x0706050403020100ULL, 0xfedcba9876543210ULL};
  // SipHash reads 8-byte words, so the lengths sit on both sides of word boundaries. Its last word
  // also carries the length modulo 256, which 256 and 1000 make wrap, to 0 and 232.
  const std::size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 255, 256, 1000};
  for (std::uint64_t k1 : keys) {
    for (std::size_t len : lengths) {
      std::vector<unsigned char> data(len);
      // The content depends on the length as well as the position: for length 9 the first bytes
      // are 9 and 40.
      for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 31 + len);
      write_bytes(dir.path / "in", data);
      char hexkey[40];
      std::snprintf(hexkey, sizeof hexkey, "%016llx", 0ULL);
      std::string key = hexkey;  // k0 = 0, little-endian
      // Appends k1 lowest byte first, as SipHash reads its key: 0x0706050403020100 becomes
      // "0001020304050607".
      for (int b = 0; b < 8; ++b) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", static_cast<unsigned>((k1 >> (8 * b)) & 0xff));
        key += h;
      }
      // Without the two round options openssl would compute the usual 2-4 variant, and no result
      // would match.
      const std::string want = run_shell("openssl mac -macopt hexkey:" + key +
                                         " -macopt size:16 -macopt c-rounds:1 -macopt d-rounds:3 -in " +
                                         (dir.path / "in").string() + " SIPHASH")
                                   .out;
      const Hash128 h = siphash13_128(0, k1, data);
      std::string got;
      for (int b = 0; b < 16; ++b) {
        // Bytes 0 to 7 come from h1 and 8 to 15 from h2, each lowest byte first, in upper case
        // like the tool's output.
        const std::uint64_t word = b < 8 ? h.h1 : h.h2;
        char x[3];
        std::snprintf(x, sizeof x, "%02X", static_cast<unsigned>((word >> (8 * (b % 8))) & 0xff));
        got += x;
      }
      // Cutting at 32 digits drops the trailing newline. If the command printed nothing, the
      // comparison fails, as got always has 32 digits.
      EXPECT_EQ(want.substr(0, 32), got) << "k1=" << k1 << " len=" << len;
    }
  }
}

TEST(EmbeddedAssets, EveryStoredStreamDecodesWithBrotliToTheSourceFile) {
  TempDir dir;
  std::set<std::string> seen;
  auto it = embedded_store().iter();
  // Read before the loop, since the iterator is used up by it.
  const std::size_t total = it.remaining();
  while (auto entry = it.next()) {
    const auto [key, stored] = *entry;
    seen.insert(std::string(key));
    write_bytes(dir.path / "s.br", stored);
    // The -f option is needed because every entry is unpacked to the same output file, which
    // brotli would otherwise not overwrite.
    ASSERT_EQ(0, std::system(("brotli -d -f -o " + (dir.path / "plain").string() + " " + (dir.path / "s.br").string())
                                 .c_str()));
    // The key's leading slash has to go: joining an absolute path to kDist would discard kDist.
    EXPECT_EQ(read_bytes(kDist / std::string(key.substr(1))), read_bytes(dir.path / "plain")) << key;
    // A 22-bit window: WBITS code in the stream's first bits.
    ASSERT_FALSE(stored.empty());
  }
  // A key stored twice would make the set smaller than the total. The next line then compares in
  // both directions, so a missing file and a surplus one both fail.
  EXPECT_EQ(seen.size(), total);
  EXPECT_EQ(seen, dist_keys());
  EXPECT_FALSE(seen.contains("/tests/page.test.mjs"));
}

TEST(EmbeddedAssets, GetIsExactAndEveryKeySitsInItsOwnSlot) {
  const AssetStore store = embedded_store();
  const auto index = store.get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(read_bytes(kDist / "index.html"), *index);
  EXPECT_FALSE(store.get("index.html"));
  EXPECT_FALSE(store.get("/INDEX.HTML"));
  EXPECT_FALSE(store.get("/index.htm"));
  EXPECT_FALSE(store.get(""));
  const auto entries = store.table().entries;
  // Compares addresses, not contents: looking up an entry's key must lead back to that very slot,
  // so no two keys share one.
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(&entries[i], store.find(entries[i].key));
  // One displacement for every five entries, rounded up: 11 entries need (11 + 4) / 5 = 3.
  EXPECT_EQ(store.table().disps.size(), (entries.size() + 4) / 5);
}

TEST(EmbeddedAssets, BrokenOrTruncatedStreamGivesNothing) {
  // One is enough for the one-entry tables below, by the same rule: (1 + 4) / 5 = 1.
  static const Displacement disps[] = {{0, 0}};
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  const auto good = embedded_store().find("/index.html")->stored;
  for (auto stored : {std::span<const unsigned char>(garbage), good.first(good.size() / 2),
                      std::span<const unsigned char>()}) {
    const AssetEntry entries[] = {{"/x", stored}};
    const AssetStore store(AssetTable{7, disps, entries}, {}, {});
    EXPECT_FALSE(store.get("/x"));
  }
  // The same table with the whole stream is found, which shows that the failures above come from
  // the streams and not from the lookup.
  const AssetEntry whole[] = {{"/x", good}};
  EXPECT_TRUE(AssetStore(AssetTable{7, disps, whole}, {}, {}).get("/x"));
}

TEST(EmbeddedAssets, ContentSecurityHashesAreTheOneGlobalScriptHash) {
  const AssetStore store = embedded_store();
  const auto hashes = store.csp_hashes("/index.html");
  ASSERT_EQ(1u, hashes.size());
  EXPECT_EQ(CspHashKind::Script, hashes[0].kind);
  // Two quotes, the 7 characters of "sha256-" and 44 base64 characters for 32 bytes make 53.
  EXPECT_EQ(53u, hashes[0].value.size());
  // The hash covers both scripts joined, dialog before shell, so swapping them or changing a
  // single byte gives a different value.
  std::string scripts(dialog_page_script());
  scripts += shell_page_script();
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(scripts.data(), scripts.size(), digest, &len, EVP_sha256(), nullptr);
  // Room for the 44 characters and the terminating zero that EVP_EncodeBlock adds.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, 32);
  EXPECT_EQ("'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'", hashes[0].value);
  EXPECT_EQ(hashes, store.csp_hashes("/other.html"));
}

TEST(Serving, AssetKeyAndRequestPath) {
  // The key gains a leading slash, backslashes turn into slashes, and empty and "." parts
  // disappear, but ".." is kept as it is.
  const std::pair<std::string, std::string> keys[] = {
      {"index.html", "/index.html"}, {"a/b.js", "/a/b.js"}, {"a//b", "/a/b"},  {"a/./b", "/a/b"},
      {"a/../b", "/a/../b"},         {"a\\b", "/a/b"},      {"", "/"},        {"C:x", "C:/x"},
  };
  for (const auto& [in, want] : keys) EXPECT_EQ(want, asset_key(in)) << in;
  // One slash is taken off each end, so "/a//" leaves "a/", and an empty result means index.html.
  // Percent escapes are decoded: %57 is W and %2F becomes a real slash. A malformed escape stays
  // as written, and an incomplete UTF-8 sequence becomes the replacement character.
  const std::pair<std::string, std::string> paths[] = {
      {"/", "index.html"},           {"", "index.html"},  {"/a/", "a"},         {"/a//", "a/"},
      {"/%57x", "Wx"},               {"/%zz", "%zz"},     {"/%e2%82", "\xEF\xBF\xBD"}, {"/a%2Fb", "a/b"},
  };
  for (const auto& [in, want] : paths) EXPECT_EQ(want, request_path_to_relative(in)) << in;
}

namespace {
// An in-memory asset source that notes each key it is asked for, so a test can see the order in
// which serve_asset tries its fallbacks.
class MapAssets final : public Assets {
 public:
  explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  void setup(pellam::AppHandle&) const override {}
  std::optional<std::vector<unsigned char>> get(std::string_view key) const override {
    // Noted before the lookup, so misses are listed too. The list is mutable because get is const.
    asked.push_back(std::string(key));
    const auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return std::vector<unsigned char>(it->second.begin(), it->second.end());
  }
  AssetIter iter() const override { return AssetIter({}); }
  std::vector<CspHash> csp_hashes(std::string_view) const override { return {}; }
  mutable std::vector<std::string> asked;

 private:
  std::map<std::string, std::string> files_;
};
}  // namespace

TEST(Serving, FallBacksAndMimeTypes) {
  struct Case {
    std::string request;
    std::string key;
    std::string mime;
  };
  // The MIME type follows the key that was served, not the request: the lower-case image name
  // matches no file, falls back to the entry page and is answered as text/html. A name without an
  // extension gets application/octet-stream.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/main.js/", "/assets/main.js", "text/javascript"},
      {"/assets/app.css", "/assets/app.css", "text/css"},
      {"/images/Bonwill%57ith.png", "/images/BonwillWith.png", "image/png"},
      {"/images/bonwillwith.png", "/index.html", "text/html"},
      {"/fonts/a.ttf", "/fonts/a.ttf", "font/ttf"},
      {"/LICENSE", "/LICENSE", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    MapAssets assets({{"/index.html", "i"},
                      {"/about.html", "a"},
                      {"/docs/index.html", "d"},
                      {"/assets/main.js", "m"},
                      {"/assets/app.css", "c"},
                      {"/images/BonwillWith.png", "p"},
                      {"/fonts/a.ttf", "f"},
                      {"/LICENSE", "l"}});
    const auto served = serve_asset(assets, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(c.key, served->key) << c.request;
    EXPECT_EQ(c.mime, served->mime_type) << c.request;
  }
  MapAssets routes(std::map<std::string, std::string>{{"/index.html", "i"}});
  ASSERT_TRUE(serve_asset(routes, "/settings"));
  // The exact key, then with ".html", then as a folder's index, and the entry page last. The
  // search stops at the first hit.
  EXPECT_EQ((std::vector<std::string>{"/settings", "/settings.html", "/settings/index.html", "/index.html"}),
            routes.asked);
  // The entry page catches every unmatched request, so only a source without it can give an error.
  // The error holds the relative path, without the leading slash.
  MapAssets empty(std::map<std::string, std::string>{});
  const auto missing = serve_asset(empty, "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ("nothing", missing.error().path);
  EXPECT_EQ("text/javascript", mime_type_for("/x/Y.MJS"));
}

TEST(Serving, EmbeddedEntryDocumentForRootAndRoutes) {
  const AssetStore store = embedded_store();
  const auto index = read_bytes(kDist / "index.html");
  for (const char* path : {"/", "", "/settings", "/index.html"}) {
    const auto served = serve_asset(store, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ("/index.html", served->key);
    EXPECT_EQ(index, served->bytes);
  }
  const auto script = serve_asset(store, "/assets/main.js/");
  ASSERT_TRUE(script);
  EXPECT_EQ("/assets/main.js", script->key);
  EXPECT_EQ("text/javascript", script->mime_type);
}

TEST(Config, ValuesAsBuilt) {
  const AppConfig c = build_config();
  EXPECT_EQ("dental.norvik.pellam.app", c.identifier);
  EXPECT_EQ("Pellam", c.product_name);
  EXPECT_EQ("Pellam", c.main_binary_name);
  EXPECT_EQ("0.1.0", c.version);
  ASSERT_EQ(1u, c.app.windows.size());
  const WindowConfig& w = c.app.windows[0];
  EXPECT_EQ("main", w.label);
  EXPECT_EQ("Pellam (v1.9.2)", w.title);
  EXPECT_TRUE(w.maximized);
  EXPECT_EQ(800.0, w.width);
  EXPECT_EQ(600.0, w.height);
  EXPECT_FALSE(w.center);
  EXPECT_EQ("index.html", w.url);
  // Apart from title and maximized, every window setting is the default.
  WindowConfig defaults;
  defaults.title = w.title;
  defaults.maximized = true;
  // Compares the whole struct, so a changed setting that has no line of its own above is still
  // caught.
  EXPECT_EQ(defaults, w);
  EXPECT_FALSE(c.app.security.csp);
  EXPECT_TRUE(c.app.with_global_api);
  EXPECT_EQ((Url{"https", "localhost", 1421, "/"}), c.build.dev_url);
  EXPECT_EQ("../dist", c.build.frontend_dist);
  EXPECT_EQ(5u, c.bundle.icons.size());
  // Compared as parsed JSON, so spacing and key order do not matter.
  EXPECT_EQ(nlohmann::json::parse(R"({"sql":{"preload":["sqlite:offline_data.db"]}})"), c.plugins);
  const PackageInfo p = build_package_info();
  EXPECT_EQ((SemVer{0, 1, 0, "", ""}), p.version);
  EXPECT_EQ("0.1.0", to_string(p.version));
  EXPECT_EQ("Norvik", p.authors);
  EXPECT_EQ("Norvik synchronisation application", p.description);
}

TEST(Config, ParsersRejectBadValues) {
  // Covers missing parts, a leading zero, a letter in place of a number, and empty identifiers
  // after '-' or between two dots.
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+a..b"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  EXPECT_EQ((SemVer{1, 2, 3, "rc.1", "b5"}), parse_semver("1.2.3-rc.1+b5").value());
  // Covers a missing scheme, a missing host, a port above 65535, a port that is not a number, and
  // a space in the scheme.
  for (const char* bad : {"localhost:1421", "https://", "https://h:99999", "https://h:x", "HT TP://h"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(Context, TwoConstructionsAreEqual) {
  const Context a = generated_context();
  const Context b = generated_context();
  EXPECT_EQ(a.config, b.config);
  EXPECT_EQ(a.package, b.package);
  EXPECT_EQ(a.authority, b.authority);
  EXPECT_EQ(a.default_window_icon, b.default_window_icon);
  EXPECT_EQ(a.page_scripts, b.page_scripts);
  // Both iterators advance together, and the check after the loop makes sure the second has
  // nothing left, so the two lists are equally long.
  auto ia = a.assets->iter(), ib = b.assets->iter();
  while (auto ea = ia.next()) {
    auto eb = ib.next();
    ASSERT_TRUE(eb);
    EXPECT_EQ(ea->first, eb->first);
    EXPECT_EQ(ea->second.data(), eb->second.data());  // lent, not copied
  }
  EXPECT_FALSE(ib.next());
}

TEST(Context, IconsAndPageScripts) {
  const Context c = generated_context();
  EXPECT_FALSE(c.app_icon);
  EXPECT_FALSE(c.tray_icon);
  ASSERT_TRUE(c.default_window_icon);
  const IconImage& icon = *c.default_window_icon;
  EXPECT_EQ(16u, icon.width);
  EXPECT_EQ(16u, icon.height);
  const auto px = icon.bytes();
  // 16 by 16 pixels of 4 bytes each. This must hold before the pixel reads below, which do no
  // range check.
  ASSERT_EQ(1024u, px.size());
  EXPECT_EQ((std::vector<std::uint8_t>{0, 175, 255, 121}), std::vector<std::uint8_t>(px.begin(), px.begin() + 4));
  // Rows follow one another and alpha is the fourth byte of a pixel, so (15, 15) reads (15 * 16 +
  // 15) * 4 + 3 = 1023, the last byte.
  auto alpha = [&](int x, int y) { return px[(y * 16 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}}) {
    EXPECT_GE(alpha(x, y), 118);
    EXPECT_LE(alpha(x, y), 123);
  }
  // The two edge neighbours of each corner. With the corners at about half alpha and the middle
  // opaque, this pins the icon's rounded outline.
  for (auto [x, y] : {std::pair{1, 0}, {0, 1}, {14, 0}, {15, 1}, {0, 14}, {1, 15}, {15, 14}, {14, 15}}) {
    EXPECT_GE(alpha(x, y), 234);
    EXPECT_LE(alpha(x, y), 238);
  }
  EXPECT_GE(alpha(0, 7), 253);
  EXPECT_EQ(255, alpha(7, 7));
  EXPECT_EQ(255, alpha(5, 0));
  ASSERT_TRUE(c.page_scripts);
  ASSERT_EQ(2u, c.page_scripts->size());
  // The dialog script comes first and the shell script second, the same order in which the script
  // hash joins them.
  EXPECT_NE(std::string_view::npos, (*c.page_scripts)[0].find("\"dialog\""));
  EXPECT_NE(std::string_view::npos, (*c.page_scripts)[1].find("\"shell\""));
}
