// Payloads produced by a real JSON.stringify under node, read by our readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "model/records.hpp"

using namespace pellam::model;

namespace {
// Anything that goes wrong, be it a failed popen or a non-zero exit, comes back as an empty
// string, so a caller has one thing to test. The single quotes keep a path with spaces as one
// shell argument.
std::string run_node(const std::string& script) {
  std::string cmd = "node '" + script + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for node and yields its exit status. Output gathered before a failed exit is
  // dropped, so half a payload is not parsed.
  if (::pclose(p) != 0) return {};
  return out;
}
}  // namespace

TEST(NodeStringify, PagePayloadsRead) {
  const std::string text = run_node(std::string(PELLAM_SOURCE_DIR) + "/desktop/tests/model/page_project.js");
  // Must stop the test here, because empty text is not valid JSON for the parse below.
  ASSERT_FALSE(text.empty()) << "node did not run";
  const json args = json::parse(text);

  auto msg = deserialize_auth_project_msg(args.at("msg"));
  ASSERT_TRUE(msg) << msg.error().message;
  EXPECT_EQ(msg->token, "tok");
  EXPECT_EQ(msg->isOnline, true);
  EXPECT_EQ(msg->deviceType, "INTRAORAL");
  const Project& p = msg->project;
  EXPECT_EQ(p.patient_first_name, "Zoë");
  EXPECT_EQ(p.patient_last_name, "O\"Neil");
  EXPECT_EQ(p.case_name, "Bridge\n13-15");
  // The C++ literal doubles the backslash; the name itself holds just one, as in lower\jaw.stl.
  EXPECT_EQ(p.files, (std::vector<File>{{"f1", "upper.stl"}, {"f2", "lower\\jaw.stl"}}));
  ASSERT_EQ(p.teeth.size(), 1u);
  EXPECT_EQ(p.teeth[0].idxs, (std::vector<std::uint32_t>{4, 5, 6}));
  EXPECT_FALSE(p.teeth[0].type);
  EXPECT_FALSE(p.teeth[0].material);
  // Both ends of the u32 range, in an order that sorting would change.
  EXPECT_EQ(p.bridges, (std::vector<std::uint32_t>{4294967295u, 0}));
  EXPECT_EQ(p.created_at, "1700000000123");
  EXPECT_FALSE(p.assigned_at);
  ASSERT_EQ(p.transfers.size(), 1u);
  EXPECT_EQ(p.transfers[0].project_state, 3);
  // Checked first because dereferencing an empty optional is undefined; std::get then throws if
  // the variant holds another alternative.
  ASSERT_TRUE(p.project_type);
  EXPECT_EQ(std::get<Prosthetic>(*p.project_type), (Prosthetic{1, 2, std::nullopt, std::nullopt}));

  // notes sorts before state, so its fault is the one reported.
  auto bad = deserialize_project(args.at("bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: integer `12`, expected a string");

  auto dyn = deserialize_dynamic_scan_params(args.at("dyn"));
  ASSERT_TRUE(dyn) << dyn.error().message;
  EXPECT_EQ(fmt_dynamic_scan_params(*dyn),
            R"(DynamicScanParams { request: Some(RequestParams { action: 3, project: Some(ProjectData { id: "i", name: "n", color: "#fff" }) }), colors_event: None })");
}
