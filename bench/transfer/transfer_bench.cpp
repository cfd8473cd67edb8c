// Transfers of one large file (1 GiB; PELLAM_BENCH_MIB sets another size,
// PELLAM_BENCH_ROUNDS the rounds) through the program's own roads against
// the standard tools, both talking to nginx on 127.0.0.1 with its root on a
// RAM-backed folder, so neither side waits on the server or the disk:
//   download   download_files as the sync runs it (listing from the cloud,
//              local digests, temporary file, listed digest, fsync,
//              rename)                                  vs  curl -o
//                                                       vs  curl -o, sha256sum, sync -f
//                                                           (the same checks by the tools)
//   upload     upload_file_presigned as the batch runs it (SHA-256 of the
//              open file, upload URL from the cloud, PUT streamed from the
//              same file and hashed again, with progress)
//                                                       vs  openssl dgst -sha256 + curl -T
//                                                           (two processes, the file read twice)
//                                                       vs  one_pass_upload (one process: read
//                                                           once, hash, PUT the same bytes)
//   PUT        the PUT step from the file on disk (read whole, progress
//              reader)                                  vs  curl -T, its start-up (curl -T of an
//                                                           empty file) taken off
//   hashing    sha256_file_hex of the cached file       vs  openssl dgst -sha256 of the same file
// PELLAM_BENCH_ONLY=download runs the download rows alone, =upload the
// upload, PUT and hashing rows.
// Each pair runs in alternating rounds; a figure is the median of the
// per-round ratios, our time / tool time (below 1: faster than the tool),
// printed with their spread. Peak resident memory is printed for the upload
// and the download; neither holds the file in memory (the one-pass baseline
// does). The cost of first writing fresh memory is printed too, as it sets
// what the one-pass baseline can reach on this machine.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench_report.hpp"
#include "nginx.hpp"
#include "cloud/calls.hpp"
#include "cloud/channel.hpp"
#include "cloud_storage.pb.h"
#include "env/app_mode.hpp"
#include "transfer/http.hpp"
#include "transfer/transfer.hpp"
#include "test_server.hpp"

namespace fs = std::filesystem;
namespace b = pellam::bench;
using namespace pellam;

namespace {

// Counts the progress events, as the page would receive them; the first
// one marks when the body starts to go out.
class CountingApp : public AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override {
    if (events++ == 0) first = b::Clock::now();
  }
  void request_exit(int) override {}
  std::size_t events = 0;
  b::Clock::time_point first;
};

int sh(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string quoted(const fs::path& p) { return "'" + p.native() + "'"; }

// Peak resident memory since the last reset (Linux keeps a high-water mark
// that writing 5 to clear_refs sets back to the current size).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double cpu_seconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

}  // namespace

int main() {
  const char* mib_env = std::getenv("PELLAM_BENCH_MIB");
  const std::size_t mib = mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024;
  const std::size_t size = mib << 20;
  const char* rounds_env = std::getenv("PELLAM_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 7;

  std::string tmpl = (fs::path(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") / "pellam-bench-XXXXXX").native();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path root = dir / "root";
  fs::create_directories(root / "dl");
  const fs::path file = root / "dl" / "big.bin";
  {
    std::mt19937_64 g(7);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t done = 0; done < size; done += block.size() * 8) {
      for (auto& v : block) v = g();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min(block.size() * 8, size - done)));
    }
  }
  const std::string digest = transfer::sha256_file_hex(file).value_or("");

  b::Nginx nginx(dir, root);
  if (!nginx.up()) {
    std::fprintf(stderr, "nginx did not start (see %s)\n", (dir / "error.log").c_str());
    return 1;
  }
  if (sh("curl -s -o /dev/null -w '%{http_code}' " + std::string("'") + nginx.url("dl/big.bin", false) +
         "' | grep -qx 403") != 0) {
    std::fprintf(stderr, "nginx does not refuse a bad signature\n");
    return 1;
  }

  // The cloud: upload URLs into /up on nginx, the download listing of the file.
  auto cloud_srv = pellam::cloud::testing::TestServer::start(b::pki("leaf-chain.pem"), b::pki("leaf.key"));
  if (!cloud_srv) return 1;
  pellam::cloud::set_connect_host(cloud_srv->host());
  env::set_app_mode("s3");
  cloud_srv->handle(pellam::cloud::path::kGenerateUploadUrl, [&](const pellam::cloud::testing::RecordedCall& c) {
    ::cloud::storage::UploadUrlRequest req;
    req.ParseFromString(c.messages.at(0));
    ::cloud::storage::PresignedUrl r;
    r.set_url(nginx.url("up/" + req.key().substr(req.key().rfind('/') + 1)));
    return pellam::cloud::testing::Reply{.messages = {b::bytes_of(r)}};
  });
  {
    ::cloud::storage::DownloadResponse r;
    auto* o = r.add_resp();
    o->set_url(nginx.url("dl/big.bin"));
    o->set_hash(digest);
    cloud_srv->script(pellam::cloud::path::kGenerateDownloadUrl, pellam::cloud::testing::Reply{.messages = {b::bytes_of(r)}});
  }
  model::Project project;
  project.id = "P1";
  project.creator_id = "C9";
  project.created_at = "0";
  project.state = 3;

  bool ok = true;
  double load0[3] = {0, 0, 0};
  (void)::getloadavg(load0, 3);
  std::printf("file: %zu MiB on %s, nginx on 127.0.0.1, %d rounds each, sides alternating; load average %.2f %.2f %.2f\n",
              mib, dir.c_str(), rounds, load0[0], load0[1], load0[2]);

  auto spread = [](const char* name, const b::Paired& p) {
    std::printf("%s: median ours %.3f s, tool %.3f s; ours/tool median of rounds %.2f, rounds %.2f..%.2f; ours per round",
                name, p.ours_median(), p.base_median(), p.round_ratio_median(), p.ratio_min(), p.ratio_max());
    for (double t : p.ours) std::printf(" %.3f", t);
    std::printf("; tool per round");
    for (double t : p.base) std::printf(" %.3f", t);
    std::printf("\n");
  };
  // "Within 0.9x of the tool's rate" is at most 1/0.9 of its time.
  constexpr double kWithinTool = 1.11;
  const char* only = std::getenv("PELLAM_BENCH_ONLY");
  const bool download_only = only && std::string_view(only) == "download";
  const bool upload_only = only && std::string_view(only) == "upload";

  // Download.
  const fs::path target = dir / "project";
  const fs::path curl_target = dir / "curl.bin";
  double dl_peak = 0;
  // One round of ours, and one of curl -o followed by `then` (a shell
  // command on the file, or nothing).
  const auto ours_download = [&] {
    fs::remove_all(target);
    fs::create_directories(target);
    reset_peak_rss();
    const auto t0 = b::Clock::now();
    auto r = transfer::download_files("tok", target, project, std::nullopt, std::nullopt);
    const double t = b::seconds_since(t0);
    dl_peak = std::max(dl_peak, peak_rss_mib());
    if (!r) std::fprintf(stderr, "download: %s\n", r.error().c_str());
    return r ? t : -1;
  };
  const auto curl_download = [&](const std::string& then) {
    fs::remove(curl_target);
    const auto t0 = b::Clock::now();
    const int rc = sh("curl -s -f -o " + quoted(curl_target) + " '" + nginx.url("dl/big.bin") + "'" + then);
    return rc == 0 ? b::seconds_since(t0) : -1;
  };
  b::Paired dl, dl_checked;
  if (!upload_only) {
    ok &= b::paired_rounds(rounds, ours_download, [&] { return curl_download(""); }, dl);
    ok = ok && transfer::sha256_file_hex(target / "big.bin").value_or("") == digest;

    // The same download against curl -o with the checks ours makes done by
    // the tools after it: the digest of what came and the file on disk.
    ok &= b::paired_rounds(
        rounds, ours_download,
        [&] { return curl_download(" && sha256sum " + quoted(curl_target) + " > /dev/null && sync -f " + quoted(curl_target)); },
        dl_checked);
  }
  std::error_code ec;
  fs::remove_all(target, ec);
  fs::remove(curl_target, ec);
  const double rss_before_upload = peak_rss_mib();
  const auto report_download = [&] {
    if (upload_only) return;
    b::report("download / curl -o (time)", dl.round_ratio_median(), kWithinTool, true);
    // The tools do the checks one after the other, ours beside the receiving.
    b::report("download / curl -o, sha256sum, sync -f (time)", dl_checked.round_ratio_median(), 1.0, true);
  };
  if (download_only) {
    spread("download", dl);
    spread("download vs curl -o, sha256sum, sync -f", dl_checked);
    std::printf("peak RSS: download %.0f MiB\n", dl_peak);
    report_download();
    b::report("download peak RSS (MiB)", dl_peak, 64, true, "");
    cloud_srv.reset();
    fs::remove_all(dir, ec);
    if (!ok) std::fprintf(stderr, "a transfer failed or its digest differs\n");
    return ok ? 0 : 1;
  }

  // Upload as the batch does it, and the PUT step alone.
  auto client = transfer::HttpClient::build();
  if (!client) return 1;
  auto app = std::make_shared<CountingApp>();
  double up_peak = 0;
  // Of our rounds: until the body starts (the digest pass, the URL), and the PUT.
  std::vector<double> up_before_body, up_body, up_cpu_thread, up_cpu_process;
  b::Paired up;
  ok &= b::paired_rounds(
      rounds,
      [&] {
        fs::remove(root / "up" / "big.bin");
        app->events = 0;
        reset_peak_rss();
        const double thread0 = cpu_seconds(RUSAGE_THREAD), process0 = cpu_seconds(RUSAGE_SELF);
        const auto t0 = b::Clock::now();
        auto r = transfer::upload_file_presigned(app, *client, "tok", file, "big.bin", project, 0, size, std::nullopt);
        const double t = b::seconds_since(t0);
        up_cpu_thread.push_back(cpu_seconds(RUSAGE_THREAD) - thread0);
        up_cpu_process.push_back(cpu_seconds(RUSAGE_SELF) - process0);
        up_before_body.push_back(std::chrono::duration<double>(app->first - t0).count());
        up_body.push_back(t - up_before_body.back());
        up_peak = std::max(up_peak, peak_rss_mib());
        if (!r) std::fprintf(stderr, "upload: %s\n", r.error().c_str());
        return r ? t : -1;
      },
      [&] {
        fs::remove(root / "up" / "big.bin");
        const auto t0 = b::Clock::now();
        const int rc = sh("openssl dgst -sha256 " + quoted(file) + " > /dev/null && curl -s -f -o /dev/null -H 'Expect:' -T " +
                          quoted(file) + " '" + nginx.url("up/big.bin") + "'");
        return rc == 0 ? b::seconds_since(t0) : -1;
      },
      up);
  ok = ok && transfer::sha256_file_hex(root / "up" / "big.bin").value_or("") == digest;
  const std::size_t events_per_upload = app->events;  // of the last upload

  // The same upload against the least one process can do for it; the
  // baseline times itself, so its process start-up is not counted.
  b::Paired up_one;
  ok &= b::paired_rounds(
      rounds,
      [&] {
        fs::remove(root / "up" / "big.bin");
        const auto t0 = b::Clock::now();
        auto r = transfer::upload_file_presigned(app, *client, "tok", file, "big.bin", project, 0, size, std::nullopt);
        return r ? b::seconds_since(t0) : -1;
      },
      [&] {
        fs::remove(root / "up" / "big.bin");
        const std::string cmd = std::string(PELLAM_ONE_PASS_UPLOAD) + " " + quoted(file) + " '" + nginx.url("up/big.bin") + "'";
        std::FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return -1.0;
        double t = -1;
        if (std::fscanf(p, "%lf", &t) != 1) t = -1;
        return ::pclose(p) == 0 ? t : -1.0;
      },
      up_one);
  ok = ok && transfer::sha256_file_hex(root / "up" / "big.bin").value_or("") == digest;

  // Both sides start from the file on disk. Each curl round first sends an
  // empty file: what that takes (process start-up, connection) comes off
  // the round's time.
  const fs::path empty = dir / "empty.bin";
  std::ofstream(empty).close();
  std::vector<double> curl_start_up;
  b::Paired put;
  ok &= b::paired_rounds(
      rounds,
      [&] {
        fs::remove(root / "up" / "big.bin");
        const auto t0 = b::Clock::now();
        auto content = transfer::read_file_bytes(file);
        if (!content) return -1.0;
        transfer::ProgressReader reader(app, std::move(*content), 0, size, std::nullopt);
        auto r = client->put(nginx.url("up/big.bin"),
                                {{"content-length", std::to_string(size)}, {"x-amz-meta-sha256", digest}}, size,
                                [&](std::span<std::uint8_t> buf) { return reader.read(buf); });
        const double t = b::seconds_since(t0);
        return r && *r >= 200 && *r <= 299 ? t : -1;
      },
      [&] {
        auto curl_put = [&](const fs::path& what) {
          fs::remove(root / "up" / "big.bin");
          const auto t0 = b::Clock::now();
          const int rc =
              sh("curl -s -f -o /dev/null -H 'Expect:' -T " + quoted(what) + " '" + nginx.url("up/big.bin") + "'");
          return rc == 0 ? b::seconds_since(t0) : -1;
        };
        const double start_up = curl_put(empty);
        const double whole = curl_put(file);
        if (start_up < 0 || whole < 0) return -1.0;
        curl_start_up.push_back(start_up);
        return std::max(whole - start_up, 1e-6);
      },
      put);

  // The upload's steps one by one, to show where its time goes: the read
  // alone, the read with the digest taken as the pieces arrive (as the
  // upload does), the digest of bytes already in memory, the URL request.
  std::vector<double> t_read, t_read_hash, t_digest, t_url;
  for (int i = 0; i < 3; ++i) {
    t_url.push_back(b::time_once([&] { ok = ok && pellam::cloud::get_upload_url("tok", "k/big.bin", digest).has_value(); }));
    t_read.push_back(b::time_once([&] { ok = ok && transfer::read_file_bytes(file).has_value(); }));
    transfer::FileBytes bytes;
    t_read_hash.push_back(b::time_once([&] {
      transfer::Sha256 h;
      bytes = transfer::read_file_bytes(file, [&](std::span<const std::uint8_t> piece) { h.update(piece); }).value_or(transfer::FileBytes{});
      ok = ok && h.hex() == digest;
    }));
    t_digest.push_back(b::time_once([&] { ok = ok && transfer::sha256_hex(bytes) == digest; }));
  }
  // What fresh memory costs here: the first write of a buffer the size of
  // the file, against a second write of the same buffer.
  double first_touch = 0, second_touch = 0;
  {
    transfer::FileBytes fresh;
    first_touch = b::time_once([&] {
      fresh.resize(size);
      std::memset(fresh.data(), 1, size);
    });
    second_touch = b::time_once([&] { std::memset(fresh.data(), 2, size); });
  }
  std::printf(
      "upload steps (medians of 3): read_file_bytes %.3f s, read with digest %.3f s, sha256_hex in memory %.3f s, "
      "get_upload_url %.3f s\n",
      b::median(t_read), b::median(t_read_hash), b::median(t_digest), b::median(t_url));
  std::printf("fresh memory: first write of %zu MiB %.3f s, second write %.3f s\n", mib, first_touch, second_touch);

  // Hashing of the cached file against openssl's digest of the same file,
  // in alternating rounds (its process start-up, a few ms, counted).
  // CPU seconds of our rounds, of the hashing thread and of the process
  // (which adds the read-ahead), against openssl's: on a busy machine they
  // say whether the wall time went to work or to waiting.
  std::vector<double> hash_cpu_thread, hash_cpu_process, openssl_cpu;
  b::Paired hash;
  ok &= b::paired_rounds(
      rounds,
      [&] {
        const double thread0 = cpu_seconds(RUSAGE_THREAD), process0 = cpu_seconds(RUSAGE_SELF);
        const auto t0 = b::Clock::now();
        const bool same = transfer::sha256_file_hex(file).value_or("") == digest;
        const double t = b::seconds_since(t0);
        hash_cpu_thread.push_back(cpu_seconds(RUSAGE_THREAD) - thread0);
        hash_cpu_process.push_back(cpu_seconds(RUSAGE_SELF) - process0);
        return same ? t : -1;
      },
      [&] {
        const double children0 = cpu_seconds(RUSAGE_CHILDREN);
        const auto t0 = b::Clock::now();
        const int rc = sh("openssl dgst -sha256 " + quoted(file) + " > /dev/null");
        const double t = b::seconds_since(t0);
        openssl_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - children0);
        return rc == 0 ? t : -1;
      },
      hash);

  if (!upload_only) {
    spread("download", dl);
    spread("download vs curl -o, sha256sum, sync -f", dl_checked);
  }
  spread("upload (SHA-256, upload URL, PUT hashed again) vs openssl dgst + curl -T", up);
  std::printf("upload's steps (medians): digest pass and URL until the body starts %.3f s, PUT hashed again %.3f s; "
              "CPU time: calling thread %.3f s, whole process %.3f s\n",
              b::median(up_before_body), b::median(up_body), b::median(up_cpu_thread), b::median(up_cpu_process));
  spread("upload vs one pass in one process (read once, SHA-256, PUT)", up_one);
  spread("PUT from the file on disk vs curl -T, start-up off", put);
  std::printf("curl -T of an empty file (start-up taken off the PUT rounds): median %.3f s\n", b::median(curl_start_up));
  spread("hashing vs openssl dgst -sha256", hash);
  std::printf("hashing: ours %.0f MB/s, openssl dgst -sha256 %.0f MB/s (medians of %d rounds)\n",
              static_cast<double>(size) / 1e6 / hash.ours_median(), static_cast<double>(size) / 1e6 / hash.base_median(),
              rounds);
  std::printf("hashing CPU time: hashing thread %.3f s, whole process %.3f s, openssl dgst %.3f s (medians)\n",
              b::median(hash_cpu_thread), b::median(hash_cpu_process), b::median(openssl_cpu));
  std::printf("progress events per upload: %zu\n", events_per_upload);
  std::printf("peak RSS: download %.0f MiB, upload %.0f MiB (file %zu MiB; before the upload %.0f MiB)\n", dl_peak,
              up_peak, mib, rss_before_upload);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  report_download();
  b::report("upload (SHA-256, URL, PUT hashed again) / openssl dgst + curl -T (2 reads) (time)",
            up.round_ratio_median(), kWithinTool, true);
  // Shown, not held to a target: one pass needs the whole file in memory,
  // which the upload no longer takes; it reads the file twice instead.
  b::report_info("upload (SHA-256, URL, PUT hashed again) / one process: read once, SHA-256, PUT (time)",
                 up_one.round_ratio_median());
  b::report("PUT from disk / curl -T, start-up off (time)", put.round_ratio_median(), kWithinTool, true);
  b::report("SHA-256 of cached file / openssl dgst -sha256 of it (time)", hash.round_ratio_median(), kWithinTool, true);
  if (const double their_cpu = b::median(openssl_cpu); their_cpu > 0) {
    b::report_info("SHA-256 of cached file, hashing thread's CPU time / openssl dgst's", b::median(hash_cpu_thread) / their_cpu);
    b::report_info("SHA-256 of cached file, process CPU time / openssl dgst's", b::median(hash_cpu_process) / their_cpu);
  }
  if (!upload_only) b::report("download peak RSS (MiB)", dl_peak, 64, true, "");
  b::report("upload peak RSS (MiB)", up_peak, 64, true, "");

  cloud_srv.reset();
  fs::remove_all(dir, ec);
  if (!ok) std::fprintf(stderr, "a transfer failed or its digest differs\n");
  return ok ? 0 : 1;
}
