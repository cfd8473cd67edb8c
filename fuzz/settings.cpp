// settings.json text: whatever the strict reader accepts, written back by the
// writer, reads back equal, and the writer's text is a fixed point.
#include "fuzz_support.hpp"
#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellam::settings;
  auto first = parse_settings_text(fuzz_text(data, size));
  if (!first) return 0;
  const std::string text = write_settings_text(*first);
  auto again = parse_settings_text(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *first);
  FUZZ_CHECK(write_settings_text(*again) == text);
  // The JSON-value reader agrees with the text reader.
  auto value = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!value.is_discarded());
  auto from_value = read_settings(value);
  FUZZ_CHECK(from_value.has_value() && *from_value == *first);
  return 0;
}
