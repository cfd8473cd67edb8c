// Build-time packer: walks the page's output folder, stores every file as one
// Brotli stream (22-bit window), chooses the perfect-hash key and
// displacements, and writes the table source plus the blob of stored bytes.
//
// pellam_asset_packer --dist DIR --out-cpp FILE --out-blob FILE --blob-symbol NAME
//                     [--quality N] [--exclude NAME]... [--global-script FILE]...
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "context/phf.hpp"

namespace fs = std::filesystem;
using pellam::context::Displacement;

namespace {

struct Options {
  fs::path dist, out_cpp, out_blob;
  std::string blob_symbol;
  int quality = 11;
  std::vector<std::string> exclude;
  std::vector<fs::path> global_scripts;
};

struct File {
  std::string key;
  std::vector<unsigned char> stored;
};

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "pellam_asset_packer: " << msg << "\n";
  std::exit(1);
}

std::vector<unsigned char> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> compress(const std::vector<unsigned char>& plain, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::vector<unsigned char> out(size);
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &size, out.data()))
    die("brotli compression failed");
  out.resize(size);
  return out;
}

// Deterministic key sequence so that a rebuild gives the same table.
struct SplitMix {
  std::uint64_t s = 0x5045'4C4C'414D'0001ULL;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

struct Phf {
  std::uint64_t key = 0;
  std::vector<Displacement> disps;
  std::vector<std::size_t> order;  // order[slot] = index of the key
};

// Far more assets than a page has; it bounds the tables below.
constexpr std::size_t kMaxKeys = std::size_t{1} << 20;

std::optional<Phf> try_phf(const std::vector<std::string>& keys, std::uint64_t hash_key) {
  constexpr std::size_t kLambda = 5;
  const std::size_t n = keys.size();
  if (n > kMaxKeys) return std::nullopt;
  const std::size_t nb = (n + kLambda - 1) / kLambda;
  std::vector<pellam::context::PhfHashes> hashes;
  for (const auto& k : keys) hashes.push_back(pellam::context::phf_hash(hash_key, k));
  std::vector<std::vector<std::size_t>> buckets(nb);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % nb].push_back(i);
  std::vector<std::size_t> border(nb);
  std::iota(border.begin(), border.end(), 0);
  std::stable_sort(border.begin(), border.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  Phf phf;
  phf.key = hash_key;
  phf.disps.assign(nb, Displacement{0, 0});
  std::vector<std::optional<std::size_t>> slots(n);
  std::vector<std::size_t> tried(n, 0);
  std::size_t generation = 0;
  std::vector<std::size_t> placed;
  for (std::size_t b : border) {
    bool done = false;
    for (std::uint32_t d1 = 0; d1 < n && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !done; ++d2) {
        ++generation;
        placed.clear();
        bool ok = true;
        for (std::size_t k : buckets[b]) {
          const std::size_t s = pellam::context::phf_displace(hashes[k].f1, hashes[k].f2, d1, d2) % n;
          if (slots[s] || tried[s] == generation) {
            ok = false;
            break;
          }
          tried[s] = generation;
          placed.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t i = 0; i < placed.size(); ++i) slots[placed[i]] = buckets[b][i];
        phf.disps[b] = Displacement{d1, d2};
        done = true;
      }
    }
    if (!done) return std::nullopt;
  }
  for (const auto& s : slots) phf.order.push_back(*s);
  return phf;
}

Phf build_phf(const std::vector<std::string>& keys, SplitMix& rng) {
  if (keys.empty()) return Phf{rng.next(), {}, {}};
  if (keys.size() > kMaxKeys) die("too many assets for the lookup table");
  for (int attempt = 0; attempt < 10000; ++attempt)
    if (auto p = try_phf(keys, rng.next())) return *p;
  die("no perfect hash found");
}

std::string csp_sha256(const std::vector<unsigned char>& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr)) die("sha256 failed");
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Octal escapes never swallow a following character.
std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("/._-@+ ()[]{},;:=!#$%&*~^").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void write_if_changed(const fs::path& p, const std::string& content) {
  std::ifstream in(p, std::ios::binary);
  if (in) {
    std::string old{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (old == content) return;
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) die("cannot write " + p.string());
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--dist") o.dist = value();
    else if (a == "--out-cpp") o.out_cpp = value();
    else if (a == "--out-blob") o.out_blob = value();
    else if (a == "--blob-symbol") o.blob_symbol = value();
    else if (a == "--quality") o.quality = std::stoi(value());
    else if (a == "--exclude") o.exclude.push_back(value());
    else if (a == "--global-script") o.global_scripts.push_back(value());
    else die("unknown argument " + a);
  }
  if (o.dist.empty() || o.out_cpp.empty() || o.out_blob.empty() || o.blob_symbol.empty())
    die("--dist, --out-cpp, --out-blob and --blob-symbol are required");
  if (o.quality < 0 || o.quality > 11) die("--quality must be 0..11");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  if (!fs::is_directory(opt.dist)) die("not a folder: " + opt.dist.string());

  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(opt.dist); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), opt.dist);
    const std::string first = rel.begin()->string();
    if (std::find(opt.exclude.begin(), opt.exclude.end(), first) != opt.exclude.end() ||
        rel.filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string key;
    for (const auto& part : rel) key += "/" + part.string();
    files.push_back({key, compress(read_file(it->path()), opt.quality)});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::vector<std::string> keys;
  for (const auto& f : files) keys.push_back(f.key);
  SplitMix rng;
  const Phf assets = build_phf(keys, rng);
  const Phf pages = build_phf({}, rng);

  std::vector<unsigned char> script;
  for (const auto& p : opt.global_scripts) {
    const auto bytes = read_file(p);
    script.insert(script.end(), bytes.begin(), bytes.end());
  }

  std::string blob;
  std::ostringstream cpp;
  cpp << "// Generated by pellam_asset_packer from the page's output folder; do not edit.\n"
      << "#include \"context/assets.hpp\"\n#include \"" << opt.blob_symbol << ".hpp\"\n\n"
      << "namespace pellam::context {\nnamespace {\n";
  if (!assets.disps.empty()) {
    cpp << "constexpr Displacement kDisps[] = {";
    for (const auto& d : assets.disps) cpp << "{" << d.d1 << "u, " << d.d2 << "u}, ";
    cpp << "};\n";
  }
  cpp << "constexpr CspHash kGlobal[] = {{CspHashKind::Script, " << cpp_string(csp_sha256(script)) << "}};\n"
      << "}  // namespace\n\n"
      << "const AssetTable& embedded_asset_table() noexcept {\n";
  if (files.empty()) {
    cpp << "  static const AssetTable table{" << assets.key << "ull, {}, {}};\n";
  } else {
    cpp << "  static const auto blob = " << opt.blob_symbol << "();\n"
        << "  static const AssetEntry entries[] = {\n";
    for (std::size_t slot : assets.order) {
      const File& f = files[slot];
      cpp << "      {std::string_view(" << cpp_string(f.key) << ", " << f.key.size() << "), blob.subspan("
          << blob.size() << ", " << f.stored.size() << ")},\n";
      blob.append(f.stored.begin(), f.stored.end());
    }
    cpp << "  };\n  static const AssetTable table{" << assets.key << "ull, kDisps, entries};\n";
  }
  cpp << "  return table;\n}\n\n"
      << "std::span<const CspHash> embedded_global_hashes() noexcept { return kGlobal; }\n\n"
      << "const PageHashTable& embedded_page_hashes() noexcept {\n"
      << "  static const PageHashTable table{" << pages.key << "ull, {}, {}};\n  return table;\n}\n\n"
      << "}  // namespace pellam::context\n";

  write_if_changed(opt.out_blob, blob);
  write_if_changed(opt.out_cpp, cpp.str());
  return 0;
}
