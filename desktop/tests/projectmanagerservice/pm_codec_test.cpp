// The project-manager protocol codec: the pinned bytes, decoding rules and
// debug forms, cross-checked against libprotobuf's generated classes.
#include <gtest/gtest.h>

#include "project_manager.pb.h"
#include "projectmanagerservice/proto.hpp"

namespace pm = pellam::projectmanagerservice::proto;
namespace gen = Yevo::Quillon::ProjectManager::Proto;

namespace {

// Formats bytes as upper-case hex pairs with one space between them and none at the ends, so empty
// input gives an empty string. The loop variable is unsigned because a signed char of 0x80 or more
// could shift to a negative index into the digit table.
std::string hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
// Takes ints so that values such as 0xFF can be listed without a narrowing error. Appending one
// char at a time keeps embedded zero bytes, which a C string literal would cut short.
std::string bytes(std::initializer_list<int> v) {
  std::string out;
  for (int c : v) out += static_cast<char>(c);
  return out;
}

// The action is a raw int32, so tests can build values that have no name, such as -1. Passing
// nullopt differs from passing an empty Project: the first writes nothing, the second writes a
// zero-length field.
pm::Event request(std::int32_t action, std::optional<pm::Project> p) { return pm::Event{pm::Request{action, std::move(p)}}; }

// Each row is checked in both directions. In the first, 0A opens the request and 07 counts 08 01
// (action 1) plus 12 03 0A 01 61 (project with id "a"); the empty name and colour take no bytes.
// Action -1 is sign-extended to 64 bits, giving a ten-byte varint and, with its tag, length 0B.
TEST(PmCodec, EncodesThePinnedBytes) {
  struct Case {
    const char* what;
    pm::Event event;
    const char* bytes;
  } cases[] = {
      {"add with id a", request(1, pm::Project{"a", "", ""}), "0A 07 08 01 12 03 0A 01 61"},
      {"reset without project", request(2, std::nullopt), "0A 02 08 02"},
      {"one colour", pm::Event{pm::ColorsEvent{{{"r", "#f00", true}}}}, "12 0D 0A 0B 0A 01 72 12 04 23 66 30 30 18 01"},
      {"negative action", request(-1, std::nullopt), "0A 0B 08 FF FF FF FF FF FF FF FF FF 01"},
      {"action 0 without project", request(0, std::nullopt), "0A 00"},
      {"empty project", request(0, pm::Project{}), "0A 02 12 00"},
      {"default colour is still an element", pm::Event{pm::ColorsEvent{{{}}}}, "12 02 0A 00"},
      {"no oneof value", pm::Event{}, ""},
  };
  for (const auto& c : cases) {
    const auto enc = pm::encode(c.event);
    EXPECT_EQ(hex(enc), c.bytes) << c.what;
    // The length is computed separately from the encoding, so the two must agree for every row.
    EXPECT_EQ(pm::encoded_len(c.event), enc.size()) << c.what;
    auto back = pm::decode(enc);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.event) << c.what;
    // The generated classes read the same bytes to the same values.
    gen::Event g;
    ASSERT_TRUE(g.ParseFromString(enc)) << c.what;
    std::string regen;
    g.SerializeToString(&regen);
    // Matching output here shows that libprotobuf also picks this field order and omits the same
    // defaults.
    EXPECT_EQ(hex(regen), c.bytes) << c.what;
  }
}

TEST(PmCodec, DecodingRules) {
  // Unknown action kept; its debug form is the number.
  auto e = pm::decode(bytes({0x0A, 0x02, 0x08, 0x07}));
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<pm::Request>(e->event).action, 7);
  EXPECT_EQ(pm::debug(*e), "Event { event: Some(Request(Request { action: 7, project: None })) }");

  // Three occurrences of colours: three elements, in order.
  e = pm::decode(bytes({0x12, 0x0C, 0x0A, 0x02, 0x18, 0x01, 0x0A, 0x00, 0x0A, 0x04, 0x0A, 0x02, 0x62, 0x62}));
  ASSERT_TRUE(e);
  // This reference points into e, so it must not be used after the next assignment to e.
  const auto& colors = std::get<pm::ColorsEvent>(e->event).colors;
  ASSERT_EQ(colors.size(), 3u);
  EXPECT_TRUE(colors[0].used);
  EXPECT_EQ(colors[2].name, "bb");

  // An unknown varint field 9 inside Project is skipped; a group too.
  e = pm::decode(bytes({0x0A, 0x11, 0x12, 0x0F, 0x0A, 0x01, 0x69, 0x48, 0x05, 0x12, 0x01, 0x6E, 0x4B, 0x08, 0x01,
                        0x4C, 0x1A, 0x01, 0x63}));
  ASSERT_TRUE(e) << e.error().display();
  // The group (4B 08 01 4C) sits between name and colour, so reading "c" shows that skipping
  // stopped exactly after the end tag.
  EXPECT_EQ(*std::get<pm::Request>(e->event).project, (pm::Project{"i", "n", "c"}));

  // Member 2 then member 1: the request only.
  e = pm::decode(bytes({0x12, 0x02, 0x0A, 0x00, 0x0A, 0x02, 0x08, 0x04}));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, request(4, std::nullopt));

  // A repeated project merges into the one held; a repeated action overwrites.
  e = pm::decode(bytes({0x0A, 0x0C, 0x08, 0x01, 0x12, 0x03, 0x0A, 0x01, 0x61, 0x12, 0x03, 0x12, 0x01, 0x62}));
  ASSERT_TRUE(e);
  // The second project carries only a name. Replacing instead of merging would lose id "a".
  EXPECT_EQ(*std::get<pm::Request>(e->event).project, (pm::Project{"a", "b", ""}));
  // Any non-zero varint is true.
  e = pm::decode(bytes({0x12, 0x04, 0x0A, 0x02, 0x18, 0x07}));
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::get<pm::ColorsEvent>(e->event).colors[0].used);

  // Zero bytes are a valid message, the same encoding that an event with no oneof value produces.
  EXPECT_TRUE(pm::decode(""));
}

// Paths run from the outermost message inwards. A bad tag at the top level has no path, since no
// field has been identified yet.
TEST(PmCodec, DecodeErrorsNameThePath) {
  struct Case {
    const char* what;
    std::string in;
    const char* text;
  } cases[] = {
      {"field 0", bytes({0x00, 0x01}), "failed to decode Protobuf message: invalid tag value: 0"},
      {"bad UTF-8 in hex", bytes({0x12, 0x07, 0x0A, 0x05, 0x12, 0x03, 0xFF, 0xFE, 0xFD}),
       "failed to decode Protobuf message: Event.event: ColorsEvent.colors: Color.hex: invalid string value: data is "
       "not UTF-8 encoded"},
      {"bad UTF-8 in project id", bytes({0x0A, 0x05, 0x12, 0x03, 0x0A, 0x01, 0xC3}),
       "failed to decode Protobuf message: Event.event: Request.project: Project.id: invalid string value: data is not "
       "UTF-8 encoded"},
      {"wrong wire type", bytes({0x0A, 0x02, 0x0A, 0x00}),
       "failed to decode Protobuf message: Event.event: Request.action: invalid wire type: LengthDelimited (expected "
       "Varint)"},
      {"length past the end", bytes({0x0A, 0x05, 0x08}), "failed to decode Protobuf message: Event.event: buffer underflow"},
      {"wire type 7", bytes({0x0F}), "failed to decode Protobuf message: invalid wire type value: 7"},
  };
  for (const auto& c : cases) {
    auto r = pm::decode(c.in);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.text) << c.what;
  }
  // Nested unknown groups draw on the budget of 100.
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += static_cast<char>(0x4B);  // start group 9
  auto r = pm::decode(deep);
  ASSERT_FALSE(r);
  // The groups are never closed, so the input is malformed at any depth. Checking the message text
  // is what ties the failure to the limit.
  EXPECT_NE(r.error().display().find("recursion limit reached"), std::string::npos);
}

TEST(PmCodec, DebugForms) {
  // Action 1 prints as its name, and the quote inside the id is escaped; the raw literal holds
  // that backslash as is.
  EXPECT_EQ(pm::debug(request(1, pm::Project{"a\"b", "n", "c"})),
            R"(Event { event: Some(Request(Request { action: Add, project: Some(Project { id: "a\"b", name: "n", color: "c" }) })) })");
  EXPECT_EQ(pm::debug(pm::Event{pm::ColorsEvent{{{"r", "#f00", true}, {"g", "", false}}}}),
            R"(Event { event: Some(Colors(ColorsEvent { colors: [Color { name: "r", hex: "#f00", used: true }, Color { name: "g", hex: "", used: false }] })) })");
  EXPECT_EQ(pm::debug(pm::Event{}), "Event { event: None }");
  for (int v = 0; v <= 5; ++v) EXPECT_TRUE(pm::action_name(v));
  // 6 is the first value past the named range, which starts at 0.
  EXPECT_FALSE(pm::action_name(6));
  EXPECT_EQ(pm::action_name(pm::Action::LoadProject), "LoadProject");
}

}  // namespace
