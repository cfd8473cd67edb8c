// The project-manager service's Event messages in wire form: a decoded event
// encodes to exactly encoded_len bytes, decodes back equal, re-encodes to the
// same bytes, and its debug form can be written.
#include <string>

#include "fuzz_support.hpp"
#include "projectmanagerservice/proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace proto = pellam::projectmanagerservice::proto;
  auto event = proto::decode(fuzz_text(data, size));
  if (!event) return 0;
  const std::string wire = proto::encode(*event);
  FUZZ_CHECK(wire.size() == proto::encoded_len(*event));
  auto back = proto::decode(wire);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *event);
  FUZZ_CHECK(proto::encode(*back) == wire);
  FUZZ_CHECK(!proto::debug(*event).empty());
  return 0;
}
