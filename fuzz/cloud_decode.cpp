// The cloud's replies in proto3 wire form. The first byte picks the message;
// a decoded NewProject encodes to exactly encoded_len bytes and decodes back
// equal; decoding is deterministic for every message.
#include <string>

#include "cloud/messages.hpp"
#include "fuzz_support.hpp"

namespace {
using namespace pellam::cloud;

template <class T>
void decode_twice(std::string_view bytes) {
  auto a = decode<T>(bytes);
  auto b = decode<T>(bytes);
  FUZZ_CHECK(a.has_value() == b.has_value());
  if (a) {
    FUZZ_CHECK(*a == *b);
  } else {
    FUZZ_CHECK(a.error().display() == b.error().display());
    FUZZ_CHECK(!a.error().display().empty());
  }
}

void new_project_round_trip(std::string_view bytes) {
  auto a = decode<NewProject>(bytes);
  if (!a) return;
  const std::string wire = encode(*a);
  FUZZ_CHECK(wire.size() == encoded_len(*a));
  auto b = decode<NewProject>(wire);
  FUZZ_CHECK(b.has_value());
  FUZZ_CHECK(*b == *a);
  FUZZ_CHECK(encode(*b) == wire);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz_text(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0: decode_twice<PingResponse>(bytes); break;
    case 1: decode_twice<PresignedUrl>(bytes); break;
    case 2: decode_twice<DownloadObject>(bytes); break;
    case 3: decode_twice<DownloadResponse>(bytes); break;
    case 4: decode_twice<FileExistenceResponse>(bytes); break;
    case 5: decode_twice<Uuid>(bytes); break;
    case 6: decode_twice<Blob>(bytes); break;
    case 7: decode_twice<Empty>(bytes); break;
    default: new_project_round_trip(bytes); break;
  }
  return 0;
}
