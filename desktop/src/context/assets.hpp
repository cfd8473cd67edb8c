// The page's files, stored as Brotli streams in the program's constant data
// behind a perfect-hash index, and the rules that turn a request path of the
// page's origin into a table key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/phf.hpp"

namespace pellam {
class AppHandle;
}

namespace pellam::context {

struct AssetEntry {
  std::string_view key;                  // "/index.html"
  std::span<const unsigned char> stored;  // one complete Brotli stream
};

struct AssetTable {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> disps;
  std::span<const AssetEntry> entries;  // in slot order
};

enum class CspHashKind { Script, Style };

struct CspHash {
  CspHashKind kind;
  std::string_view value;  // "'sha256-<base64>'"
  friend bool operator==(const CspHash&, const CspHash&) = default;
};

struct PageHashEntry {
  std::string_view key;
  std::span<const CspHash> hashes;
};

struct PageHashTable {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> disps;
  std::span<const PageHashEntry> entries;
};

// Lends the stored streams, in slot order, without copying them.
class AssetIter {
 public:
  AssetIter(std::span<const AssetEntry> entries) : rest_(entries) {}
  std::optional<std::pair<std::string_view, std::span<const unsigned char>>> next() noexcept {
    if (rest_.empty()) return std::nullopt;
    const AssetEntry& e = rest_.front();
    rest_ = rest_.subspan(1);
    return std::pair{e.key, e.stored};
  }
  std::size_t remaining() const noexcept { return rest_.size(); }

 private:
  std::span<const AssetEntry> rest_;
};

// The window shell's asset interface.
class Assets {
 public:
  virtual ~Assets() = default;
  virtual void setup(AppHandle& app) const = 0;
  // Plain bytes of the file, or nothing (unknown key or broken stream).
  virtual std::optional<std::vector<unsigned char>> get(std::string_view key) const = 0;
  virtual AssetIter iter() const = 0;
  // Global hashes first, then those of the page, if any.
  virtual std::vector<CspHash> csp_hashes(std::string_view html_path) const = 0;
};

class AssetStore final : public Assets {
 public:
  AssetStore(AssetTable table, std::span<const CspHash> global_hashes, PageHashTable page_hashes) noexcept
      : table_(table), global_(global_hashes), pages_(page_hashes) {}

  void setup(AppHandle&) const override {}
  std::optional<std::vector<unsigned char>> get(std::string_view key) const override;
  AssetIter iter() const override { return AssetIter(table_.entries); }
  std::vector<CspHash> csp_hashes(std::string_view html_path) const override;

  // Exact, case-sensitive lookup; no allocation.
  const AssetEntry* find(std::string_view key) const noexcept;
  const AssetTable& table() const noexcept { return table_; }

 private:
  AssetTable table_;
  std::span<const CspHash> global_;
  PageHashTable pages_;
};

// The table that the build packed from the page's output folder.
const AssetTable& embedded_asset_table() noexcept;
std::span<const CspHash> embedded_global_hashes() noexcept;
const PageHashTable& embedded_page_hashes() noexcept;

// Decompresses one stored stream through 4,096-byte buffers; nothing when
// the stream is broken or truncated.
std::optional<std::vector<unsigned char>> brotli_decompress(std::span<const unsigned char> stored);

// Request path (URL path without query) -> table key, before the fall-backs.
std::string request_path_to_relative(std::string_view request_path);  // steps 1-3
std::string asset_key(std::string_view relative_path);                   // step 4

struct ServedAsset {
  std::string key;        // the key that hit
  std::string mime_type;  // by the key's extension
  std::vector<unsigned char> bytes;
};

struct AssetNotFound {
  std::string path;
  std::string message() const { return "asset not found: " + path; }
};

// Serves a request of the page's own origin: the key, then ".html", then
// "/index.html" appended, then the entry document.
std::expected<ServedAsset, AssetNotFound> serve_asset(const Assets& assets, std::string_view request_path);

// MIME type by extension; module scripts must get a JavaScript type.
std::string_view mime_type_for(std::string_view key) noexcept;

}  // namespace pellam::context
