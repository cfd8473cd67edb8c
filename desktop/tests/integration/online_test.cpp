// The scan and design flows and manual_upload_files online, in mode "s3":
// the cloud's gRPC test server hands out URLs of the presigned-storage
// stand-in, and the tests check what both of them received.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command/bodies.hpp"
#include "integration/integration.hpp"
#include "log/capture.hpp"
#include "transfer/fixture.hpp"
#include "tools_fixture.hpp"

namespace pellam::integration {
namespace {

using namespace testing;
namespace cloud_path = pellam::cloud::path;
using transfer::testing::bytes_of;
using transfer::testing::cloud_server;
using transfer::testing::PresignServer;
using transfer::testing::RecordedCall;
using transfer::testing::Reply;
using transfer::testing::sha256sum;

const bool kMode = env::set_app_mode("s3");

// No offline store is managed here: an online flow that touched it would fail.
struct Online : ToolsTest {
  PresignServer storage;
  std::size_t mark = 0;

  void SetUp() override {
    (void)kMode;
    ToolsTest::SetUp();
    auto& srv = cloud_server();
    mark = srv.calls().size();
    // A result whose name starts with "fail" is refused by the storage.
    srv.handle(cloud_path::kGenerateUploadUrl, [this](const RecordedCall& c) {
      ::cloud::storage::UploadUrlRequest req;
      req.ParseFromString(c.messages.at(0));
      const std::string name = req.key().substr(req.key().rfind('/') + 1);
      ::cloud::storage::PresignedUrl r;
      r.set_url(storage.url(name, name.starts_with("fail") ? "&status=500" : ""));
      return Reply{.messages = {bytes_of(r)}};
    });
    srv.script(cloud_path::kFilesExistInProject, Reply{});
    srv.script(cloud_path::kAddProjectFiles, Reply{});
    srv.script(cloud_path::kGenerateDownloadUrl, Reply{});
  }

  std::vector<RecordedCall> calls(const std::string& method) const { return transfer::testing::calls_since(mark, method); }
  std::vector<std::string> upload_keys() const {
    std::vector<std::string> out;
    for (auto& c : calls(cloud_path::kGenerateUploadUrl)) {
      ::cloud::storage::UploadUrlRequest req;
      req.ParseFromString(c.messages.at(0));
      out.push_back(req.key());
    }
    return out;
  }
  // The registrations (AddProjectFiles requests), with their bytes as sent.
  struct Registration {
    std::string project_id;
    std::int32_t state;
    std::vector<std::string> names;
    std::string raw;
  };
  std::vector<Registration> registrations() const {
    std::vector<Registration> out;
    for (auto& c : calls(cloud_path::kAddProjectFiles)) {
      ::cloud::ProjectFilesRequest req;
      req.ParseFromString(c.messages.at(0));
      out.push_back({req.project_id(), req.state(), {req.filenames().begin(), req.filenames().end()},
                     c.messages.at(0)});
    }
    return out;
  }
  void cloud_holds(const std::string& name, const std::string& content) {
    transfer::testing::write_file(storage.store.path / name, content);
    ::cloud::storage::DownloadResponse r;
    auto* o = r.add_resp();
    o->set_url(storage.url(name));
    cloud_server().script(cloud_path::kGenerateDownloadUrl, Reply{.messages = {bytes_of(r)}});
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(Online, ScanUploadsTheResultsRegistersThemAsScannedThenTellsThePage) {
  struct Case {
    const char* device;
    std::optional<bool> online;
    const char* logged;
  } cases[] = {
      {"", std::nullopt, "Checking online status before upload: None"},
      {"INTRAORAL", true, "Checking online status before upload: Some(true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    mark = cloud_server().calls().size();
    app = std::make_shared<RecordingApp>();
    auto m = msg(c.device);
    m.isOnline = c.online;
    log::Capture cap;
    auto r = scan::run_scan(app, m);
    ASSERT_TRUE(r) << r.error();

    const auto result = folder() / "a.stl";
    EXPECT_EQ(sha256sum(storage.store.path / "a.stl"), sha256sum(result));
    EXPECT_EQ(upload_keys(), std::vector<std::string>{"2024/05/06/lab/p1/a.stl"});
    const auto reg = registrations();
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].project_id, "p1");
    EXPECT_EQ(reg[0].state, 3);
    EXPECT_EQ(reg[0].names, std::vector<std::string>{"a.stl"});
    EXPECT_EQ(calls(cloud_path::kAddProjectFiles).at(0).metadata.find("authorization")->second, "Bearer tok");
    // Progress while uploading, the page told once at the end.
    const auto names = event_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "project_synced");
    EXPECT_EQ(std::count(names.begin(), names.end(), "project_synced"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "upload_file_progress"), static_cast<long>(names.size()) - 1);
    EXPECT_EQ(app->events().back().payload_text, "\"p1\"");
    EXPECT_TRUE(cap.contains(c.logged));
    EXPECT_TRUE(cap.contains("Scan completed successfully for project: p1"));
    EXPECT_FALSE(stdfs::exists(folder() / ".notify"));
  }
}

// A failed upload fails the flow with its text and the page hears nothing.
TEST_F(Online, UploadFailureFailsTheFlowWithoutAnEvent) {
  struct Case {
    const char* flow;
    const char* result;
    std::function<void()> cloud;
    std::string error;
  } cases[] = {
      {"scan", "fail.stl", [] {},
       "Upload completed with errors. Duplicates: []. Errors: [\"Failed to upload fail.stl: Upload failed with status: "
       "500 Internal Server Error\"]"},
      {"scan", "a.stl",
       [] {
         ::cloud::FileExistenceResponse r;
         r.add_existing_filenames("a.stl");
         cloud_server().script(cloud_path::kFilesExistInProject, Reply{.messages = {bytes_of(r)}});
       },
       "The following files already exist and were not uploaded: [\"a.stl\"]"},
      {"design", "crown_cad.stl",
       [] {
         cloud_server().script(cloud_path::kAddProjectFiles,
                               Reply{.messages = {}, .code = grpc::StatusCode::INTERNAL, .status_message = "db down"});
       },
       "Failed to register uploaded files: status: Internal, message: \"db down\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow + std::string(" ") + c.result);
    app = std::make_shared<RecordingApp>();
    cloud_server().script(cloud_path::kFilesExistInProject, Reply{});
    cloud_server().script(cloud_path::kAddProjectFiles, Reply{});
    c.cloud();
    ::setenv("FAKE_RESULT", c.result, 1);
    auto m = msg();
    m.isOnline = true;
    std::expected<void, std::string> r;
    if (std::string_view(c.flow) == "scan") {
      ::setenv("FAKE_MODE", "rename", 1);
      r = scan::run_scan(app, m);
    } else {
      ::setenv("FAKE_MODE", "exit0", 1);
      cloud_holds("prev.stl", "previous scan");
      m.project.files = {{"f1", "prev.stl"}};
      m.appType = "dental_cad_app";
      r = design::design(app, m);
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_FALSE(synced());
  }
}

TEST_F(Online, DesignDownloadsFirstThenUploadsTheNewFilesAsDesigned) {
  cloud_holds("prev.stl", "previous scan");
  ::setenv("FAKE_MODE", "exit0", 1);
  ::setenv("FAKE_RESULT", "crown_cad.stl", 1);
  auto m = msg();
  m.isOnline.reset();
  m.appType = "dental_cad_app";
  m.project.files = {{"f1", "prev.stl"}};
  log::Capture cap;
  auto r = design::design(app, m);
  ASSERT_TRUE(r) << r.error();

  const auto f = folder();
  const std::string dp_name = f.filename().native() + ".dentalProject";
  // The CAD program found the cloud's file already in the folder.
  EXPECT_EQ(recorded()["folder"], nlohmann::json({dp_name, "prev.stl"}));
  EXPECT_EQ(test_support::read_file(f / "prev.stl"), "previous scan");
  // Only what the cloud does not hold goes up, registered as designed.
  EXPECT_EQ(sorted(upload_keys()),
            (std::vector<std::string>{"2024/05/06/lab/p1/" + dp_name, "2024/05/06/lab/p1/crown_cad.stl"}));
  EXPECT_EQ(sha256sum(storage.store.path / "crown_cad.stl"), sha256sum(f / "crown_cad.stl"));
  const auto reg = registrations();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].project_id, "p1");
  EXPECT_EQ(reg[0].state, 4);
  EXPECT_EQ(sorted(reg[0].names), (std::vector<std::string>{dp_name, "crown_cad.stl"}));
  EXPECT_EQ(event_names().back(), "project_synced");
  EXPECT_EQ(app->events().back().payload_text, "\"p1\"");
  EXPECT_TRUE(cap.contains("uploading files: [\"" + (f / reg[0].names[0]).native() + "\", \"" +
                           (f / reg[0].names[1]).native() + "\"]"));
}

// A file a neighbour planted in the project folder that states 1 TiB (and
// holds nothing) holds up neither the design's download nor its CAD start:
// it is left out of the local digests unread, the folder's real file is
// still recognised, and the upload afterwards fails that file alone.
TEST_F(Online, APlantedHugeFileHoldsUpNeitherTheDesignNorItsRealFiles) {
  ::setenv("FAKE_MODE", "exit0", 1);
  ::setenv("FAKE_RESULT", "crown_cad.stl", 1);
  transfer::testing::write_file(storage.store.path / "prev.stl", "previous scan");
  ::cloud::storage::DownloadResponse listed;
  auto* o = listed.add_resp();
  o->set_url(storage.url("prev.stl"));
  o->set_hash(sha256sum(storage.store.path / "prev.stl"));
  cloud_server().script(cloud_path::kGenerateDownloadUrl, Reply{.messages = {bytes_of(listed)}});
  auto m = design_msg();
  m.isOnline = true;
  m.project.files = {{"f1", "prev.stl"}};
  stdfs::create_directories(folder());
  transfer::testing::write_file(folder() / "prev.stl", "previous scan");
  const auto run = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = design::design(app, m);
    return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  };
  const auto usual = run();
  ASSERT_TRUE(usual.first) << usual.first.error();

  transfer::testing::sparse_file(folder() / "huge.stl", transfer::testing::kTiB);
  stdfs::remove(record);
  log::Capture cap;
  const auto planted = run();
  // The CAD program ran, with the real file in place and not fetched again.
  EXPECT_TRUE(stdfs::exists(record));
  EXPECT_TRUE(cap.contains("Cloud file: prev.stl, is already present. Skip downloading..."));
  EXPECT_LT(planted.second, usual.second + std::chrono::seconds(20));
  ASSERT_FALSE(planted.first);
  EXPECT_EQ(planted.first.error(), "Upload completed with errors. Duplicates: []. Errors: [\"Failed to upload huge.stl: "
                                   "File too large to upload: 1099511627776 bytes (at most 5368709120)\"]");
  const auto reg = registrations();
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(sorted(reg[1].names), sorted(reg[0].names));  // the others were stored and registered
}

TEST_F(Online, DesignStopsWhenTheDownloadFails) {
  ::setenv("FAKE_MODE", "exit0", 1);
  auto m = msg();
  m.isOnline = true;
  m.appType = "dental_cad_app";
  log::Capture cap;
  // The cloud lists nothing for the project.
  auto r = design::design(app, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No downloadable files found for this project.");
  EXPECT_TRUE(cap.contains("No downloadable files found for this project."));
  EXPECT_FALSE(stdfs::exists(record));  // the CAD program never started
  EXPECT_TRUE(calls(cloud_path::kGenerateUploadUrl).empty());
  EXPECT_TRUE(app->events().empty());
}

// manual_upload_files hands the project's own state and the managed
// cancellation signal to the upload.
TEST_F(Online, ManualUploadRegistersWithTheProjectsOwnState) {
  command::CommandBodies bodies;
  register_local_tool_commands(bodies);
  const auto file = tmp.path / "picked.stl";
  transfer::testing::write_file(file, "picked");
  struct Case {
    std::int32_t state;
    std::vector<std::string> paths;
    bool cancelled;
    std::optional<std::string> error;  // a part of the reply; none: uploaded and registered
  } cases[] = {
      {13, {file.native()}, false, std::nullopt},
      {0, {file.native()}, false, std::nullopt},  // Draft: no state field on the wire
      {5, {}, false, "No files to upload"},
      {5, {file.native()}, true, "upload cancelled\"]"},
      {14, {file.native()}, false, "Invalid project state: UnknownEnumValue(14)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    mark = cloud_server().calls().size();
    auto p = msg().project;
    p.state = c.state;
    auto progress = std::make_shared<UploadProgressState>();
    if (c.cancelled) progress->cancel.cancel();
    auto r = bodies.manual_upload_files(app, "tok", c.paths, p, progress);
    const auto reg = registrations();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(*c.error), std::string::npos) << r.error();
      EXPECT_TRUE(reg.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(reg.size(), 1u);
    ::cloud::ProjectFilesRequest want;
    want.set_project_id("p1");
    want.set_state(c.state);
    want.add_filenames("picked.stl");
    EXPECT_EQ(reg[0].raw, bytes_of(want));
  }
  EXPECT_EQ(test_support::read_file(storage.store.path / "picked.stl"), "picked");
}

// One file that cannot be uploaded (here it states 1 TiB) fails the manual
// upload by its name, alone: the picked files around it are stored and
// registered.
TEST_F(Online, ManualUploadOfAHugeFileFailsItAloneAndRegistersTheOthers) {
  command::CommandBodies bodies;
  register_local_tool_commands(bodies);
  transfer::testing::write_file(tmp.path / "a.stl", "first");
  transfer::testing::write_file(tmp.path / "b.stl", "second");
  transfer::testing::sparse_file(tmp.path / "huge.stl", transfer::testing::kTiB);
  auto r = bodies.manual_upload_files(app, "tok",
                                      {(tmp.path / "a.stl").native(), (tmp.path / "huge.stl").native(),
                                       (tmp.path / "b.stl").native()},
                                      msg().project, std::make_shared<UploadProgressState>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Upload completed with errors. Duplicates: []. Errors: [\"Failed to upload huge.stl: File too "
                       "large to upload: 1099511627776 bytes (at most 5368709120)\"]");
  EXPECT_EQ(test_support::read_file(storage.store.path / "a.stl"), "first");
  EXPECT_EQ(test_support::read_file(storage.store.path / "b.stl"), "second");
  const auto reg = registrations();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].names, (std::vector<std::string>{"a.stl", "b.stl"}));
}

}  // namespace
}  // namespace pellam::integration
