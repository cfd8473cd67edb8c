// A queued project payload (the page's JSON) on its way to the cloud: the
// conversion never fails, is a fixed point on its own output's keys, and a
// payload that reads as a NewProject goes over the wire and back unchanged.
#include <string>

#include "cloud/messages.hpp"
#include "fuzz_support.hpp"
#include "model/records.hpp"
#include "offline/json_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nlohmann::json;
  using namespace pellam;
  json page = json::parse(fuzz_text(data, size), nullptr, false);
  if (page.is_discarded()) return 0;

  // The stored text of a payload reads back as the same value.
  const std::string stored = offline::compact_json(page);
  FUZZ_CHECK(!stored.empty());
  FUZZ_CHECK(json::parse(stored) == page);

  const json camel = offline::to_camel_case_keys(page);
  FUZZ_CHECK(offline::to_camel_case_keys(camel) == camel);

  json cloud = offline::convert_payload_for_grpc(page);
  // A oneof object becomes its one variant member, or null when it names none.
  const bool oneof = page.is_object() && (page.contains("oneofKind") || page.contains("oneof_kind"));
  if (oneof)
    FUZZ_CHECK(cloud.is_null() || (cloud.is_object() && cloud.size() == 1));
  else
    FUZZ_CHECK(cloud.type() == page.type());
  auto project = model::deserialize_new_project(std::move(cloud));
  if (!project) {
    FUZZ_CHECK(!project.error().message.empty());
    return 0;
  }
  const std::string wire = cloud::encode(*project);
  FUZZ_CHECK(wire.size() == cloud::encoded_len(*project));
  auto back = cloud::decode<model::NewProject>(wire);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *project);
  return 0;
}
