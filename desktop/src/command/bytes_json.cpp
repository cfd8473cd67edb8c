// The bytes reply of get_file_content: a JSON array of decimal byte values.
// Files may be hundreds of megabytes, so the text is written in one pass,
// each byte one fixed 4-char store from a table.
#include <array>
#include <cstring>

#include "command/invocation.hpp"

namespace pellam::command {
namespace {

struct Entry {
  std::array<char, 4> chars;  // digits then ',' (padded)
  std::uint8_t len;           // digits + 1
};

constexpr std::array<Entry, 256> make_table() {
  std::array<Entry, 256> t{};
  for (int b = 0; b < 256; ++b) {
    Entry e{};
    int n = 0;
    if (b >= 100) e.chars[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) e.chars[n++] = static_cast<char>('0' + (b / 10) % 10);
    e.chars[n++] = static_cast<char>('0' + b % 10);
    e.chars[n++] = ',';
    e.len = static_cast<std::uint8_t>(n);
    t[b] = e;
  }
  return t;
}

constexpr std::array<Entry, 256> kTable = make_table();

}  // namespace

std::size_t bytes_json_array_size(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 2;
  // '[' plus digits and ',' per byte (the last ',' becomes ']'). Counted in
  // blocks with plain compares so the compiler can vectorise the loop.
  std::size_t n = 1 + 2 * bytes.size();
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t block = left < 65536 ? left : 65536;
    std::uint32_t extra = 0;
    for (std::size_t i = 0; i < block; ++i) extra += static_cast<std::uint32_t>(p[i] >= 10) + (p[i] >= 100);
    n += extra;
    p += block;
    left -= block;
  }
  return n;
}

char* write_bytes_json_array(std::span<const std::uint8_t> bytes, char* out) {
  *out++ = '[';
  if (bytes.empty()) {
    *out++ = ']';
    return out;
  }
  const std::size_t last = bytes.size() - 1;
  const std::uint8_t* p = bytes.data();
  // A 4-char store overruns its entry by at most two chars, which the next
  // entry (two chars at least) overwrites; the last entry is copied exactly.
  for (std::size_t i = 0; i < last; ++i) {
    const Entry& e = kTable[p[i]];
    std::memcpy(out, e.chars.data(), 4);
    out += e.len;
  }
  const Entry& e = kTable[p[last]];
  std::memcpy(out, e.chars.data(), e.len);
  out += e.len;
  out[-1] = ']';
  return out;
}

std::size_t bytes_json_array_max_size(std::size_t n) { return n == 0 ? 2 : 1 + 4 * n; }

std::string bytes_to_json_array(std::span<const std::uint8_t> bytes) {
  // One pass into a buffer reserved once for the longest form; the pages of
  // the unused tail are never touched.
  std::string s;
  s.resize_and_overwrite(bytes_json_array_max_size(bytes.size()), [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(write_bytes_json_array(bytes, buf) - buf);
  });
  return s;
}

void ReplyChannel::resolve_bytes(std::vector<std::uint8_t> bytes) { resolve_json(bytes_to_json_array(bytes)); }

}  // namespace pellam::command
