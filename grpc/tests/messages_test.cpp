/*
 * Pins down the wire format of the cloud messages by exact bytes, by agreement with libprotobuf's
 * generated classes, and by the values and error texts that decoding must give. The table of
 * NewProject cases runs in both directions, so encode, encoded_len and decode have to agree on
 * each entry. Much of it is about presence: an optional field set to zero or empty still goes on
 * the wire, an unset one does not.
 */
#include <gtest/gtest.h>

#include "cloud/messages.hpp"
#include "cloud.pb.h"
#include "cloud_storage.pb.h"

using namespace pellam::cloud;
namespace m = pellam::model;

namespace {
// Takes ints because a constant such as 0xFF in a list of signed chars would be a narrowing error.
// Appending char by char also keeps zero bytes.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}
}  // namespace

TEST(CloudMessages, NewProjectGoldenBytes) {
  struct Case {
    const char* name;
    NewProject p;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", NewProject{}, ""});
  {
    NewProject p;
    p.created_at = 0;
    // Key 0x88 0x01 is the varint 136, that is field 17 with wire type 0.
    cases.push_back({"created_at 0", p, bytes({0x88, 0x01, 0x00})});
  }
  {
    NewProject p;
    p.case_type = -1;
    // A negative int32 is sign-extended to 64 bits, so -1 takes ten varint bytes, not five.
    cases.push_back({"case_type -1", p, bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})});
  }
  {
    NewProject p;
    p.bridges = {1, 300};
    // Packed: one key and the length 3, then 1 as a single byte and 300 as 0xAC 0x02 (44 + 2 *
    // 128).
    cases.push_back({"bridges", p, bytes({0x52, 0x03, 0x01, 0xAC, 0x02})});
  }
  {
    NewProject p;
    p.teeth.push_back({});
    cases.push_back({"empty tooth", p, bytes({0x4A, 0x00})});
    p.teeth[0].type = "";
    cases.push_back({"tooth type empty", p, bytes({0x4A, 0x02, 0x12, 0x00})});
  }
  {
    NewProject p;
    p.project_type = m::Framework{2, 0, 1, 0, 0};
    // Plain zero fields inside the framework are left out, so only fields 1 and 3 appear.
    cases.push_back({"framework", p, bytes({0x62, 0x04, 0x08, 0x02, 0x18, 0x01})});
    p.project_type = m::Impression{0};
    // The chosen alternative is written even with an empty body; otherwise the decoder could not
    // tell which one was set.
    cases.push_back({"impression", p, bytes({0x7A, 0x00})});
    p.project_type = m::FreeMode{};
    cases.push_back({"freemode", p, bytes({0x6A, 0x00})});
    m::SlmFramework slm;
    slm.transversal_connector = 0;
    p.project_type = slm;
    // Unlike the framework's zeros, this zero has presence and is written.
    cases.push_back({"slm", p, bytes({0x5A, 0x02, 0x10, 0x00})});
    p.project_type = m::Prosthetic{};
    p.scanner_data_source = "x";
    cases.push_back({"prosthetic+18", p, bytes({0x82, 0x01, 0x00, 0x92, 0x01, 0x01, 'x'})});
  }
  for (auto& c : cases) {
    EXPECT_EQ(encode(c.p), c.want) << c.name;
    EXPECT_EQ(encoded_len(c.p), c.want.size()) << c.name;
    // Decodes the expected bytes, not encode's output, so matching mistakes in both directions
    // cannot cancel out.
    auto back = decode<NewProject>(c.want);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.p) << c.name;
  }
}

TEST(CloudMessages, ProjectFilesRequestAndBufferTooSmall) {
  ProjectFilesRequest r{"", 0, {"a", ""}};
  // Empty entries of a repeated field are kept, while the empty string and the zero before them
  // vanish.
  EXPECT_EQ(encode(r), bytes({0x1A, 0x01, 0x61, 0x1A, 0x00}));
  char small[2];
  auto e = encode_to(r, std::span<char>(small, 2));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().required, 5u);
}

// libprotobuf's generated classes parse what we encode into the same values.
TEST(CloudMessages, FullNewProjectAgreesWithLibprotobuf) {
  NewProject p;
  p.id = "id-1";
  p.patient_first_name = "Zoë";
  p.case_type = -7;
  p.notes = "n";
  m::Teeth t;
  t.idxs = {11, 12};
  t.shade = "A2";
  t.clamp_tooth = "";
  p.teeth = {t, m::Teeth{}};
  p.bridges = {0, 4294967295u};
  p.created_at = -5;
  p.project_type = m::Prosthetic{1, 2, 0, std::nullopt};
  p.scanner_data_source = "scanner";
  const auto wire = encode(p);
  cloud::NewProject g;
  ASSERT_TRUE(g.ParseFromString(wire));
  EXPECT_EQ(g.id(), "id-1");
  EXPECT_EQ(g.patient_first_name(), "Zoë");
  EXPECT_EQ(g.case_type(), -7);
  ASSERT_EQ(g.teeth_size(), 2);
  EXPECT_EQ(g.teeth(0).idxs(1), 12u);
  EXPECT_TRUE(g.teeth(0).has_clamp_tooth());
  EXPECT_FALSE(g.teeth(1).has_type());
  EXPECT_EQ(g.bridges(1), 4294967295u);
  EXPECT_EQ(g.created_at(), -5);
  ASSERT_TRUE(g.has_prosthetic());
  EXPECT_TRUE(g.prosthetic().has_articulator());
  EXPECT_FALSE(g.prosthetic().has_bite_registration());
  // Byte equality also requires the same field order and packing as libprotobuf.
  EXPECT_EQ(g.SerializeAsString(), wire);
}

TEST(CloudMessages, ReplyDecodingRules) {
  cloud::storage::DownloadResponse g;
  g.add_resp()->set_url("u1");
  auto* o = g.add_resp();
  o->set_url("u2");
  o->set_hash("");
  auto d = decode<DownloadResponse>(g.SerializeAsString());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->resp.size(), 2u);
  EXPECT_FALSE(d->resp[0].hash);
  EXPECT_EQ(d->resp[1].hash, std::optional<std::string>(""));

  // Unknown fields are skipped; the last value of a field wins.
  auto u = decode<Uuid>(bytes({0x0A, 0x01, 'a', 0x10, 0x05, 0x0A, 0x01, 'b', 0x1D, 1, 2, 3, 4}));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->value, "b");

  // Any nonzero varint reads as true, not just 1.
  auto ping = decode<PingResponse>(bytes({0x18, 0x02}));
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->status);

  struct Bad {
    std::string wire;
    std::string text;
  };
  // In order: a length past the end, bad UTF-8 in a nested field, a wrong wire type, a zero tag,
  // and wire type 7 (0x0F & 7).
  const std::vector<Bad> bad = {
      {bytes({0x0A, 0x02}),
       "failed to decode Protobuf message: DownloadResponse.resp: buffer underflow"},
      {bytes({0x0A, 0x03, 0x12, 0x01, 0xFF}),
       "failed to decode Protobuf message: DownloadResponse.resp: DownloadObject.hash: invalid string value: data is "
       "not UTF-8 encoded"},
      {bytes({0x08, 0x01}),
       "failed to decode Protobuf message: DownloadResponse.resp: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {bytes({0x00}), "failed to decode Protobuf message: invalid tag value: 0"},
      {bytes({0x0F}), "failed to decode Protobuf message: invalid wire type value: 7"},
  };
  for (auto& b : bad) {
    auto r = decode<DownloadResponse>(b.wire);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().display(), b.text);
  }
}
