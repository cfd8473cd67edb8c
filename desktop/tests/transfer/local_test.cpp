// Mode "local" end to end against the cloud's gRPC test server.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "cloud/calls.hpp"
#include "command/testing.hpp"
#include "fixture.hpp"
#include "log/capture.hpp"
#include "runtime/waits.hpp"
#include "support/stalling_share.hpp"
#include "transfer/transfer.hpp"
#include "worker_fixture.hpp"

namespace pellam::transfer {
namespace {

using namespace testing;

const bool kMode = env::set_app_mode("local");

struct Local : TransferTest {
  void SetUp() override {
    (void)kMode;
    TransferTest::SetUp();
    ::cloud::Uuid id;
    id.set_value("uuid-1");
    cloud_server().script(path::kUpload, Reply{.messages = {bytes_of(id)}});
    // Download answers the file id's text in pieces; "bad" is refused and
    // "broken" breaks after one piece.
    cloud_server().handle(path::kDownload, [](const RecordedCall& c) {
      ::cloud::DownloadRequest req;
      req.ParseFromString(c.messages.at(0));
      if (req.file_id() == "bad")
        return Reply{.messages = {}, .code = grpc::StatusCode::NOT_FOUND, .status_message = "no such file"};
      Reply r{.messages = {}};
      for (int i = 0; i < 3; ++i) {
        ::cloud::Blob b;
        b.set_bytes("<" + req.file_id() + std::to_string(i) + ">");
        r.messages.push_back(bytes_of(b));
      }
      if (req.file_id() == "broken") {
        r.messages.resize(1);
        r.code = grpc::StatusCode::DATA_LOSS;
      }
      return r;
    });
  }
};

TEST_F(Local, UploadStreamsEachFileAndStopsAtTheFirstFailure) {
  const std::string big = random_bytes(10000);
  write_file(dir.path / "a.stl", big);
  write_file(dir.path / "zahn-ü.stl", "");
  EXPECT_TRUE(upload_files(app, "tok", project, {}, std::nullopt, 3));
  EXPECT_TRUE(calls(path::kUpload).empty());

  auto r = upload_files(app, "tok", project, {dir.path / "a.stl", dir.path / "zahn-ü.stl", dir.path / "gone.stl",
                                              dir.path / "a.stl"},
                        std::nullopt, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File does not exist \"" + (dir.path / "gone.stl").native() + "\"");
  auto up = calls(path::kUpload);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].metadata.find("filename")->second, cloud::base64_encode("a.stl"));
  EXPECT_EQ(up[0].metadata.find("project_id")->second, "P1");
  EXPECT_EQ(up[0].metadata.find("authorization")->second, "Bearer tok");
  std::string sent;
  for (auto& m : up[0].messages) {
    ::cloud::UploadChunk c;
    c.ParseFromString(m);
    EXPECT_LE(c.bytes().size(), 4096u);
    sent += c.bytes();
  }
  EXPECT_EQ(sent, big);
  EXPECT_EQ(up[1].metadata.find("filename")->second, cloud::base64_encode("zahn-ü.stl"));
  EXPECT_TRUE(up[1].messages.empty());
  EXPECT_TRUE(calls(path::kFilesExistInProject).empty());
  EXPECT_TRUE(calls(path::kAddProjectFiles).empty());
  EXPECT_TRUE(app->events().empty());

  cloud_server().script(path::kUpload, Reply{.messages = {}, .code = grpc::StatusCode::PERMISSION_DENIED,
                                             .status_message = "nope"});
  auto denied = upload_files(app, "tok", project, {dir.path / "a.stl"}, std::nullopt, 3);
  EXPECT_TRUE(denied.error().starts_with("Couldn't upload file: status: PermissionDenied, message: \"nope\""))
      << denied.error();
}

// On the file service's road each planted name, after a good file, ends
// the batch at once as any failed file does, or is sent only as far as its
// size at the open: the link to pagemap as an empty file, the growing file
// as it was when its read began.
TEST_F(Local, PlantedNamesEndTheUploadAtOnceOrAreSentAsFarAsTheirSize) {
  PlantedNames planted(dir.path / "project");
  MemoryWatch memory;
  const fs::path good = planted.folder / PlantedNames::kGood;
  for (const auto& n : PlantedNames::kNames) {
    SCOPED_TRACE(std::string(n.name));
    const fs::path p = planted.folder / n.name;
    const std::size_t before = calls(path::kUpload).size();
    auto r = ends_within(
        std::chrono::seconds(60), [&] { return upload_files(app, "tok", project, {good, p, good}, std::nullopt, 3); },
        [&] { planted.release(); });
    ASSERT_TRUE(r) << "the upload waited";
    auto up = calls(path::kUpload);
    up.erase(up.begin(), up.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(up.empty());
    EXPECT_EQ(up[0].metadata.find("filename")->second, cloud::base64_encode(PlantedNames::kGood));
    if (n.read == PlantedNames::Read::Refused) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error(), "Couldn't upload file: not a regular file");
      EXPECT_EQ(up.size(), 1u);
      continue;
    }
    ASSERT_TRUE(*r) << r->error();
    ASSERT_EQ(up.size(), 3u);
    std::string sent;
    for (auto& m : up[1].messages) {
      ::cloud::UploadChunk c;
      c.ParseFromString(m);
      sent += c.bytes();
    }
    if (n.read == PlantedNames::Read::Empty) {
      EXPECT_TRUE(up[1].messages.empty());
    } else {
      EXPECT_TRUE(planted.growing->read_as_at_a_moment(sent)) << sent.size();
    }
  }
  EXPECT_LT(memory.peak_growth(), std::size_t{512} << 20);
}

// The file service states no limit of its own: a file above the upload's
// bound would stream all its stated size (a sparse 1 TiB file costs its
// maker nothing). It ends the batch before any byte or connection, as any
// failed file does here.
TEST_F(Local, AFileAboveTheUploadBoundIsRefusedBeforeItIsSent) {
  write_file(dir.path / "a.stl", "first");
  for (const std::uint64_t size : {kTiB, kMaxUploadSize + 1}) {
    SCOPED_TRACE(size);
    sparse_file(dir.path / "huge.stl", size);
    const std::size_t before = calls(path::kUpload).size();
    auto r = ends_within(
        std::chrono::seconds(60),
        [&] { return upload_files(app, "tok", project, {dir.path / "a.stl", dir.path / "huge.stl", dir.path / "a.stl"},
                                  std::nullopt, 3); },
        [] {});
    ASSERT_TRUE(r) << "the huge file was sent";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), "Couldn't upload file: File too large to upload: " + std::to_string(size) +
                              " bytes (at most 5368709120)");
    EXPECT_EQ(calls(path::kUpload).size(), before + 1);  // the first a.stl alone
  }
}

// The file-service road on a share that never answers, silent from the
// look-up on or only in its reads: each upload ends at the read idle limit
// with the cause, and once the share's cap of stuck reads is reached is
// refused at once; 500 tries leave no more than the cap's threads and
// descriptors behind. The share answering again, the file goes up whole:
// that upload has the program's own limit, as a loaded machine may take
// longer than the tries' short one to read 3 MiB through the share.
TEST_F(Local, AFileOnADeadShareEndsItsUploadWithinTheReadIdleLimit) {
  using test_support::StallingShare;
  OnExit restore{[] { runtime::set_read_idle_limit_for_tests(runtime::kReadIdleLimit); }};
  for (const bool reads_only : {false, true}) {
    SCOPED_TRACE(reads_only ? "reads stall" : "every look stalls");
    runtime::set_read_idle_limit_for_tests(std::chrono::milliseconds(300));
    TempDir d;
    StallingShare share(d.path, "/P1", {.stalled = true, .reads_only = reads_only});
    if (share.skipped()) GTEST_SKIP() << share.why_not();
    ASSERT_TRUE(share.up()) << share.why_not();
    fs::create_directories(share.source() / "P1");
    const std::string content = random_bytes(3u << 20, 8);
    write_file(share.source() / "P1" / "slow.stl", content);
    const fs::path p = share.mount() / "P1" / "slow.stl";
    const auto uploads_before = calls(path::kUpload).size();
    tries_on_a_dead_share_stay_bounded(
        [&] { return upload_files(app, "tok", project, {p}, std::nullopt, 3); },
        [&](const std::expected<void, std::string>& r) -> std::string {
          if (r) return "uploaded";
          if (r.error() == "Couldn't upload file: reading the file took too long" ||
              r.error() == "Couldn't upload file: too many reads that never answered are still waiting")
            return "";
          return r.error();
        },
        [&] { share.wake(); });
    ASSERT_TRUE(share.wake());
    ASSERT_TRUE(runtime::testing::eventually([] { return runtime::default_stuck_calls().count() == 0; }))
        << "the reads left behind did not end";
    runtime::set_read_idle_limit_for_tests(runtime::kReadIdleLimit);
    const auto woken = upload_files(app, "tok", project, {p}, std::nullopt, 3);
    ASSERT_TRUE(woken) << woken.error();
    auto sent = calls(path::kUpload);
    ASSERT_GT(sent.size(), uploads_before);
    std::string body;
    for (const auto& m : sent.back().messages) {
      ::cloud::UploadChunk c;
      ASSERT_TRUE(c.ParseFromString(m));
      body += c.bytes();
    }
    EXPECT_EQ(body, content);
  }
}

TEST_F(Local, DownloadFetchesMissingFilesAndKeepsExistingOnFailure) {
  const fs::path folder = dir.path / "project";
  fs::create_directories(folder);
  write_file(folder / "crown.stl", "present");
  write_file(folder / "notes.txt", "old notes");
  project.files = {{"c", "crown.stl"}, {"n", "notes.txt"}, {"x", "new.ply"}, {"e", "../escape.ply"}};
  log::Capture cap;
  auto ok = download_files("tok", folder, project, std::nullopt, std::nullopt);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(slurp(folder / "crown.stl"), "present");
  EXPECT_EQ(slurp(folder / "notes.txt"), "<n0><n1><n2>");
  EXPECT_EQ(slurp(folder / "new.ply"), "<x0><x1><x2>");
  EXPECT_FALSE(fs::exists(dir.path / "escape.ply"));
  EXPECT_EQ(calls(path::kDownload).size(), 2u);
  EXPECT_TRUE(cap.contains("File " + (folder / "new.ply").native() + " downloaded successfully."));

  // A refused or broken download leaves the local file as it was.
  write_file(folder / "notes.txt", "old notes");
  for (std::string id : {"bad", "broken"}) {
    project.files = {{id, "notes.txt"}, {"later", "later.ply"}};
    auto r = download_files("tok", folder, project, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Couldn't download file: status: ")) << r.error();
    EXPECT_EQ(slurp(folder / "notes.txt"), "old notes");
    EXPECT_FALSE(fs::exists(folder / "later.ply"));
    for (auto& e : fs::directory_iterator(folder)) EXPECT_FALSE(e.path().filename().native().starts_with("."));
  }
}

// The stream declares no size: the free space above the reserve bounds it,
// and a project folder behind a link gets nothing.
TEST_F(Local, DownloadStopsBeforeTheDiskReserveAndNeverWritesThroughALink) {
  cloud_server().handle(path::kDownload, [](const RecordedCall&) {
    Reply r{.messages = {}};
    ::cloud::Blob b;
    b.set_bytes(std::string(1 << 20, 'z'));
    for (int i = 0; i < 8; ++i) r.messages.push_back(bytes_of(b));
    return r;
  });
  constexpr std::uint64_t kMiB = 1 << 20, kTotal = 1024 * kMiB;
  const std::uint64_t reserve = detail::disk_reserve(kTotal);
  // 2.5 MiB above the reserve, less what the part file holds.
  detail::set_disk_space_probe_for_tests([&](int fd) -> std::expected<detail::DiskSpace, int> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    const auto free = reserve + 5 * kMiB / 2;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return detail::DiskSpace{free > size ? free - size : 0, kTotal};
  });
  OnExit restore{[] { detail::set_disk_space_probe_for_tests({}); }};
  const fs::path folder = dir.path / "project";
  fs::create_directories(folder);
  write_file(folder / "notes.txt", "old notes");
  project.files = {{"n", "notes.txt"}, {"later", "later.ply"}};
  auto r = download_files("tok", folder, project, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't download file: Download of " + debug_path(folder / "notes.txt") +
                           " stopped: writing on would leave less than " + std::to_string(reserve) +
                           " bytes free on its file system");
  EXPECT_EQ(slurp(folder / "notes.txt"), "old notes");
  EXPECT_FALSE(fs::exists(folder / "later.ply"));
  for (auto& e : fs::directory_iterator(folder)) EXPECT_FALSE(e.path().filename().native().starts_with("."));

  detail::set_disk_space_probe_for_tests({});
  const fs::path outside = dir.path / "outside", linked = dir.path / "linked";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, linked);
  log::Capture cap;
  project.files = {{"k", "authorized_keys.stl"}};
  EXPECT_TRUE(download_files("tok", linked, project, std::nullopt, std::nullopt));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(cap.contains("Couldn't create directory " + linked.native() + " for project(P1): " +
                           debug_path(linked) + " is a symbolic link, not followed"));
}

TEST_F(Local, ManufacturerOfADesignedProjectGetsOnlyDesignResults) {
  struct Case {
    std::optional<std::string> role;
    int state;
    std::vector<std::string> fetched;
  } cases[] = {
      {"Manufacturer", 4, {"a_cad.stl", "a.constructionInfo"}},
      {"manufacturer", 5, {"a_cad.stl", "a.stl", "a.constructionInfo"}},
      {std::nullopt, 4, {"a_cad.stl", "a.stl", "a.constructionInfo"}},
  };
  for (auto& c : cases) {
    TempDir d;
    project.state = c.state;
    project.files = {{"1", "a_cad.stl"}, {"2", "a.stl"}, {"3", "a.constructionInfo"}};
    ASSERT_TRUE(download_files("tok", d.path, project, std::nullopt, c.role));
    std::vector<std::string> got;
    for (auto& f : project.files)
      if (fs::exists(d.path / f.name)) got.push_back(f.name);
    EXPECT_EQ(got, c.fetched) << c.state;
  }
}

TEST_F(Local, FileContentAndDeletion) {
  auto got = get_file_content("tok", "ignored", model::File{"abc", "ignored"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string(got->begin(), got->end()), "<abc0><abc1><abc2>");
  EXPECT_TRUE(get_file_content("tok", "", model::File{"bad", ""}).error().starts_with("status: NotFound"));
  EXPECT_TRUE(get_file_content("tok", "", model::File{"broken", ""}).error().starts_with("Stream error: status: DataLoss"));
  EXPECT_EQ(get_file_content("bad\ntoken", "", model::File{"abc", ""}).error(), "failed to parse metadata value");
  // The stream declares no size: it is stopped once the bound is passed.
  detail::set_file_content_limit_for_tests(18);
  EXPECT_EQ(get_file_content("tok", "", model::File{"abc", ""}).value().size(), 18u);
  EXPECT_EQ(get_file_content("tok", "", model::File{"abcd", ""}).error(), "File too large to read: 21 bytes");
  detail::set_file_content_limit_for_tests(kMaxFileContent);

  // Deletion goes through storage and the registry in this mode too.
  ASSERT_TRUE(delete_project_files("tok", {"a.stl"}, project));
  EXPECT_EQ(calls(path::kDeleteUrl).size(), 1u);
  EXPECT_EQ(calls(path::kDeleteProjectFiles).size(), 1u);
}

// A cancel while the file service holds a file's stream ends the download
// with the cancel's own text and a WARN saying so; the file is not made.
TEST_F(Local, ACancelWhileAStreamIsHeldEndsTheDownloadWithTheCancelText) {
  auto gate = std::make_shared<cloud::testing::Gate>();
  cloud_server().handle(path::kDownload, [gate](const RecordedCall&) {
    ::cloud::Blob b;
    b.set_bytes("late");
    return Reply{.messages = {bytes_of(b)}, .delay = std::chrono::seconds(120), .gate = gate};
  });
  OnExit release{[gate] { gate->open(); }};
  const fs::path folder = dir.path / "project";
  fs::create_directories(folder);
  project.files = {{"late", "late.stl"}};
  runtime::CancellationToken cancel;
  std::thread canceller([this, cancel]() mutable {
    if (runtime::testing::eventually([&] { return !calls(path::kDownload).empty(); }, std::chrono::seconds(60)))
      cancel.cancel();
  });
  log::Capture cap;
  auto r = ends_within(
      std::chrono::seconds(60), [&] { return download_files("tok", folder, project, std::nullopt, std::nullopt, cancel); },
      release.f);
  canceller.join();
  ASSERT_TRUE(r) << "the cancel did not end the download";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "Couldn't download file: the download was cancelled");
  EXPECT_TRUE(cap.contains("Download of project(P1) was cancelled"));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(Local, GivenUpDownloadIsCancelledAndOverBeforeItsEventAndTheNextDownload) {
  // The stalled file's stream says nothing until the gate opens.
  auto gate = std::make_shared<cloud::testing::Gate>();
  cloud_server().handle(path::kDownload, [gate](const RecordedCall& c) {
    ::cloud::DownloadRequest req;
    req.ParseFromString(c.messages.at(0));
    ::cloud::Blob b;
    b.set_bytes("<" + req.file_id() + ">");
    Reply r{.messages = {bytes_of(b)}};
    if (req.file_id() == "late") {
      r.delay = std::chrono::seconds(120);
      r.gate = gate;
    }
    return r;
  });
  log::Capture cap;
  WorkerRun worker(dir.path, dir.path / "projects", std::chrono::milliseconds(300));
  OnExit release{[gate] { gate->open(); }};
  auto stalled = download_msg(project, "stalled"), next = download_msg(project, "next");
  stalled.project.files = {{"late", "late.stl"}};
  next.project.files = {{"n", "next.stl"}};
  worker.send(stalled);
  worker.send(next);
  expect_given_up_download_ends_first(worker, stalled.project, release.f);
  EXPECT_TRUE(cap.contains("Couldn't download project files: no progress for 0 s"));
}

}  // namespace
}  // namespace pellam::transfer
