// Request paths of the page's origin to asset keys. Contracts: a key is
// rooted, has no "." or empty component and no back-slash, and is its own
// key again; a served asset is the table's entry under the key that hit.
#include <string>

#include "context/assets.hpp"
#include "fuzz_support.hpp"

namespace {
using namespace pellam::context;

void check_key(const std::string& key) {
  const bool drive = key.size() >= 2 && key[1] == ':' &&
                     ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= 'a' && key[0] <= 'z'));
  const std::size_t root = drive ? 2 : 0;
  // A bare drive ("C:") is its own key; it names no file of the page.
  FUZZ_CHECK((drive && key.size() == 2) || (key.size() > root && key[root] == '/'));
  FUZZ_CHECK(key.find('\\') == std::string::npos);
  FUZZ_CHECK(key == "/" || key.back() != '/');
  FUZZ_CHECK(key.find("//") == std::string::npos);
  FUZZ_CHECK(key.find("/./") == std::string::npos && !key.ends_with("/."));
  FUZZ_CHECK(asset_key(key) == key);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const AssetStore store(embedded_asset_table(), embedded_global_hashes(), embedded_page_hashes());
  const std::string_view request = fuzz_text(data, size);

  const std::string relative = request_path_to_relative(request);
  check_key(asset_key(relative));
  check_key(asset_key(request));

  auto served = serve_asset(store, request);
  // The entry document is the last fall-back, so every path is served.
  FUZZ_CHECK(served.has_value());
  check_key(served->key);
  FUZZ_CHECK(store.find(served->key) != nullptr);
  FUZZ_CHECK(served->mime_type == mime_type_for(served->key));
  return 0;
}
