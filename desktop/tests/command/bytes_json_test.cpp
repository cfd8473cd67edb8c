// The bytes reply writer against a plain reference rendering.
#include <random>

#include "harness.hpp"

namespace pellam::command::test {
namespace {

// Widening each byte through std::to_string prints it as a number, not a character. The comma goes
// before every element but the first, so {0, 65, 255} gives "[0,65,255]" and an empty vector gives
// "[]".
std::string reference(const std::vector<std::uint8_t>& bytes) {
  std::string s = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(bytes[i]);
  }
  return s + "]";
}

TEST(BytesJson, MatchesTheReference) {
  // The fixed seed yields the same random bytes on every run, so a failing input can be
  // reproduced.
  std::mt19937 rng(7);
  // The single values sit on both sides of each change in digit count: 9 and 10, 99 and 100.
  std::vector<std::vector<std::uint8_t>> inputs = {{}, {0}, {9}, {10}, {99}, {100}, {255}, {0x00, 0x41, 0xFF}};
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  inputs.push_back(all);
  inputs.push_back(std::vector<std::uint8_t>(all.rbegin(), all.rend()));
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 1000u, 100000u}) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    inputs.push_back(v);
  }
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    const std::string want = reference(in);
    EXPECT_EQ(bytes_json_array_size(in), want.size());
    // The bound is computed from the element count alone, so it must hold whatever the byte values
    // are.
    EXPECT_LE(want.size(), bytes_json_array_max_size(in.size()));
    EXPECT_EQ(bytes_to_json_array(in), want);
    // The writer stays within the size it announced.
    std::string buf(want.size() + 8, '#');
    char* end = write_bytes_json_array(in, buf.data());
    EXPECT_EQ(static_cast<std::size_t>(end - buf.data()), want.size());
    EXPECT_EQ(buf.substr(0, want.size()), want);
    // Eight filler characters follow the expected text; a write past the end would change them.
    EXPECT_EQ(buf.substr(want.size()), std::string(8, '#'));
  }
  EXPECT_EQ(bytes_to_json_array(std::vector<std::uint8_t>{0x00, 0x41, 0xFF}), "[0,65,255]");
}

// A shell channel that only takes JSON texts still gets bytes replies.
TEST(BytesJson, DefaultReplyChannelRendersBytes) {
  // Only the text reply is overridden, so resolve_bytes below runs the inherited version, which
  // must arrive at resolve_json.
  struct TextOnly : ReplyChannel {
    std::string got;
    void resolve_json(std::string text) override { got = std::move(text); }
    void reject(json) override {}
  } channel;
  const std::vector<std::uint8_t> bytes{0x00, 0x41, 0xFF};
  channel.resolve_bytes(bytes);
  EXPECT_EQ(channel.got, "[0,65,255]");
}

}  // namespace
}  // namespace pellam::command::test
