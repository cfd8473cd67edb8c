// Mode "s3" end to end: the cloud's gRPC test server hands out URLs of a
// real local HTTP server that checks what a presigned storage would.
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/calls.hpp"
#include "command/bodies.hpp"
#include "command/testing.hpp"
#include "fixture.hpp"
#include "log/capture.hpp"
#include "runtime/bounded.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waits.hpp"
#include "support/child_test.hpp"
#include "support/fuse_mount.hpp"
#include "support/stalling_share.hpp"
#include "transfer/http.hpp"
#include "transfer/transfer.hpp"
#include "worker_fixture.hpp"

namespace pellam::transfer {
namespace {

using namespace testing;

const bool kMode = env::set_app_mode("s3");

struct S3 : TransferTest {
  PresignServer storage;

  void SetUp() override {
    (void)kMode;
    TransferTest::SetUp();
    auto& srv = cloud_server();
    project.state = 3;
    srv.handle(path::kGenerateUploadUrl, [this](const RecordedCall& c) { return upload_url(c); });
    srv.script(path::kFilesExistInProject, Reply{});
    srv.script(path::kAddProjectFiles, Reply{});
    srv.script(path::kDeleteUrl, Reply{});
    srv.script(path::kDeleteProjectFiles, Reply{});
  }
  void TearDown() override { detail::set_request_timeout_for_tests(std::chrono::seconds(600)); }

  // Upload URLs name the key's last part; a name's prefix picks a behaviour.
  Reply upload_url(const RecordedCall& c) {
    ::cloud::storage::UploadUrlRequest req;
    req.ParseFromString(c.messages.at(0));
    const std::string name = req.key().substr(req.key().rfind('/') + 1);
    std::string extra;
    if (name.starts_with("fail")) extra = "&status=500";
    if (name.starts_with("teapot")) extra = "&status=599";
    if (name.starts_with("sink")) extra = "&sink=1";
    std::string url = storage.url(name, extra);
    if (name.starts_with("forbidden")) url = storage.base() + "/" + name + "?X-Amz-Signature=bad";
    if (name.starts_with("refused")) url = "http://127.0.0.1:1/" + name;
    // URLs this program refuses before connecting anywhere.
    if (name.starts_with("crlf")) url = storage.base() + "/" + name + "\r\nINFO forged?X-Amz-Signature=good";
    if (name.starts_with("schemeless")) url = storage.base().substr(7) + "/" + name + "?X-Amz-Signature=good";
    if (name.starts_with("down")) return Reply{.messages = {}, .code = grpc::StatusCode::UNAVAILABLE};
    ::cloud::storage::PresignedUrl r;
    r.set_url(url);
    return Reply{.messages = {bytes_of(r)}};
  }

  void existing(std::vector<std::string> names) {
    ::cloud::FileExistenceResponse r;
    for (auto& n : names) r.add_existing_filenames(n);
    cloud_server().script(path::kFilesExistInProject, Reply{.messages = {bytes_of(r)}});
  }

  void listing(std::vector<std::pair<std::string, std::optional<std::string>>> objects) {
    ::cloud::storage::DownloadResponse r;
    for (auto& [url, hash] : objects) {
      auto* o = r.add_resp();
      o->set_url(url);
      if (hash) o->set_hash(*hash);
    }
    cloud_server().script(path::kGenerateDownloadUrl, Reply{.messages = {bytes_of(r)}});
  }

  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (auto& e : app->events())
      if (e.name == "upload_file_progress") out.push_back(e.payload.dump());
    return out;
  }

  std::vector<std::string> leftovers(const fs::path& folder) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().filename().native().starts_with(".")) out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(S3, BatchWithDuplicateMissingAndFailingFile) {
  const std::string a = random_bytes(10000, 1), fail = random_bytes(5000, 2), b = random_bytes(3000, 3);
  write_file(dir.path / "a.stl", a);
  write_file(dir.path / "dup.stl", "dup");
  write_file(dir.path / "fail.stl", fail);
  write_file(dir.path / "b.ply", b);
  existing({"dup.stl"});
  log::Capture cap;
  const std::vector<fs::path> paths = {dir.path / "a.stl", dir.path / "dup.stl", dir.path / "fail.stl",
                                       dir.path / "missing.stl", dir.path / "b.ply"};
  auto r = upload_files(app, "tok", project, paths, std::nullopt, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Upload completed with errors. Duplicates: [\"dup.stl\"]. Errors: [\"Failed to upload fail.stl: "
                       "Upload failed with status: 500 Internal Server Error\", \"File does not exist \\\"" +
                           (dir.path / "missing.stl").native() + "\\\"\"]");

  // What reached storage is byte for byte what was on disk.
  EXPECT_EQ(sha256sum(storage.store.path / "a.stl"), sha256sum(dir.path / "a.stl"));
  EXPECT_EQ(sha256sum(storage.store.path / "b.ply"), sha256sum(dir.path / "b.ply"));
  EXPECT_FALSE(fs::exists(storage.store.path / "dup.stl"));
  EXPECT_FALSE(fs::exists(storage.store.path / "fail.stl"));

  auto urls = calls(path::kGenerateUploadUrl);
  ASSERT_EQ(urls.size(), 3u);
  ::cloud::storage::UploadUrlRequest first;
  first.ParseFromString(urls[0].messages.at(0));
  EXPECT_EQ(first.key(), "1970/01/01/C9/P1/a.stl");
  EXPECT_EQ(first.sha256(), sha256sum(dir.path / "a.stl"));
  EXPECT_EQ(urls[0].metadata.find("authorization")->second, "Bearer tok");

  auto reg = calls(path::kAddProjectFiles);
  ASSERT_EQ(reg.size(), 1u);
  ::cloud::ProjectFilesRequest req;
  req.ParseFromString(reg[0].messages.at(0));
  EXPECT_EQ(req.project_id(), "P1");
  EXPECT_EQ(req.state(), 4);
  EXPECT_EQ(std::vector<std::string>(req.filenames().begin(), req.filenames().end()),
            (std::vector<std::string>{"a.stl", "b.ply"}));

  // total 18000 (the missing file counts 0); the failed file's bytes never join the base.
  EXPECT_EQ(progress(), (std::vector<std::string>{"\"22\"", "\"45\"", "\"55\"", "\"78\"", "\"83\"", "\"72\""}));

  // The PUTs declared their length, carried the digest and no content type.
  const std::string log = storage.log();
  EXPECT_NE(log.find("\"content-length\": \"10000\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"x-amz-meta-sha256\": \"" + sha256sum(dir.path / "a.stl") + "\""), std::string::npos);
  EXPECT_EQ(log.find("transfer-encoding"), std::string::npos);
  EXPECT_EQ(log.find("content-type"), std::string::npos);
  EXPECT_TRUE(cap.contains("⚠️ Skipping duplicate files: [\"dup.stl\"]"));
  EXPECT_TRUE(cap.contains("✅ Registered 2 files in database"));
  for (auto& l : cap.lines()) EXPECT_EQ(l.message.find("X-Amz-Signature"), std::string::npos) << l.message;
}

// A name that is not UTF-8 cannot travel in a cloud message: the batch
// uploads the rest and names it in its summary.
TEST_F(S3, NameThatIsNotUtf8IsReportedNotDropped) {
  write_file(dir.path / "upper.stl", "u");
  const fs::path bad = dir.path / "gr\xFCn.stl";
  write_file(bad, "g");
  auto r = upload_files(app, "tok", project, {dir.path / "upper.stl", bad}, std::nullopt, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Upload completed with errors. Duplicates: []. Errors: " +
                           debug_list({"File name is not valid UTF-8: " + debug_path(bad)}));
  EXPECT_EQ(slurp(storage.store.path / "upper.stl"), "u");
  auto reg = calls(path::kAddProjectFiles);
  ASSERT_EQ(reg.size(), 1u);
  ::cloud::ProjectFilesRequest req;
  req.ParseFromString(reg[0].messages.at(0));
  EXPECT_EQ(std::vector<std::string>(req.filenames().begin(), req.filenames().end()),
            (std::vector<std::string>{"upper.stl"}));
}

// A queued upload repeats one whose answer may have been lost: files the
// cloud holds with the same digest are done, another digest is a duplicate.
TEST_F(S3, QueuedUploadCountsFilesHeldWithTheSameContentAsDone) {
  write_file(dir.path / "held.stl", "same");
  write_file(dir.path / "other.stl", "changed");
  listing({{storage.url("held.stl"), sha256sum(dir.path / "held.stl")},
           {storage.url("other.stl"), sha256sum(dir.path / "held.stl")}});
  const UploadOptions queued{.held_files_count_as_done = true};
  existing({"held.stl"});
  auto done = upload_files_with(app, "tok", project, {dir.path / "held.stl"}, std::nullopt, 3, queued);
  EXPECT_TRUE(done) << done.error().text;
  existing({"held.stl", "other.stl"});
  auto both = upload_files_with(app, "tok", project, {dir.path / "held.stl", dir.path / "other.stl"}, std::nullopt, 3,
                                queued);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text, "The following files already exist and were not uploaded: [\"other.stl\"]");
  EXPECT_FALSE(both.error().cloud_outage);
  // Outside the queue the held file is still a duplicate.
  existing({"held.stl"});
  auto manual = upload_files(app, "tok", project, {dir.path / "held.stl"}, std::nullopt, 3);
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), "The following files already exist and were not uploaded: [\"held.stl\"]");
  EXPECT_TRUE(calls(path::kGenerateUploadUrl).empty());
  EXPECT_TRUE(calls(path::kAddProjectFiles).empty());
}

TEST_F(S3, CloudOrStorageOutageIsMarked) {
  write_file(dir.path / "down.stl", "d");
  write_file(dir.path / "refused.stl", "r");
  write_file(dir.path / "fail.stl", "f");
  struct Case {
    const char* name;
    bool outage;
  };
  write_file(dir.path / "crlf.stl", "c");
  write_file(dir.path / "schemeless.stl", "s");
  // A URL refused here is this file's failure: it would be refused on every
  // pass, so it must count its attempt rather than stay queued for ever.
  for (const Case& c : {Case{"down.stl", true}, Case{"refused.stl", true}, Case{"fail.stl", false},
                        Case{"crlf.stl", false}, Case{"schemeless.stl", false}}) {
    auto r = upload_files_with(app, "tok", project, {dir.path / c.name}, std::nullopt, 3, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().cloud_outage, c.outage) << c.name << ": " << r.error().text;
  }
}

// Sizes a neighbour can state for nothing: a file above what one PUT takes
// fails alone, by its name, before a byte of it is read or a URL asked for;
// the files beside it are stored and registered, by a manual batch and by a
// queued one, whose duplicate check does not read it either.
TEST_F(S3, AFileAboveTheUploadBoundFailsAloneBeforeItIsRead) {
  write_file(dir.path / "a.stl", "first");
  write_file(dir.path / "b.stl", "second");
  MemoryWatch memory;
  struct Case {
    std::uint64_t size;
    bool queued;
  } cases[] = {{kTiB, false}, {kTiB, true}, {kMaxUploadSize + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.queued ? " queued" : ""));
    const std::size_t before = cloud_server().calls().size();
    sparse_file(dir.path / "huge.stl", c.size);
    // The queued batch looks for held copies of the names the cloud lists.
    if (c.queued) {
      existing({"huge.stl"});
      listing({{storage.url("huge.stl"), PlantedNames::kEmptyDigest}});
    } else {
      existing({});
    }
    fs::remove(storage.store.path / "a.stl");
    fs::remove(storage.store.path / "b.stl");
    const std::vector<fs::path> paths = {dir.path / "a.stl", dir.path / "huge.stl", dir.path / "b.stl"};
    auto r = ends_within(std::chrono::seconds(60), [&] {
      return upload_files_with(app, "tok", project, paths, std::nullopt, 3,
                               UploadOptions{.held_files_count_as_done = c.queued});
    }, [] {});
    ASSERT_TRUE(r) << "the batch read the huge file";
    if (c.queued) {
      // Listed by the cloud and not held with its content: a duplicate,
      // which the check did not read; the others went up.
      EXPECT_TRUE(*r) << r->error().text;
      EXPECT_EQ(slurp(storage.store.path / "b.stl"), "second");
      fs::remove(dir.path / "huge.stl");
      continue;
    }
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text, "Upload completed with errors. Duplicates: []. Errors: [\"Failed to upload huge.stl: "
                               "File too large to upload: " + std::to_string(c.size) +
                                   " bytes (at most 5368709120)\"]");
    EXPECT_FALSE(r->error().cloud_outage);
    EXPECT_EQ(slurp(storage.store.path / "a.stl"), "first");
    EXPECT_EQ(slurp(storage.store.path / "b.stl"), "second");
    std::vector<std::string> asked;
    for (const auto& u : calls_since(before, path::kGenerateUploadUrl)) {
      ::cloud::storage::UploadUrlRequest req;
      req.ParseFromString(u.messages.at(0));
      asked.push_back(req.key().substr(req.key().rfind('/') + 1));
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"a.stl", "b.stl"}));
    // The refused file is no part of the batch's percentage.
    ASSERT_FALSE(progress().empty());
    EXPECT_EQ(progress().back(), "\"100\"");
    auto reg = calls_since(before, path::kAddProjectFiles);
    ASSERT_EQ(reg.size(), 1u);
    ::cloud::ProjectFilesRequest req;
    req.ParseFromString(reg[0].messages.at(0));
    EXPECT_EQ(std::vector<std::string>(req.filenames().begin(), req.filenames().end()),
              (std::vector<std::string>{"a.stl", "b.stl"}));
    fs::remove(dir.path / "huge.stl");
  }
  EXPECT_LT(memory.peak_growth(), std::size_t{256} << 20);
  RecordProperty("peak_growth_mib", std::to_string(memory.peak_growth() >> 20));
}

// The body is read again after the digest was sent: a file changed in
// between (here while the upload URL is being made) would store bytes other
// than those hashed. The PUT is abandoned before its last byte, so the
// storage, which checks the declared length, stores nothing; a file only
// appended to goes up as it was hashed.
TEST_F(S3, AFileChangedBetweenItsDigestAndItsBodyIsNotStored) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    std::size_t size;
    std::function<void(const fs::path&, const std::string&)> change;
    std::optional<std::string> reason;  // none: stored as hashed
  } cases[] = {
      {"other bytes", 100000,
       [](const fs::path& p, const std::string& c) { write_file(p, random_bytes(c.size(), 9)); },
       "file changed since it was hashed"},
      {"other bytes, several blocks", 9 * kMiB + 5,
       [](const fs::path& p, const std::string& c) {
         std::string other = c;
         other[other.size() - 1] ^= 1;  // the very last byte
         write_file(p, other);
       },
       "file changed since it was hashed"},
      {"cut", 9 * kMiB + 5, [](const fs::path& p, const std::string& c) { fs::resize_file(p, c.size() / 2); },
       "file shrank while it was read"},
      {"replaced by a longer file", 100000,
       [](const fs::path& p, const std::string& c) { write_file(p, random_bytes(2 * c.size(), 10)); },
       "file changed since it was hashed"},
      {"appended to", 100000,
       [](const fs::path& p, const std::string&) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir.path / "changing.stl";
    const std::string content = random_bytes(c.size, 11);
    write_file(p, content);
    fs::remove(storage.store.path / "changing.stl");
    existing({});
    cloud_server().handle(path::kGenerateUploadUrl, [&](const RecordedCall&) {
      c.change(p, content);
      ::cloud::storage::PresignedUrl r;
      r.set_url(storage.url("changing.stl"));
      return Reply{.messages = {bytes_of(r)}};
    });
    const std::size_t before = cloud_server().calls().size();
    auto r = upload_files(app, "tok", project, {p}, std::nullopt, 3);
    if (!c.reason) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_TRUE(slurp(storage.store.path / "changing.stl") == content);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Upload completed with errors. Duplicates: []. Errors: [\"Failed to upload changing.stl: "
                         "Failed to upload: error sending request for url (" +
                             storage.base() + "/changing.stl): " + *c.reason + "\"]");
    EXPECT_FALSE(fs::exists(storage.store.path / "changing.stl"));
    EXPECT_TRUE(calls_since(before, path::kAddProjectFiles).empty());
  }
  // The PUTs did start: what stopped them was the second reading.
  const std::string log = storage.log();
  std::size_t puts = 0;
  for (auto at = log.find("\"method\": \"PUT\""); at != std::string::npos; at = log.find("\"method\": \"PUT\"", at + 1))
    ++puts;
  EXPECT_EQ(puts, std::size(cases));
}

// The second hash runs beside the send, a few blocks ahead of it: what the
// file does while its body goes out must still end as the bytes hashed or
// as nothing stored. The change is made from the progress event, on the
// sending thread, once the given share of the body has gone out.
TEST_F(S3, AFileChangedWhileItIsSentIsStoredAsHashedOrNotAtAll) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kSize = 24 * kMiB + 5;
  const auto flip = [](const fs::path& p, std::size_t at) {
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 1));
  };
  enum class End { Refused, StoredAsHashed, Either };
  struct Case {
    const char* what;
    int at_pct;  // the change once this share has gone out
    std::function<void(const fs::path&, runtime::CancellationToken&)> change;
    End end;
    const char* reason;  // when refused
  } cases[] = {
      {"the last byte changed as the first go out", 0, [&](const fs::path& p, auto&) { flip(p, kSize - 1); },
       End::Refused, "file changed since it was hashed"},
      {"cut to half as the first bytes go out", 0, [](const fs::path& p, auto&) { fs::resize_file(p, kSize / 2); },
       End::Refused, "file shrank while it was read"},
      {"a byte changed once it has gone out", 50, [&](const fs::path& p, auto&) { flip(p, 0); }, End::StoredAsHashed,
       ""},
      // Read ahead and hashed already, or read after the change.
      {"a byte just ahead of the send changed", 50, [&](const fs::path& p, auto&) { flip(p, kSize / 2 + kMiB); },
       End::Either, "file changed since it was hashed"},
      {"cancelled halfway", 50, [](const fs::path&, runtime::CancellationToken& c) { c.cancel(); }, End::Refused,
       "upload cancelled"},
  };
  struct ChangingApp : AppHandle {
    std::function<void(int)> on_progress;
    void emit(std::string_view, const nlohmann::json& payload) override {
      on_progress(std::stoi(payload.get<std::string>()));
    }
    void request_exit(int) override {}
  };
  auto client = HttpClient::build();
  ASSERT_TRUE(client);
  const std::string content = random_bytes(kSize, 13);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir.path / "sent.stl";
    write_file(p, content);
    fs::remove(storage.store.path / "sent.stl");
    runtime::CancellationToken cancel;
    bool changed = false;
    auto changing = std::make_shared<ChangingApp>();
    changing->on_progress = [&](int pct) {
      if (changed || pct < c.at_pct) return;
      changed = true;
      c.change(p, cancel);
    };
    auto r = upload_file_presigned(changing, *client, "tok", p, "sent.stl", project, 0, kSize, cancel);
    EXPECT_TRUE(changed);
    const bool stored = fs::exists(storage.store.path / "sent.stl");
    if (r) {
      EXPECT_NE(c.end, End::Refused);
      EXPECT_TRUE(stored && slurp(storage.store.path / "sent.stl") == content);
      continue;
    }
    EXPECT_NE(c.end, End::StoredAsHashed) << r.error();
    EXPECT_EQ(r.error(), "Failed to upload: error sending request for url (" + storage.base() + "/sent.stl): " + c.reason);
    EXPECT_FALSE(stored);
  }
}

// A cancel while the file is hashed for its digest, on a share whose reads
// (or every look) stop answering: the upload ends soon after it, whatever
// the read does, with the cancel's text; no URL is asked for, nothing is
// stored or registered. The reads left behind end once the share answers.
TEST_F(S3, ACancelEndsTheDigestPassWhateverAReadDoes) {
  using test_support::StallingShare;
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Row {
    const char* what;
    std::size_t size;
    bool reads_only;
    bool batch;  // else the one file's upload (the batch looks the name up first)
  } rows[] = {{"4 MiB, reads stall, batch", 4 * kMiB, true, true},
              {"small, reads stall, batch", 100000, true, true},
              {"4 MiB, everything stalls", 4 * kMiB, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir d;
    StallingShare share(d.path, "/slow.stl", {.stalled = true, .reads_only = row.reads_only});
    if (share.skipped()) GTEST_SKIP() << share.why_not();
    ASSERT_TRUE(share.up()) << share.why_not();
    write_file(share.source() / "slow.stl", random_bytes(row.size, 12));
    fs::remove(storage.store.path / "slow.stl");
    existing({});
    mark = cloud_server().calls().size();
    runtime::CancellationToken cancel;
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancel.cancel();
    });
    const fs::path p = share.mount() / "slow.stl";
    auto client = HttpClient::build();
    ASSERT_TRUE(client);
    auto r = ends_within(
        std::chrono::seconds(60),
        [&]() -> std::expected<void, std::string> {
          if (row.batch) return upload_files(app, "tok", project, {p}, cancel, 3);
          return upload_file_presigned(app, *client, "tok", p, "slow.stl", project, 0, 1, cancel);
        },
        [&] { share.wake(); });
    ASSERT_TRUE(r) << "the cancel waited for the read";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), row.batch ? "Upload completed with errors. Duplicates: []. Errors: [\"Failed to upload "
                                      "slow.stl: upload cancelled\"]"
                                    : "upload cancelled");
    EXPECT_TRUE(calls(path::kGenerateUploadUrl).empty());
    EXPECT_TRUE(calls(path::kAddProjectFiles).empty());
    EXPECT_FALSE(fs::exists(storage.store.path / "slow.stl"));
    ASSERT_TRUE(share.wake());
    EXPECT_TRUE(runtime::testing::eventually([] { return runtime::default_stuck_calls().count() == 0; }))
        << "the reads left behind did not end";
  }
}

// A share that never answers fills only its own ledger of stuck reads: once
// its reads are refused at once, a healthy local file is still hashed,
// uploaded and listed in a digest set, and the whole stays below its cap.
TEST_F(S3, ADeadShareHoldsOnlyItsOwnReads) {
  using test_support::StallingShare;
  TempDir d, local;
  StallingShare share(d.path, "/dead", {.stalled = true});
  if (share.skipped()) GTEST_SKIP() << share.why_not();
  ASSERT_TRUE(share.up()) << share.why_not();
  fs::create_directories(share.source() / "dead");
  write_file(share.source() / "dead" / "slow.stl", random_bytes(100000, 5));
  const fs::path slow = share.mount() / "dead" / "slow.stl";

  // The share's file system is found without asking the share: its root
  // answers, and names the same device.
  struct stat root {};
  ASSERT_EQ(::stat(share.mount().c_str(), &root), 0);
  ASSERT_EQ(runtime::file_system_of(slow), root.st_dev);
  auto& dead = runtime::stuck_calls_on_device(root.st_dev);
  // Each try given up leaves its read behind (one whose thread had not yet
  // started is not tried at all), until the cap.
  for (int i = 0; i < 500 && !dead.full(); ++i) {
    auto r = sha256_file_hex(slow, {}, kMaxUploadSize, runtime::Bound::within(std::chrono::milliseconds(100)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "reading the file took too long");
  }
  ASSERT_TRUE(dead.full());
  EXPECT_EQ(dead.count(), runtime::kStuckCapPerFileSystem);
  auto refused = sha256_file_hex(slow, {}, kMaxUploadSize, runtime::Bound::within(std::chrono::seconds(60)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many reads that never answered are still waiting");
  EXPECT_LT(runtime::default_stuck_calls().count(), runtime::kDefaultStuckCap);

  fs::create_directories(local.path / "P1");
  const fs::path healthy = local.path / "P1" / "healthy.stl";
  write_file(healthy, random_bytes(3u << 20, 6));
  auto digest = sha256_file_hex(healthy, {}, kMaxUploadSize, runtime::Bound::within(std::chrono::seconds(60)));
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, sha256sum(healthy));
  auto client = HttpClient::build();
  ASSERT_TRUE(client);
  auto up = upload_file_presigned(app, *client, "tok", healthy, "healthy.stl", project, 0, 1, std::nullopt);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(sha256sum(storage.store.path / "healthy.stl"), *digest);
  EXPECT_EQ(hash_local_files(local.path / "P1"), (std::unordered_set<std::string>{*digest}));

  ASSERT_TRUE(share.wake());
  EXPECT_TRUE(runtime::testing::eventually([] { return runtime::default_stuck_calls().count() == 0; }))
      << "the reads left behind did not end";
}

// Every read of a file's data on a share that never answers ends at the
// read idle limit (or the set's bound) and is then refused at its file
// system's cap: the batch as the scan and design flows call it (no cancel),
// the whole-file read and the digest set, with the share silent from the
// first look-up on or only in its reads. 500 tries each (150 of the batch)
// leave no more than the cap's threads and descriptors behind.
enum class DeadSharePath { Batch, Whole, Set };
struct DeadShareRow {
  const char* name;
  DeadSharePath path;
  bool reads_only;
};
void PrintTo(const DeadShareRow& row, std::ostream* os) { *os << row.name; }
// One test per row: each takes tens of seconds on a loaded machine.
struct S3DeadShare : S3, ::testing::WithParamInterface<DeadShareRow> {};

TEST_P(S3DeadShare, EveryReadEndsWithinItsBoundAndIsCapped) {
  using test_support::StallingShare;
  using Path = DeadSharePath;
  runtime::set_read_idle_limit_for_tests(std::chrono::milliseconds(300));
  detail::set_hash_time_limit_for_tests(std::chrono::milliseconds(500));
  OnExit restore{[] {
    runtime::set_read_idle_limit_for_tests(runtime::kReadIdleLimit);
    detail::set_hash_time_limit_for_tests(kHashTimeLimit);
  }};
  const auto given_up = [](const std::string& text) {
    return text.ends_with("reading the file took too long") ||
           text.ends_with("too many reads that never answered are still waiting");
  };
  // The file's look-up or its digest pass given up, or refused at the cap.
  const std::regex batch_given_up(
      R"re(Upload completed with errors\. Duplicates: \[\]\. Errors: \["Failed to upload slow\.stl: )re"
      R"re((Failed to (open|read) file: )?(reading the file took too long|too many reads that never answered are still waiting)"\])re");
  // Each batch also asks the cloud which names it has, a call of its own.
  constexpr int kBatchTries = 150;
  const DeadShareRow& row = GetParam();
  TempDir d;
  StallingShare share(d.path, "/P1", {.stalled = true, .reads_only = row.reads_only});
  if (share.skipped()) GTEST_SKIP() << share.why_not();
  ASSERT_TRUE(share.up()) << share.why_not();
  fs::create_directories(share.source() / "P1");
  write_file(share.source() / "P1" / "slow.stl", random_bytes(3u << 20, 7));
  const fs::path folder = share.mount() / "P1";
  const fs::path p = folder / "slow.stl";
  existing({});
  const auto wake = [&] { share.wake(); };
  switch (row.path) {
    case Path::Batch:
      tries_on_a_dead_share_stay_bounded(
          [&] { return upload_files(app, "tok", project, {p}, std::nullopt, 3); },
          [&](const std::expected<void, std::string>& r) {
            return r ? "uploaded" : std::regex_match(r.error(), batch_given_up) ? "" : r.error();
          },
          wake, kBatchTries);
      EXPECT_TRUE(calls(path::kGenerateUploadUrl).empty());
      break;
    case Path::Whole:
      tries_on_a_dead_share_stay_bounded([&] { return read_file_bytes(p); },
                                         [&](const std::expected<FileBytes, std::string>& r) {
                                           return r ? "read" : given_up(r.error()) ? "" : r.error();
                                         },
                                         wake);
      break;
    case Path::Set:
      tries_on_a_dead_share_stay_bounded([&] { return hash_local_files(folder); },
                                         [&](const std::unordered_set<std::string>& set) {
                                           return set.empty() ? "" : "a digest of a file not read";
                                         },
                                         wake);
      break;
  }
  ASSERT_TRUE(share.wake());
  EXPECT_TRUE(runtime::testing::eventually([] { return runtime::default_stuck_calls().count() == 0; }))
      << "the reads left behind did not end";
}

INSTANTIATE_TEST_SUITE_P(Paths, S3DeadShare,
                         ::testing::Values(DeadShareRow{"BatchEveryLookStalls", DeadSharePath::Batch, false},
                                           DeadShareRow{"BatchReadsStall", DeadSharePath::Batch, true},
                                           DeadShareRow{"WholeFileReadEveryLookStalls", DeadSharePath::Whole, false},
                                           DeadShareRow{"WholeFileReadReadsStall", DeadSharePath::Whole, true},
                                           DeadShareRow{"DigestSetEveryLookStalls", DeadSharePath::Set, false}),
                         [](const ::testing::TestParamInfo<DeadShareRow>& info) { return std::string(info.param.name); });

// Memory stays a few MiB whatever the file's size: a file past 4 GiB (a
// 32-bit count or offset would wrap there) goes up whole, its body hashed
// by the storage stand-in, which keeps none of it.
TEST_F(S3, AFileAbove4GiBGoesUpWholeInBoundedMemory) {
  // Keeps no event: a million of them would be memory of the test's own.
  struct Counting : AppHandle {
    void emit(std::string_view, const nlohmann::json& payload) override {
      ++events;
      if (payload != last) last = payload;
    }
    void request_exit(int) override {}
    std::size_t events = 0;
    nlohmann::json last;
  };
  auto counting = std::make_shared<Counting>();
  const fs::path p = dir.path / "sink.stl";
  const std::uint64_t size = (std::uint64_t{4} << 30) + 3;
  sparse_file(p, size);
  {
    std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
    out << "head";
    out.seekp(static_cast<std::streamoff>(size - 3));
    out << "end";
  }
  existing({});
  MemoryWatch memory;
  auto r = upload_files(counting, "tok", project, {p}, std::nullopt, 3);
  ASSERT_TRUE(r) << r.error();
  // The digest of that file, taken with sha256sum.
  EXPECT_EQ(slurp(storage.store.path / "sink.stl.sink"),
            std::to_string(size) + " 4e188b2172e7e57a019bbe42774f6b9bef9346ae2c0d9be644ba649658bc537b");
  EXPECT_EQ(counting->last, "100");
  EXPECT_GE(counting->events, size / 4096);
  EXPECT_LT(memory.peak_growth(), std::size_t{256} << 20);
  RecordProperty("peak_growth_mib", std::to_string(memory.peak_growth() >> 20));
}

TEST_F(S3, BatchEndings) {
  write_file(dir.path / "dup.stl", "dup");
  write_file(dir.path / "empty.stl", "");
  // Nothing with a usable name.
  auto none = upload_files(app, "tok", project, {}, std::nullopt, 3);
  EXPECT_EQ(none.error(), "No files to upload");
  EXPECT_TRUE(calls(path::kFilesExistInProject).empty());

  existing({"dup.stl"});
  auto dup = upload_files(app, "tok", project, {dir.path / "dup.stl"}, std::nullopt, 3);
  EXPECT_EQ(dup.error(), "The following files already exist and were not uploaded: [\"dup.stl\"]");

  // A failing existence check goes on; an empty file uploads without events.
  cloud_server().script(path::kFilesExistInProject, Reply{.messages = {}, .code = grpc::StatusCode::UNAVAILABLE});
  auto ok = upload_files(app, "tok", project, {dir.path / "empty.stl"}, std::nullopt, 0);
  EXPECT_TRUE(ok) << ok.error();
  EXPECT_TRUE(fs::exists(storage.store.path / "empty.stl"));
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(calls(path::kAddProjectFiles).size() == 1);

  // Registration failure wins over per-file errors.
  write_file(dir.path / "fail.stl", "x");
  write_file(dir.path / "good.stl", "y");
  cloud_server().script(path::kAddProjectFiles, Reply{.messages = {}, .code = grpc::StatusCode::INTERNAL,
                                                      .status_message = "db down"});
  auto reg = upload_files(app, "tok", project, {dir.path / "fail.stl", dir.path / "good.stl"}, std::nullopt, 3);
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().starts_with("Failed to register uploaded files: status: Internal, message: \"db down\""))
      << reg.error();
}

TEST_F(S3, SingleFileFailures) {
  auto client = HttpClient::build();
  ASSERT_TRUE(client);
  write_file(dir.path / "forbidden.stl", "x");
  write_file(dir.path / "teapot.stl", "x");
  write_file(dir.path / "a.stl", random_bytes(9000));
  struct Case {
    std::string name;
    std::string token;
    bool cancelled;
    std::string want;  // prefix of the error
  } cases[] = {
      {"forbidden.stl", "tok", false, "Upload failed with status: 403 Forbidden"},
      {"teapot.stl", "tok", false, "Upload failed with status: 599 <unknown status code>"},
      {"missing.stl", "tok", false, "Failed to open file: No such file or directory"},
      {"a.stl", "bad\ntoken", false, "Can't get upload url: InvalidMetadataValue"},
      {"a.stl", "tok", true, "upload cancelled"},
  };
  for (auto& c : cases) {
    std::optional<runtime::CancellationToken> cancel;
    if (c.cancelled) {
      cancel.emplace();
      cancel->cancel();
    }
    auto r = upload_file_presigned(app, *client, c.token, dir.path / c.name, c.name, project, 0, 1, cancel);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  EXPECT_FALSE(fs::exists(storage.store.path / "a.stl"));
}

TEST_F(S3, DownloadSkipsPresentContentAndReplacesOnlyOnSuccess) {
  const fs::path folder = dir.path / "project";
  fs::create_directories(folder);
  write_file(folder / "renamed.stl", "already here");
  write_file(folder / "b.stl", "old b");
  write_file(storage.store.path / "a.stl", "already here");
  write_file(storage.store.path / "b.stl", "new b");
  write_file(storage.store.path / "empty.ply", "");
  const std::string present = sha256sum(folder / "renamed.stl");
  write_file(storage.store.path / "c.stl", "c content");
  // An upper-case digest never matches a local file, and agrees with the bytes.
  std::string upper = sha256sum(storage.store.path / "c.stl");
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  listing({{storage.url("a.stl"), present},
           {storage.url("b.stl"), std::nullopt},
           {storage.url("c.stl"), upper},
           {storage.url("empty.ply"), std::nullopt}});
  log::Capture cap;
  auto r = download_files("tok", folder, project, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(folder / "a.stl"));
  EXPECT_EQ(slurp(folder / "b.stl"), "new b");
  EXPECT_EQ(slurp(folder / "c.stl"), "c content");
  // Downloads get the mode a plain create gives, not the temp file's 0600.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(static_cast<unsigned>(fs::status(folder / "c.stl").permissions()), 0666u & ~mask);
  EXPECT_TRUE(fs::exists(folder / "empty.ply"));
  EXPECT_TRUE(cap.contains("Cloud file: a.stl, is already present. Skip downloading..."));
  EXPECT_TRUE(cap.contains("File \"" + (folder / "empty.ply").native() + "\" downloaded successfully! (0 bytes)"));
  EXPECT_TRUE(leftovers(folder).empty());
  auto list = calls(path::kGenerateDownloadUrl);
  ASSERT_EQ(list.size(), 1u);
  ::cloud::storage::DownloadUrlRequest req;
  req.ParseFromString(list[0].messages.at(0));
  EXPECT_EQ(req.prefix(), "1970/01/01/C9/P1");
}

TEST_F(S3, FailedDownloadLeavesTheLocalFileIntact) {
  const fs::path folder = dir.path / "project";
  fs::create_directories(folder);
  write_file(folder / "keep.stl", "old content");
  write_file(storage.store.path / "keep.stl", random_bytes(100000));
  detail::set_request_timeout_for_tests(std::chrono::milliseconds(1500));
  struct Case {
    std::string extra;
    std::string want;  // prefix of the cause
  } cases[] = {
      {"&status=404", "Failed to download file: HTTP status: 404 Not Found"},
      {"&status=500", "Failed to download file: HTTP status: 500 Internal Server Error"},
      {"&cut=1", "Chunk error: error decoding response body for url (" + storage.base() + "/keep.stl): "},
      {"&stall=5", "Request error: error sending request for url (" + storage.base() + "/keep.stl): operation timed out"},
  };
  for (auto& c : cases) {
    listing({{storage.url("keep.stl", c.extra), std::nullopt}});
    auto r = download_files("tok", folder, project, std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << c.extra;
    EXPECT_TRUE(r.error().starts_with("Couldn't download files for project(P1): " + c.want)) << r.error();
    EXPECT_EQ(r.error().find("X-Amz-Signature"), std::string::npos) << r.error();
    EXPECT_EQ(slurp(folder / "keep.stl"), "old content") << c.extra;
    EXPECT_TRUE(leftovers(folder).empty()) << c.extra;
  }
}

// The listed digest decides: bytes that differ are never kept, and a file
// already there under the name stays as it was.
TEST_F(S3, DownloadKeepsOnlyBytesThatMatchTheListedDigest) {
  const fs::path folder = dir.path / "project";
  fs::create_directories(folder);
  write_file(storage.store.path / "t.stl", "tampered");
  const std::string actual = sha256sum(storage.store.path / "t.stl");
  const std::string zeros(64, '0');
  struct Case {
    std::optional<std::string> existing;  // t.stl before the download
    std::string hash;
    bool kept;
  } cases[] = {
      {std::nullopt, zeros, false},
      {"old content", zeros, false},
      {"old content", "", false},
      {"old content", actual, true},
      {std::nullopt, actual, true},
  };
  for (const auto& c : cases) {
    fs::remove(folder / "t.stl");
    if (c.existing) write_file(folder / "t.stl", *c.existing);
    write_file(storage.store.path / "after.stl", "after");
    // A failing object stops the download: the one after it is not fetched.
    listing({{storage.url("t.stl"), c.hash}, {storage.url("after.stl"), std::nullopt}});
    log::Capture cap;
    auto r = download_files("tok", folder, project, std::nullopt, std::nullopt);
    if (c.kept) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(slurp(folder / "t.stl"), "tampered");
      EXPECT_EQ(slurp(folder / "after.stl"), "after");
    } else {
      ASSERT_FALSE(r) << c.hash;
      EXPECT_EQ(r.error(), "Couldn't download files for project(P1): Download of " + debug_path(folder / "t.stl") +
                               " does not match its listed digest: listed \"" + c.hash + "\", received " + actual);
      EXPECT_EQ(fs::exists(folder / "t.stl"), c.existing.has_value());
      if (c.existing) {
        EXPECT_EQ(slurp(folder / "t.stl"), *c.existing);
      }
      EXPECT_FALSE(fs::exists(folder / "after.stl"));
      EXPECT_FALSE(cap.contains("downloaded successfully"));
    }
    fs::remove(folder / "after.stl");
    EXPECT_TRUE(leftovers(folder).empty()) << c.hash;
  }
}

// A disk that fills up would break the store and the logs too: a body
// longer than the free space above the reserve is stopped and removed.
TEST_F(S3, DownloadStopsBeforeTheDiskReserve) {
  const fs::path folder = dir.path / "project";
  fs::create_directories(folder);
  { std::ofstream(storage.store.path / "big.stl", std::ios::binary); }
  fs::resize_file(storage.store.path / "big.stl", 64ull << 20);
  constexpr std::uint64_t kMiB = 1 << 20, kTotal = 1024 * kMiB, kFree = 40 * kMiB;
  const std::uint64_t reserve = detail::disk_reserve(kTotal);
  ASSERT_EQ(reserve, kTotal / 50);
  EXPECT_EQ(detail::disk_reserve(1ull << 40), 512 * kMiB);
  // A disk of 1 GiB with 40 MiB free, less what the part file holds.
  std::atomic<std::uint64_t> largest{0};
  detail::set_disk_space_probe_for_tests([&](int fd) -> std::expected<detail::DiskSpace, int> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > largest) largest = size;
    return detail::DiskSpace{kFree > size ? kFree - size : 0, kTotal};
  });
  OnExit restore{[] { detail::set_disk_space_probe_for_tests({}); }};
  const std::string stop = "Couldn't download files for project(P1): Download of " +
                           debug_path(folder / "endless.stl") + " stopped: writing on would leave less than " +
                           std::to_string(reserve) + " bytes free on its file system";
  write_file(folder / "endless.stl", "kept");
  listing({{storage.url("endless.stl", "&endless=1"), std::nullopt}});
  auto endless = download_files("tok", folder, project, std::nullopt, std::nullopt);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), stop);
  // It wrote on between looks at the free space, never into the reserve.
  EXPECT_GT(largest.load(), 0u);
  EXPECT_LE(largest.load(), kFree - reserve);
  EXPECT_EQ(slurp(folder / "endless.stl"), "kept");
  EXPECT_TRUE(leftovers(folder).empty());

  // A declared length that cannot fit is refused before its body.
  largest = 0;
  listing({{storage.url("big.stl"), std::nullopt}});
  auto big = download_files("tok", folder, project, std::nullopt, std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("Couldn't download files for project(P1): Download of " +
                                      debug_path(folder / "big.stl") + " stopped: writing on"))
      << big.error();
  EXPECT_EQ(largest.load(), 0u);
  EXPECT_FALSE(fs::exists(folder / "big.stl"));
  EXPECT_TRUE(leftovers(folder).empty());

  // With the file system's own numbers, a reserve above its free space.
  detail::set_disk_space_probe_for_tests({});
  detail::set_disk_reserve_for_tests(std::uint64_t{1} << 62);
  OnExit reserve_back{[] { detail::set_disk_reserve_for_tests(std::nullopt); }};
  write_file(storage.store.path / "small.stl", "small");
  listing({{storage.url("small.stl"), std::nullopt}});
  auto small = download_files("tok", folder, project, std::nullopt, std::nullopt);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().ends_with("stopped: writing on would leave less than " + std::to_string(1ull << 62) +
                                      " bytes free on its file system"))
      << small.error();
  EXPECT_FALSE(fs::exists(folder / "small.stl"));
}

// A link swapped in for the part file while its bytes arrive is not
// written through, and the download fails instead of committing it.
TEST_F(S3, PartFileSwappedForALinkIsNeitherFollowedNorKept) {
  const fs::path folder = dir.path / "project", outside = dir.path / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside);
  write_file(outside / "victim", "safe");
  write_file(storage.store.path / "t.stl", "cloud bytes");
  listing({{storage.url("t.stl", "&hold=swap"), std::nullopt}});
  OnExit release{[this] { run("curl -s '" + storage.base() + "/_release?name=swap'"); }};
  std::optional<std::expected<void, std::string>> result;
  std::thread job([&] { result = download_files("tok", folder, project, std::nullopt, std::nullopt); });
  OnExit join{[&] {
    release.f();
    job.join();
  }};
  std::optional<fs::path> part;
  for (int i = 0; i < 400 && !part; ++i) {
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().native().starts_with(".t.stl.part-")) part = e.path();
    if (!part) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(part) << "no part file appeared";
  fs::remove(*part);
  fs::create_symlink(outside / "victim", *part);
  release.f();
  job.join();
  join.f = nullptr;
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(result->error().starts_with("Couldn't download files for project(P1): File creation error(" +
                                          debug_path(folder / "t.stl") + "): the part file"))
      << result->error();
  EXPECT_EQ(slurp(outside / "victim"), "safe");
  EXPECT_FALSE(fs::exists(folder / "t.stl"));
  EXPECT_TRUE(leftovers(folder).empty());
}

TEST_F(S3, DownloadRefusesUnsafeNamesAndReportsEmptyLists) {
  const fs::path folder = dir.path / "project";
  listing({});
  auto empty = download_files("tok", folder, project, std::nullopt, std::nullopt);
  EXPECT_EQ(empty.error(), "No downloadable files found for this project.");
  EXPECT_TRUE(fs::is_directory(folder));
  for (std::string piece : {"..%2Fescape.stl", "%2E%2E", "a%5Cb.stl", "c%3Ad.stl"}) {
    listing({{storage.base() + "/" + piece + "?X-Amz-Signature=good", std::nullopt}});
    auto r = download_files("tok", folder, project, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Couldn't download files for project(P1): Could not extract filename from url: " +
                             storage.base() + "/" + piece);
  }
  EXPECT_FALSE(fs::exists(dir.path / "escape.stl"));
  EXPECT_TRUE(fs::is_empty(folder));

  cloud_server().script(path::kGenerateDownloadUrl, Reply{.messages = {}, .code = grpc::StatusCode::UNAUTHENTICATED,
                                                          .status_message = "no"});
  auto denied = download_files("tok", folder, project, std::nullopt, std::nullopt);
  EXPECT_TRUE(denied.error().starts_with("Failed to get download list: Can't get download urls status: Unauthenticated"))
      << denied.error();
}

TEST_F(S3, OnlyHttpUrlsAreFollowed) {
  write_file(storage.store.path / "real.stl", "real");
  const std::string hostname = "file:///etc/hostname";
  // A redirect to another http URL is followed; one to a local file is not.
  listing({{storage.url("via.stl", "&redirect=" + storage.url("real.stl")), std::nullopt}});
  auto followed = get_file_content("tok", "x", model::File{"i", "via.stl"});
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(std::string(followed->begin(), followed->end()), "real");
  listing({{storage.url("via.stl", "&redirect=" + hostname), std::nullopt}});
  auto refused = get_file_content("tok", "x", model::File{"i", "via.stl"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Request error: ")) << refused.error();
  listing({{hostname, std::nullopt}});
  EXPECT_TRUE(get_file_content("tok", "x", model::File{"i", "hostname"}).error().starts_with("Request error: "));
  const fs::path folder = dir.path / "project";
  EXPECT_TRUE(download_files("tok", folder, project, std::nullopt, std::nullopt)
                  .error()
                  .starts_with("Couldn't download files for project(P1): Request error: "));
  EXPECT_FALSE(fs::exists(folder / "hostname"));

  auto client = HttpClient::build();
  write_file(dir.path / "up.stl", "x");
  cloud_server().handle(cloud::path::kGenerateUploadUrl, [&](const RecordedCall&) {
    ::cloud::storage::PresignedUrl r;
    r.set_url("file://" + (dir.path / "written").native());
    return Reply{.messages = {bytes_of(r)}};
  });
  auto put = upload_file_presigned(app, *client, "tok", dir.path / "up.stl", "up.stl", project, 0, 1, std::nullopt);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().starts_with("Failed to upload: ")) << put.error();
  EXPECT_FALSE(fs::exists(dir.path / "written"));
}

// Over https a redirect to plain http is refused on every object-storage
// request; https redirects and http URLs as handed out still work.
TEST_F(S3, HttpsRequestsNeverFollowARedirectToHttp) {
  PresignServer secure(true);
  detail::set_trust_file_for_tests(std::string(PELLAM_TEST_PKI_DIR) + "/root.pem");
  OnExit trust{[] { detail::set_trust_file_for_tests(""); }};
  write_file(secure.store.path / "real.stl", "secure");
  write_file(storage.store.path / "real.stl", "plain");
  const std::string to_http = secure.url("via.stl", "&redirect=" + storage.url("real.stl", "&leak=1"));
  const std::string refused = "Request error: error sending request for url (" + secure.base() + "/via.stl): ";

  listing({{to_http, std::nullopt}});
  auto content = get_file_content("tok", "x", model::File{"i", "via.stl"});
  ASSERT_FALSE(content);
  EXPECT_TRUE(content.error().starts_with(refused)) << content.error();
  EXPECT_EQ(content.error().find('?'), std::string::npos) << content.error();

  const fs::path folder = dir.path / "project";
  auto down = download_files("tok", folder, project, std::nullopt, std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("Couldn't download files for project(P1): " + refused)) << down.error();
  EXPECT_EQ(down.error().find('?'), std::string::npos) << down.error();
  EXPECT_FALSE(fs::exists(folder / "via.stl"));
  EXPECT_EQ(storage.log().find("/real.stl"), std::string::npos) << "the http URL was requested";

  listing({{secure.url("via.stl", "&redirect=" + secure.url("real.stl")), std::nullopt},
           {storage.url("real.stl"), std::nullopt}});
  auto https = get_file_content("tok", "x", model::File{"i", "via.stl"});
  ASSERT_TRUE(https) << https.error();
  EXPECT_EQ(std::string(https->begin(), https->end()), "secure");
  auto plain = get_file_content("tok", "x", model::File{"i", "real.stl"});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "plain");
}

TEST_F(S3, Deletion) {
  model::Project p = project;
  p.state = 14;
  EXPECT_EQ(delete_project_files("tok", {}, p).error(), "Can not delete empty filename list");
  EXPECT_EQ(delete_project_files("tok", {"a.stl", "../x.stl"}, p).error(), "FILE_DELETE_FAILED:../x.stl");
  EXPECT_TRUE(calls(path::kDeleteUrl).empty());

  auto ok = delete_project_files("tok", {"a.stl", "a.stl"}, p);
  ASSERT_TRUE(ok) << ok.error();
  auto del = calls(path::kDeleteUrl);
  ASSERT_EQ(del.size(), 2u);
  ::cloud::storage::DeleteUrlRequest key;
  key.ParseFromString(del[0].messages.at(0));
  EXPECT_EQ(key.key(), "1970/01/01/C9/P1/a.stl");
  auto unreg = calls(path::kDeleteProjectFiles);
  ASSERT_EQ(unreg.size(), 1u);
  ::cloud::ProjectFilesRequest req;
  req.ParseFromString(unreg[0].messages.at(0));
  EXPECT_EQ(req.state(), 0);
  EXPECT_EQ(req.filenames_size(), 2);

  cloud_server().handle(path::kDeleteUrl, [](const RecordedCall& c) {
    ::cloud::storage::DeleteUrlRequest r;
    r.ParseFromString(c.messages.at(0));
    if (r.key().ends_with("b.stl")) return Reply{.messages = {}, .code = grpc::StatusCode::NOT_FOUND};
    return Reply{};
  });
  mark = cloud_server().calls().size();
  EXPECT_EQ(delete_project_files("tok", {"a.stl", "b.stl", "c.stl"}, project).error(), "FILE_DELETE_FAILED:b.stl");
  EXPECT_EQ(calls(path::kDeleteUrl).size(), 2u);
  EXPECT_TRUE(calls(path::kDeleteProjectFiles).empty());
  EXPECT_EQ(delete_project_files("bad\ntoken", {"a.stl"}, project).error(), "FILE_DELETE_FAILED:a.stl");

  cloud_server().handle(path::kDeleteUrl, [](const RecordedCall&) { return Reply{}; });
  cloud_server().script(path::kDeleteProjectFiles, Reply{.messages = {}, .code = grpc::StatusCode::INTERNAL});
  EXPECT_TRUE(delete_project_files("tok", {"a.stl"}, project).error().starts_with("Can't delete project files status: Internal"));
}

TEST_F(S3, FileContentThroughTheCommand) {
  command::CommandBodies bodies;
  register_transfer_commands(bodies);
  ASSERT_TRUE(bodies.get_file_content && bodies.delete_project_files);
  write_file(storage.store.path / "Crown.STL", "\x01\x02\x03");
  write_file(storage.store.path / "empty.stl", "");
  listing({{storage.url("other.stl"), std::nullopt},
           {storage.url("Crown.STL"), std::nullopt},
           {storage.url("empty.stl"), std::nullopt},
           {storage.url("gone.stl"), std::nullopt}});
  auto got = bodies.get_file_content(app, "tok", "1970/01/01/C9/P1", model::File{"id-ignored", "crown.stl"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(bodies.get_file_content(app, "tok", "x", model::File{"i", "empty.stl"}).value().size(), 0u);
  EXPECT_EQ(bodies.get_file_content(app, "tok", "x", model::File{"i", "Nope.stl"}).error(),
            "There is not such a file: Nope.stl");
  EXPECT_EQ(bodies.get_file_content(app, "tok", "x", model::File{"i", "gone.stl"}).error(),
            "Failed to download file: HTTP status: 404 Not Found");
  auto list = calls(path::kGenerateDownloadUrl);
  ::cloud::storage::DownloadUrlRequest req;
  req.ParseFromString(list.at(0).messages.at(0));
  EXPECT_EQ(req.prefix(), "1970/01/01/C9/P1");
}

// A file above 256 MiB is refused on its declared length, before its body is
// read (a sparse file: no disk or memory is spent on it).
TEST_F(S3, FileContentAboveTheBoundIsRefusedBeforeReading) {
  const fs::path big = storage.store.path / "big.stl";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, kMaxFileContent + 1);
  write_file(storage.store.path / "small.stl", "abc");
  write_file(storage.store.path / "four.stl", "abcd");
  listing({{storage.url("big.stl"), std::nullopt},
           {storage.url("small.stl"), std::nullopt},
           {storage.url("four.stl"), std::nullopt}});
  EXPECT_EQ(get_file_content("tok", "x", model::File{"i", "big.stl"}).error(),
            "File too large to read: 268435457 bytes");
  // At the bound the file is read; one byte above it is not.
  detail::set_file_content_limit_for_tests(3);
  EXPECT_EQ(get_file_content("tok", "x", model::File{"i", "small.stl"}).value().size(), 3u);
  EXPECT_EQ(get_file_content("tok", "x", model::File{"i", "four.stl"}).error(), "File too large to read: 4 bytes");
  detail::set_file_content_limit_for_tests(kMaxFileContent);
}

// The listing of each project: the handler goes with the object.
struct ListingByProject {
  explicit ListingByProject(std::function<std::string(const std::string& project_id)> url_of) {
    cloud_server().handle(path::kGenerateDownloadUrl, [url_of](const RecordedCall& c) {
      ::cloud::storage::DownloadUrlRequest req;
      req.ParseFromString(c.messages.at(0));
      ::cloud::storage::DownloadResponse r;
      r.add_resp()->set_url(url_of(req.prefix().substr(req.prefix().rfind('/') + 1)));
      return Reply{.messages = {bytes_of(r)}};
    });
  }
  ~ListingByProject() { cloud_server().handle(path::kGenerateDownloadUrl, nullptr); }
};

TEST_F(S3, GivenUpDownloadIsCancelledAndOverBeforeItsEventAndTheNextDownload) {
  write_file(storage.store.path / "late.stl", "late");
  write_file(storage.store.path / "next.stl", "next");
  ListingByProject listing([this](const std::string& id) {
    return id == "stalled" ? storage.url("late.stl", "&hold=late") : storage.url("next.stl");
  });
  log::Capture cap;
  WorkerRun worker(dir.path, dir.path / "projects", std::chrono::milliseconds(300));
  OnExit release{[this] { run("curl -s '" + storage.base() + "/_release?name=late'"); }};
  worker.send(download_msg(project, "stalled"));
  worker.send(download_msg(project, "next"));
  expect_given_up_download_ends_first(worker, download_msg(project, "stalled").project, release.f);
  EXPECT_TRUE(cap.contains("Couldn't download project files: no progress for 0 s"));
}

// Files of the project folder swapped for FIFOs after the listing hold
// neither this download nor the next one: every hashing job would otherwise
// wait in its open for a writer that never comes.
TEST_F(S3, FifosSwappedInForListedFilesHoldNoDownload) {
  const fs::path swapped = dir.path / "swapped", next = dir.path / "next";
  fs::create_directories(swapped);
  fs::create_directories(next);
  std::vector<fs::path> fifos;
  for (int i = 0; i < 8; ++i) {
    fifos.push_back(swapped / ("scan" + std::to_string(i) + ".stl"));
    write_file(fifos.back(), "scan " + std::to_string(i));
  }
  write_file(storage.store.path / "a.stl", "cloud a");
  write_file(next / "renamed.stl", "cloud a");
  const std::string digest = sha256sum(next / "renamed.stl");
  detail::set_after_listing_for_tests([&](const std::vector<fs::path>& listed) {
    if (listed.size() != fifos.size()) return;  // the next folder
    for (auto& f : fifos) {
      fs::remove(f);
      ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    }
  });
  OnExit unhook{[] { detail::set_after_listing_for_tests({}); }};
  listing({{storage.url("a.stl"), digest}});
  log::Capture cap;
  const auto download = [&](const fs::path& folder) {
    return ends_within(
        std::chrono::seconds(60), [&] { return download_files("tok", folder, project, std::nullopt, std::nullopt); },
        [&] { release_fifos(fifos); });
  };
  auto first = download(swapped);
  ASSERT_TRUE(first) << "the download waited on a FIFO";
  ASSERT_TRUE(*first) << first->error();
  EXPECT_EQ(slurp(swapped / "a.stl"), "cloud a");
  // The next folder's file is hashed, so its content is known to be there.
  auto second = download(next);
  ASSERT_TRUE(second) << "the next download waited";
  ASSERT_TRUE(*second) << second->error();
  EXPECT_FALSE(fs::exists(next / "a.stl"));
  EXPECT_TRUE(cap.contains("Cloud file: a.stl, is already present. Skip downloading..."));
}

// Names planted in a project folder hold neither the batch upload, nor the
// duplicate check of a queued upload, nor the download's hashing, and the
// folder's other files go on through each.
TEST_F(S3, PlantedNamesHoldNoUploadDuplicateCheckOrDownloadAndTheRestGoesOn) {
  PlantedNames planted(dir.path / "project");
  MemoryWatch memory;
  const auto bounded = [&](auto f) { return ends_within(std::chrono::seconds(60), f, [&] { planted.release(); }); };
  const std::string good = sha256sum(planted.folder / PlantedNames::kGood);

  // Each refused name is one error; the link to pagemap uploads as an empty
  // file and the growing one as it was when its read began.
  auto up = bounded([&] { return upload_files(app, "tok", project, planted.paths(), std::nullopt, 3); });
  ASSERT_TRUE(up) << "the upload waited";
  const std::string refused = ": Failed to open file: not a regular file";
  EXPECT_EQ(up->error(), "Upload completed with errors. Duplicates: []. Errors: " +
                             debug_list({"Failed to upload fifo.stl" + refused, "Failed to upload fifo-link.stl" + refused,
                                         "Failed to upload zero-link.stl" + refused}));
  EXPECT_EQ(slurp(storage.store.path / PlantedNames::kGood), "good content");
  EXPECT_TRUE(fs::exists(storage.store.path / "pagemap-link.stl"));
  EXPECT_EQ(fs::file_size(storage.store.path / "pagemap-link.stl"), 0u);
  EXPECT_TRUE(planted.growing->read_as_at_a_moment(slurp(storage.store.path / "growing.stl")));
  auto reg = calls(path::kAddProjectFiles);
  ASSERT_EQ(reg.size(), 1u);
  ::cloud::ProjectFilesRequest req;
  req.ParseFromString(reg[0].messages.at(0));
  EXPECT_EQ(std::vector<std::string>(req.filenames().begin(), req.filenames().end()),
            (std::vector<std::string>{PlantedNames::kGood, "pagemap-link.stl", "growing.stl"}));

  // Queued again with every name in the cloud: the good file is held with
  // its content, each planted one stays a duplicate.
  std::vector<std::string> all = planted.names();
  all.insert(all.begin(), PlantedNames::kGood);
  existing(all);
  listing({{storage.url(PlantedNames::kGood), good}});
  auto queued = bounded([&] {
    return upload_files_with(app, "tok", project, planted.paths(), std::nullopt, 3,
                             UploadOptions{.held_files_count_as_done = true});
  });
  ASSERT_TRUE(queued) << "the duplicate check waited";
  ASSERT_FALSE(*queued);
  EXPECT_EQ(queued->error().text, "The following files already exist and were not uploaded: " + debug_list(planted.names()));

  // The download hashes the folder with the names swapped in after its
  // listing, skips the good file by its digest and fetches the new one.
  write_file(storage.store.path / "new.stl", "new from the cloud");
  listing({{storage.url(PlantedNames::kGood), good}, {storage.url("new.stl"), std::nullopt}});
  planted.swap_in_after_listing();
  log::Capture cap;
  auto down = bounded([&] { return download_files("tok", planted.folder, project, std::nullopt, std::nullopt); });
  ASSERT_TRUE(down) << "the download waited";
  ASSERT_TRUE(*down) << down->error();
  EXPECT_TRUE(cap.contains("Cloud file: good.stl, is already present. Skip downloading..."));
  EXPECT_EQ(slurp(planted.folder / "new.stl"), "new from the cloud");
  EXPECT_LT(memory.peak_growth(), std::size_t{512} << 20);
}

// Anyone who can write into a shared projects folder can plant a link in
// it: the task neither makes nor writes nor renames anything through one
// below the root, but the root itself may be a link.
TEST_F(S3, ProjectFolderBehindALinkBelowTheRootGetsNothing) {
  write_file(storage.store.path / "authorized_keys", "ssh-ed25519 AAAA");
  write_file(storage.store.path / "scan_2024-05-03_12345-678_upper.stl", "upper");
  listing({{storage.url("authorized_keys"), std::nullopt},
           {storage.url("scan_2024-05-03_12345-678_upper.stl"), std::nullopt}});
  model::Project p = project;
  p.patient_first_name = "Anna";
  p.patient_last_name = "Berg";
  p.case_name = "linked";
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& root, const fs::path& folder)> plant;  // gives the link, or none
  } cases[] = {
      {"project folder", [](const fs::path&, const fs::path& folder) { return folder; }},
      {"day folder", [](const fs::path&, const fs::path& folder) { return folder.parent_path(); }},
      {"year folder", [](const fs::path& root, const fs::path&) { return root / "1970"; }},
  };
  for (const auto& c : cases) {
    TempDir home;
    const fs::path root = home.path / "projects", outside = home.path / "outside";
    fs::create_directories(outside);
    write_file(outside / "scan_2024-05-03_12345-678_old.stl", "old");
    log::Capture cap;
    WorkerRun worker(home.path, root, std::chrono::seconds(120));
    const fs::path folder = worker.folder_of(p);
    const fs::path link = c.plant(root, folder);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside, link);
    model::AuthProjectMsg msg{.project = p, .token = "tok"};
    msg.userRole = "manufacturer";
    worker.send(msg);
    ASSERT_TRUE(worker.wait_for_events(1)) << c.name;
    std::vector<std::string> there;
    for (const auto& e : fs::recursive_directory_iterator(outside)) there.push_back(e.path().lexically_relative(outside));
    EXPECT_EQ(there, (std::vector<std::string>{"scan_2024-05-03_12345-678_old.stl"})) << c.name;
    EXPECT_TRUE(cap.contains("Couldn't create project directory " + folder.native() + ": " + debug_path(link) +
                             " is a symbolic link, not followed"))
        << c.name;
    EXPECT_TRUE(cap.contains("Can't read project dir for rename: " + debug_path(link) +
                             " is a symbolic link, not followed"))
        << c.name;
    EXPECT_EQ(worker.app->events().at(0).payload, "P1");
  }

  // The root itself may be a link (to a share, say).
  TempDir home;
  fs::create_directories(home.path / "share");
  fs::create_directory_symlink(home.path / "share", home.path / "projects");
  log::Capture cap;
  WorkerRun worker(home.path, home.path / "projects", std::chrono::seconds(120));
  model::AuthProjectMsg msg{.project = p, .token = "tok"};
  worker.send(msg);
  ASSERT_TRUE(worker.wait_for_events(1));
  const fs::path real = home.path / "share" / worker.folder_of(p).lexically_relative(home.path / "projects");
  EXPECT_EQ(slurp(real / "authorized_keys"), "ssh-ed25519 AAAA");
  for (const auto& l : cap.lines()) EXPECT_NE(l.level, log::Level::Error) << l.message;
}

// A cloud that takes the listing call and never answers: the give-up
// cancels the call itself (the worker's grace after a cancel is far longer
// than this test waits), and the next project's download starts.
TEST_F(S3, GivenUpListingCallIsCancelledAndTheNextProjectGoesOn) {
  write_file(storage.store.path / "next.stl", "next");
  auto gate = std::make_shared<cloud::testing::Gate>();
  cloud_server().handle(path::kGenerateDownloadUrl, [this, gate](const RecordedCall& c) {
    ::cloud::storage::DownloadUrlRequest req;
    req.ParseFromString(c.messages.at(0));
    ::cloud::storage::DownloadResponse r;
    r.add_resp()->set_url(storage.url("next.stl"));
    Reply reply{.messages = {bytes_of(r)}};
    if (req.prefix().ends_with("/stalled")) {
      reply.delay = std::chrono::seconds(120);
      reply.gate = gate;
    }
    return reply;
  });
  OnExit restore{[gate] {
    gate->open();
    cloud_server().handle(path::kGenerateDownloadUrl, nullptr);
  }};
  log::Capture cap;
  const auto limit = std::chrono::seconds(1);
  WorkerRun worker(dir.path, dir.path / "projects", limit);
  const auto sent = std::chrono::steady_clock::now();
  worker.send(download_msg(project, "stalled"));
  worker.send(download_msg(project, "next"));
  ASSERT_TRUE(worker.wait_for_events(1));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, limit + std::chrono::seconds(10));
  expect_given_up_download_ends_first(worker, download_msg(project, "stalled").project, [gate] { gate->open(); });
  EXPECT_EQ(slurp(worker.folder_of(download_msg(project, "next").project) / "next.stl"), "next");
  EXPECT_TRUE(cap.contains("Couldn't download project files: no progress for 1 s"));
}

// A cancel ends the download with the cancel's own text and a WARN saying
// so, in whichever state it finds it: the listing call the cloud holds, the
// hashing of the folder, the request waiting for its response, the body
// halfway. Nothing of the object is left in the folder.
TEST_F(S3, ACancelInEveryStateEndsTheDownloadWithTheCancelText) {
  constexpr std::size_t kAt = 64 * 1024;
  write_file(storage.store.path / "big.stl", random_bytes(4 << 20, 5));
  const std::string digest = sha256sum(storage.store.path / "big.stl");
  enum class State { Listing, Hashing, ResponseHead, Body };
  struct Row {
    const char* what;
    State state;
    std::string url_extra;
  } rows[] = {
      {"listing", State::Listing, ""},
      {"hashing", State::Hashing, ""},
      {"response head", State::ResponseHead, "&hold=head"},
      {"body", State::Body, "&hold=body&at=" + std::to_string(kAt)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path folder = dir.path / row.what;
    fs::create_directories(folder);
    write_file(folder / "present.stl", "present");
    auto gate = std::make_shared<cloud::testing::Gate>();
    cloud_server().handle(path::kGenerateDownloadUrl, [&, gate](const RecordedCall&) {
      ::cloud::storage::DownloadResponse r;
      auto* o = r.add_resp();
      o->set_url(storage.url("big.stl", row.url_extra));
      o->set_hash(digest);
      Reply reply{.messages = {bytes_of(r)}};
      if (row.state == State::Listing) {
        reply.delay = std::chrono::seconds(120);
        reply.gate = gate;
      }
      return reply;
    });
    runtime::CancellationToken cancel;
    DownloadProgress progress;
    if (row.state == State::Hashing)
      detail::set_after_listing_for_tests([cancel](const std::vector<fs::path>&) mutable { cancel.cancel(); });
    const auto release = [&] {
      gate->open();
      // A hold once released stays so: the rows hold under names of their own.
      if (row.state == State::ResponseHead) run("curl -s '" + storage.base() + "/_release?name=head'");
      if (row.state == State::Body) run("curl -s '" + storage.base() + "/_release?name=body'");
    };
    OnExit restore{[&] {
      release();
      detail::set_after_listing_for_tests({});
      cloud_server().handle(path::kGenerateDownloadUrl, nullptr);
    }};
    const std::size_t listed = calls(path::kGenerateDownloadUrl).size();
    const auto reached = [&] {
      switch (row.state) {
        case State::Listing: return calls(path::kGenerateDownloadUrl).size() > listed;
        case State::Hashing: return true;
        case State::ResponseHead: return storage.log().find("hold=head") != std::string::npos;
        case State::Body: return progress.value() >= kAt;
      }
      return true;
    };
    std::thread canceller([&, cancel]() mutable {
      if (row.state != State::Hashing && runtime::testing::eventually(reached, std::chrono::seconds(60))) cancel.cancel();
    });
    log::Capture cap;
    auto r = ends_within(
        std::chrono::seconds(60),
        [&] { return download_files("tok", folder, project, std::nullopt, std::nullopt, cancel, &progress); }, release);
    canceller.join();
    ASSERT_TRUE(r) << "the cancel did not end the download";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), "Couldn't download files for project(P1): the download was cancelled");
    EXPECT_TRUE(cap.contains("Download of project(P1) was cancelled"));
    EXPECT_FALSE(fs::exists(folder / "big.stl"));
    EXPECT_TRUE(leftovers(folder).empty()) << ::testing::PrintToString(leftovers(folder));
  }
}

// A storage that stops reading an upload's body, or stops sending a
// download's, and keeps the connection open: a cancel still ends the
// transfer within about a second wherever the body stands, over http and
// https, with the cancel's own text. Nothing is stored or left in the
// folder, and no thread is left behind. The same holds for a storage that
// took the whole body and keeps its answer, and for one that keeps a
// download's head. The stand-in holds until the row is over (at most
// 120 s), so a cancel seen only once the body moves again cannot pass.
TEST_F(S3, ACancelEndsATransferWhoseStorageHasStoppedWithoutClosing) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // More than is read before the hold and what the sockets' buffers take.
  constexpr std::uint64_t kSize = 48 * kMiB;
  PresignServer secure(true);
  detail::set_trust_file_for_tests(std::string(PELLAM_TEST_PKI_DIR) + "/root.pem");
  OnExit trust{[] { detail::set_trust_file_for_tests(""); }};
  // Idle workers end at once, so a row's threads are counted as it left
  // them; an upload and a download that go through make first whatever
  // threads stay for good (a pool's kept worker).
  const auto pools = {&runtime::blocking_pool(), &runtime::bulk_pool(), &runtime::detail::bounded_pool()};
  for (auto* pool : pools) pool->set_idle_time(std::chrono::seconds(0));
  OnExit idle{[&] {
    for (auto* pool : pools) pool->set_idle_time(std::chrono::seconds(10));
  }};
  {
    auto client = HttpClient::build();
    ASSERT_TRUE(client);
    write_file(dir.path / "warm.stl", "warm");
    ASSERT_TRUE(upload_file_presigned(app, *client, "tok", dir.path / "warm.stl", "warm.stl", project, 0, 4, std::nullopt));
    listing({{storage.url("warm.stl"), sha256sum(dir.path / "warm.stl")}});
    fs::create_directories(dir.path / "warm");
    ASSERT_TRUE(download_files("tok", dir.path / "warm", project, std::nullopt, std::nullopt));
  }
  struct CountingApp : AppHandle {
    std::atomic<std::uint64_t> steps{0};
    void emit(std::string_view, const nlohmann::json&) override { ++steps; }
    void request_exit(int) override {}
  };
  enum class Way { Upload, Download };
  struct Row {
    Way way;
    bool tls;
    // Bytes of the body taken or sent before the storage stops: all of an
    // upload's, it holds its answer; none, a download's head.
    std::optional<std::size_t> at;
  };
  std::vector<Row> rows;
  for (Way way : {Way::Upload, Way::Download})
    for (bool tls : {false, true})
      for (std::optional<std::size_t> at : {std::optional<std::size_t>{}, std::optional<std::size_t>{0},
                                            std::optional<std::size_t>{1}, std::optional(kMiB),
                                            std::optional(8 * kMiB)})
        rows.push_back({way, tls, way == Way::Upload && !at ? std::optional<std::size_t>(kSize) : at});
  for (const auto& row : rows) {
    const bool up = row.way == Way::Upload;
    const std::string at = row.at ? std::to_string(*row.at) : "head";
    const std::string name = std::string(up ? "up-" : "down-") + (row.tls ? "https-" : "http-") + at + ".stl";
    SCOPED_TRACE(name);
    PresignServer& server = row.tls ? secure : storage;
    const std::string url = server.url(name, "&hold=" + name + (row.at ? "&at=" + at : ""));
    const auto release = [&] { run("curl -sk '" + server.base() + "/_release?name=" + name + "'"); };
    OnExit released{release};
    const auto logged = [&](const char* what) {
      return server.log().find(std::string("\"") + what + "\", \"path\": \"/" + name + "\"") != std::string::npos;
    };

    const fs::path source = dir.path / name;
    const fs::path folder = dir.path / ("into-" + name);
    auto counting = std::make_shared<CountingApp>();
    DownloadProgress progress;
    if (up) {
      sparse_file(source, kSize);
      cloud_server().handle(path::kGenerateUploadUrl, [url](const RecordedCall&) {
        ::cloud::storage::PresignedUrl r;
        r.set_url(url);
        return Reply{.messages = {bytes_of(r)}};
      });
    } else {
      sparse_file(server.store.path / name, kSize);
      listing({{url, sha256sum(server.store.path / name)}});
      fs::create_directories(folder);
    }
    const auto moved = [&] { return up ? counting->steps.load() : progress.value(); };
    auto client = HttpClient::build();
    ASSERT_TRUE(client);

    const std::size_t threads_before = own_threads();
    runtime::CancellationToken cancel;
    std::chrono::steady_clock::time_point cancelled_at{}, ended_at{};
    // Once the storage holds and the body has stood still for a moment:
    // the sender waits on a socket that takes nothing, the receiver on one
    // that brings nothing.
    std::thread canceller([&, cancel]() mutable {
      if (runtime::testing::eventually([&] { return logged("HELD"); }, std::chrono::seconds(60))) {
        auto last = moved();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(300)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (const auto now = moved(); now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
          }
        }
      }
      cancelled_at = std::chrono::steady_clock::now();
      cancel.cancel();
    });
    auto r = ends_within(
        std::chrono::seconds(120),
        [&]() -> std::expected<void, std::string> {
          auto r = up ? upload_file_presigned(counting, *client, "tok", source, name, project, 0, kSize, cancel)
                      : download_files("tok", folder, project, std::nullopt, std::nullopt, cancel, &progress);
          ended_at = std::chrono::steady_clock::now();
          return r;
        },
        release);
    canceller.join();
    EXPECT_TRUE(r) << "the cancel waited for the storage";
    if (!r) continue;
    ASSERT_FALSE(*r);
    // The storage holds for the row's 120 s: a cancel seen only once it
    // moves again ends none of them within a minute.
    EXPECT_LT(ended_at - cancelled_at, std::chrono::seconds(60));
    if (up) {
      EXPECT_EQ(r->error(), "Failed to upload: error sending request for url (" + server.base() + "/" + name +
                                "): upload cancelled");
    } else {
      EXPECT_EQ(r->error(), "Couldn't download files for project(P1): the download was cancelled");
      EXPECT_TRUE(fs::is_empty(folder)) << ::testing::PrintToString(leftovers(folder));
    }
    EXPECT_TRUE(runtime::testing::eventually([&] { return own_threads() <= threads_before; }, std::chrono::seconds(30)))
        << own_threads() << " threads, " << threads_before << " before";
    // A storage that has every byte may keep the object: what it does with
    // them is its own.
    if (up && row.at != kSize) {
      release();
      ASSERT_TRUE(runtime::testing::eventually([&] { return logged("ENDED"); }, std::chrono::seconds(60)));
      EXPECT_FALSE(fs::exists(server.store.path / name));
    }
  }
}

// A cloud that takes one of a batch's calls and never answers it: a cancel
// ends the call, and so the batch, within about a second with the cancel's
// own text, whichever call it holds (the name look-up, the stored-objects
// listing of a queued batch, the upload URL, the registration). Nothing
// further is asked for, no file is registered, no thread is left; the
// cancel is no cloud outage. The cloud holds until the row is over (at most
// 120 s), so a cancel seen only once the call is answered cannot pass.
TEST_F(S3, ACancelEndsABatchWhoseCloudHoldsACall) {
  const auto pools = {&runtime::blocking_pool(), &runtime::bulk_pool(), &runtime::detail::bounded_pool()};
  for (auto* pool : pools) pool->set_idle_time(std::chrono::seconds(0));
  OnExit idle{[&] {
    for (auto* pool : pools) pool->set_idle_time(std::chrono::seconds(10));
  }};
  write_file(dir.path / "held.stl", "same");
  write_file(dir.path / "new.stl", "new");
  const std::vector<fs::path> paths = {dir.path / "held.stl", dir.path / "new.stl"};
  const UploadOptions queued{.held_files_count_as_done = true};
  // A batch that goes through makes first whatever threads stay for good.
  ASSERT_TRUE(upload_files_with(app, "tok", project, {dir.path / "new.stl"}, std::nullopt, 3, queued));
  fs::remove(storage.store.path / "new.stl");
  listing({{storage.url("held.stl"), sha256sum(dir.path / "held.stl")}});
  const std::string cancelled_new =
      "Upload completed with errors. Duplicates: []. Errors: [\"Failed to upload new.stl: upload cancelled\"]";
  // Without the look-up's answer every file is sent, and each meets the cancel.
  const std::string cancelled_both =
      "Upload completed with errors. Duplicates: []. Errors: [\"Failed to upload held.stl: upload cancelled\", "
      "\"Failed to upload new.stl: upload cancelled\"]";
  struct Row {
    const char* method;
    std::vector<std::string> existing;
    std::string text;
    bool stored;  // the new file went up before the held call
  } rows[] = {
      {path::kFilesExistInProject, {}, cancelled_both, false},
      {path::kGenerateDownloadUrl,
       {"held.stl"},
       "Upload completed with errors. Duplicates: [\"held.stl\"]. Errors: [\"Failed to upload new.stl: upload "
       "cancelled\"]",
       false},
      {path::kGenerateUploadUrl, {"held.stl"}, cancelled_new, false},
      {path::kAddProjectFiles, {"held.stl"}, "Failed to register uploaded files: upload cancelled", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    existing(row.existing);
    fs::remove(storage.store.path / "new.stl");
    const std::string method = row.method;
    auto gate = std::make_shared<cloud::testing::Gate>();
    cloud_server().handle(method, [gate](const RecordedCall&) {
      return Reply{.messages = {}, .delay = std::chrono::seconds(120), .gate = gate};
    });
    OnExit restore{[&, gate] {
      gate->open();
      if (method == path::kGenerateUploadUrl) {
        cloud_server().handle(method, [this](const RecordedCall& c) { return upload_url(c); });
      } else {
        cloud_server().handle(method, nullptr);
      }
    }};
    mark = cloud_server().calls().size();
    const std::size_t threads_before = own_threads();
    runtime::CancellationToken cancel;
    std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
    std::thread canceller([&, cancel]() mutable {
      // The cloud has the whole request and keeps its answer.
      if (runtime::testing::eventually([&] { return !calls(method).empty(); }, std::chrono::seconds(60))) {
        cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
        cancel.cancel();
      }
    });
    std::chrono::steady_clock::time_point ended_at{};
    auto r = ends_within(
        std::chrono::seconds(110),
        [&] {
          auto r = upload_files_with(app, "tok", project, paths, cancel, 3, queued);
          ended_at = std::chrono::steady_clock::now();
          return r;
        },
        [gate] { gate->open(); });
    canceller.join();
    ASSERT_TRUE(r) << "the cancel did not end the batch";
    ASSERT_NE(cancelled_at.load(), 0) << "the cloud never got the call";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text, row.text);
    EXPECT_FALSE(r->error().cloud_outage);
    const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration{cancelled_at.load()}};
    // The cloud holds the call for 120 s: a cancel seen only at its answer
    // ends none within a minute.
    EXPECT_LT(ended_at - at, std::chrono::seconds(60)) << "the held call did not look at the cancel";
    // Only the held call of its kind; none after it.
    EXPECT_EQ(calls(method).size(), 1u);
    EXPECT_EQ(calls(path::kAddProjectFiles).size(), method == path::kAddProjectFiles ? 1u : 0u);
    if (method == path::kFilesExistInProject || method == path::kGenerateDownloadUrl) {
      EXPECT_TRUE(calls(path::kGenerateUploadUrl).empty());
    }
    EXPECT_EQ(fs::exists(storage.store.path / "new.stl"), row.stored);
    EXPECT_TRUE(runtime::testing::eventually([&] { return own_threads() <= threads_before; }, std::chrono::seconds(30)))
        << own_threads() << " threads, " << threads_before << " before";
  }
}

// Jobs that hold a pool's workers until released; those beyond its workers
// wait in its queue, ahead of whatever comes later. They own what they use,
// so they may outlive the test.
class HeldJobs {
 public:
  bool spawn_on(runtime::TaskPool& pool, int n) {
    for (int i = 0; i < n; ++i)
      if (!pool.spawn([s = s_] {
            ++s->running;
            s->gate.wait();
          }))
        return false;
    return true;
  }
  std::size_t running() const { return static_cast<std::size_t>(s_->running.load()); }
  void release() { s_->gate.release(); }
  ~HeldJobs() { release(); }

 private:
  struct State {
    runtime::testing::Gate gate;
    std::atomic<int> running{0};
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Run by the test below in a process whose thread budget is at its minimum:
// with every thread the budget allows held (as hashing jobs left behind on a
// stalled share hold the bulk pool), a download neither waits for them nor
// lets them hold up its cancel, whether it runs on the blocking pool's one
// worker, as the project-download task runs it, or beside a blocking pool
// whose workers are held too.
TEST_F(S3, DISABLED_HeldPoolsHoldUpNeitherADownloadNorItsCancel) {
  auto& budget = runtime::thread_budget();
  ASSERT_EQ(budget.allowed(), runtime::kMinPoolThreads);
  ASSERT_EQ(runtime::blocking_pool().thread_count(), 0u) << "the blocking pool is not fresh";
  constexpr std::size_t kMiB = 1 << 20;
  // a is in the folder already, large enough to be hashed in blocks read on
  // the blocking pool; b is larger than the body pipe's ring.
  const std::string a = random_bytes(5 * kMiB, 11), b = random_bytes(16 * kMiB, 12);
  write_file(storage.store.path / "a.stl", a);
  write_file(storage.store.path / "b.stl", b);
  const std::string digest_a = sha256sum(storage.store.path / "a.stl");
  const std::string digest_b = sha256sum(storage.store.path / "b.stl");

  HeldJobs bulk, own, blocking;
  ASSERT_TRUE(bulk.spawn_on(runtime::bulk_pool(), 8));
  // On a machine of few CPUs the bulk pool is smaller: the program's own
  // tasks take the rest of the budget.
  ASSERT_TRUE(own.spawn_on(runtime::workers(), 8));
  const auto all_held = [&] {
    return budget.held() >= budget.allowed() && bulk.running() == runtime::bulk_pool().thread_count() &&
           own.running() == runtime::workers().thread_count();
  };
  ASSERT_TRUE(runtime::testing::eventually(all_held));
  // Lets the held jobs go and the budget grow again: a download that waits
  // for a worker gets one in the end, and the test can say so.
  const auto release_all = [&] {
    bulk.release();
    own.release();
    blocking.release();
    rlimit rl{};
    if (::getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      (void)::setrlimit(RLIMIT_NPROC, &rl);
    }
  };

  struct Row {
    const char* what;
    bool on_blocking_pool;  // else beside it, its workers held
    bool cancelled;
  } rows[] = {
      {"on the blocking pool", true, false},
      {"on the blocking pool, cancelled", true, true},
      {"beside the held blocking pool", false, false},
      {"beside the held blocking pool, cancelled", false, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.on_blocking_pool && blocking.running() == 0) {
      ASSERT_TRUE(blocking.spawn_on(runtime::blocking_pool(), 4));
      ASSERT_TRUE(runtime::testing::eventually(
          [&] { return blocking.running() > 0 && blocking.running() == runtime::blocking_pool().thread_count(); }));
    }
    const std::string name = "row" + std::to_string(n++);
    const fs::path folder = dir.path / name;
    fs::create_directories(folder);
    if (row.cancelled) {
      // Straight to the body, which stops after 12 MiB until released: the
      // cancel comes while the pipe waits on its stages, or on the body.
      listing({{storage.url("b.stl", "&hold=" + name + "&at=" + std::to_string(12 * kMiB)), digest_b}});
    } else {
      write_file(folder / "present.stl", a);
      for (int i = 0; i < 4; ++i) write_file(folder / ("scan" + std::to_string(i) + ".stl"), "scan " + std::to_string(i));
      listing({{storage.url("a.stl"), digest_a}, {storage.url("b.stl"), digest_b}});
    }
    OnExit unhold{[&] { run("curl -s '" + storage.base() + "/_release?name=" + name + "'"); }};
    runtime::CancellationToken cancel;
    std::thread canceller;
    if (row.cancelled)
      canceller = std::thread([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cancel.cancel();
      });
    const auto download = [&] { return download_files("tok", folder, project, std::nullopt, std::nullopt, cancel); };
    // Far more than a download of 16 MiB or the end of a cancelled one
    // takes: what waits for a held job waits until they are released.
    const auto bound = std::chrono::seconds(60);
    const auto release = [&] {
      release_all();
      unhold.f();
    };
    auto r = row.on_blocking_pool ? ends_within_on(runtime::blocking_pool(), bound, download, release)
                                  : ends_within(bound, download, release);
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(r) << "the download waited for the held jobs";
    if (row.cancelled) {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(r->error().starts_with("Couldn't download files for project(P1): ")) << r->error();
      EXPECT_FALSE(fs::exists(folder / "b.stl"));
    } else {
      ASSERT_TRUE(*r) << r->error();
      EXPECT_TRUE(slurp(folder / "b.stl") == b);
      // a was known from the folder's hashing, so it was not fetched.
      EXPECT_FALSE(fs::exists(folder / "a.stl"));
    }
    EXPECT_TRUE(leftovers(folder).empty()) << ::testing::PrintToString(leftovers(folder));
    ASSERT_TRUE(all_held()) << "the held jobs were let go";
  }
}

TEST(S3AtTheThreadBudget, HeldPoolsHoldUpNeitherADownloadNorItsCancel) {
  // Root is not held to a task limit, but the budget follows it all the same.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a task limit of 1 would stop an ordinary user's threads";
  const auto child = test_support::run_child_test("S3.DISABLED_HeldPoolsHoldUpNeitherADownloadNorItsCancel", nullptr, [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NPROC, &rl) != 0) ::_exit(121);
    rl.rlim_cur = 1;
    if (::setrlimit(RLIMIT_NPROC, &rl) != 0) ::_exit(121);
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << "status " << child.status << "\n" << child.out;
  ASSERT_NE(WEXITSTATUS(child.status), 121) << "the task limit could not be set";
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.out;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test."), std::string::npos) << child.out;
}

using test_support::FuseMount;

TEST_F(S3, ManufacturerSyncIntoAProjectsFolderWithoutRenameFlagsRenamesTheStampedFile) {
  FuseMount mount(dir.path / "backing", dir.path / "share");
  if (!mount.unavailable.empty())
    GTEST_SKIP() << "FUSE is not available here (" << mount.unavailable
                 << "); the rename on a file system without rename flags is not tried";
  write_file(storage.store.path / "scan_2024-05-03_12345-678_upper.stl", "upper");
  listing({{storage.url("scan_2024-05-03_12345-678_upper.stl"), std::nullopt}});
  log::Capture cap;
  WorkerRun worker(dir.path, mount.path / "projects", std::chrono::seconds(120));
  auto reply = std::make_shared<command::testing::RecordingReply>();
  const nlohmann::json msg = {
      {"project",
       {{"id", "P1"}, {"state", 2}, {"patient_first_name", "Anna"}, {"patient_last_name", "Berg"},
        {"case_number", "7"}, {"case_name", "Crown"}, {"case_type", 0}, {"creator_id", "C9"},
        {"files", nlohmann::json::array()}, {"notes", ""}, {"teeth", nlohmann::json::array()},
        {"bridges", nlohmann::json::array()}, {"created_at", "0"}, {"actions", nlohmann::json::array()},
        {"pickup_date", ""}, {"delivery_date", ""}, {"transfers", nlohmann::json::array()},
        {"scanner_data_source", ""}}},
      {"token", "tok"},
      {"userRole", "Manufacturer"}};
  command::set_command_bodies(command::CommandBodies{});
  ASSERT_TRUE(command::dispatch_command(command::Invocation{"sync_project", nlohmann::json{{"msg", msg}}, reply, worker.app}));
  auto answer = reply->wait();
  ASSERT_TRUE(answer && answer->ok);
  ASSERT_TRUE(worker.wait_for_events(1));
  model::Project p = project;
  p.patient_first_name = "Anna";
  p.patient_last_name = "Berg";
  p.case_name = "Crown";
  const fs::path folder = worker.folder_of(p);
  ASSERT_TRUE(folder.native().starts_with(mount.path.native()));
  EXPECT_EQ(slurp(folder / "Anna_Berg_Crown_upper.stl"), "upper");
  EXPECT_FALSE(fs::exists(folder / "scan_2024-05-03_12345-678_upper.stl"));
  EXPECT_TRUE(cap.contains("Renamed 'scan_2024-05-03_12345-678_upper.stl' -> 'Anna_Berg_Crown_upper.stl'"));
  EXPECT_TRUE(cap.contains("Renaming in " + pellam::project_fs::debug_path(folder) +
                           " by a hard link, then removal of the old name"));
  for (const auto& l : cap.lines()) EXPECT_NE(l.level, log::Level::Error) << l.message;
}

}  // namespace
}  // namespace pellam::transfer
