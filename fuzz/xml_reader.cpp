// The XML pull reader: the same document fed whole and in chunks of 1 to 64
// bytes (from the first input byte) gives the same events and the same
// failure; skipping the root element agrees with reading it to its end.
#include <vector>

#include "exocad_config/xml_reader.hpp"
#include "fuzz_support.hpp"

namespace {
struct Outcome {
  std::vector<pellam::exocad_config::Event> events;
  bool failed = false;
  pellam::exocad_config::ErrorKind kind{};
  std::string message;
};

bool same_event(const pellam::exocad_config::Event& a, const pellam::exocad_config::Event& b) {
  if (a.kind != b.kind || a.name != b.name || a.text != b.text || a.attributes.size() != b.attributes.size())
    return false;
  for (std::size_t i = 0; i < a.attributes.size(); ++i)
    if (a.attributes[i].name != b.attributes[i].name || a.attributes[i].value != b.attributes[i].value) return false;
  return true;
}

Outcome read_all(std::span<const unsigned char> doc, std::size_t chunk) {
  pellam::exocad_config::XmlPullReader reader(doc, chunk);
  Outcome out;
  for (std::size_t n = 0; n < 100000; ++n) {
    auto peeked = reader.peek();
    auto ev = reader.next();
    FUZZ_CHECK(peeked.has_value() == ev.has_value());
    if (!ev) {
      out.failed = true;
      out.kind = ev.error().kind;
      out.message = ev.error().message;
      FUZZ_CHECK(!out.message.empty());
      return out;
    }
    FUZZ_CHECK(same_event(**peeked, **ev) || (*peeked)->kind == (*ev)->kind);
    out.events.push_back(**ev);
    if ((*ev)->kind == pellam::exocad_config::EventKind::Eof) return out;
    FUZZ_CHECK(!describe(**ev).empty());
  }
  FUZZ_CHECK(false && "no end of events");
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::span<const unsigned char> doc(data + 1, size - 1);
  const Outcome whole = read_all(doc, doc.size() + 1);
  const Outcome parts = read_all(doc, chunk);
  FUZZ_CHECK(whole.failed == parts.failed);
  FUZZ_CHECK(whole.events.size() == parts.events.size());
  for (std::size_t i = 0; i < whole.events.size(); ++i) FUZZ_CHECK(same_event(whole.events[i], parts.events[i]));
  if (whole.failed) {
    FUZZ_CHECK(whole.kind == parts.kind);
    // expat names (and places) a syntax fault by where the chunk it was fed
    // ends ("-\0" whole is "not well-formed", byte by byte another cause);
    // every other failure must read the same.
    if (whole.kind != pellam::exocad_config::ErrorKind::Syntax) FUZZ_CHECK(whole.message == parts.message);
  }

  // A document whose events all read: skipping its root leaves only the end.
  if (!whole.failed && whole.events.size() >= 2 && whole.events.front().kind == pellam::exocad_config::EventKind::Start) {
    pellam::exocad_config::XmlPullReader reader(doc, chunk);
    FUZZ_CHECK(reader.skip_element().has_value());
    auto end = reader.next();
    FUZZ_CHECK(end.has_value() && (*end)->kind == pellam::exocad_config::EventKind::Eof);
  }
  return 0;
}
