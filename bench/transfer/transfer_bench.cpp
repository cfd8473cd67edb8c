// Transfer throughput against the standard tools on the same 256 MiB file:
//   sha256      our streamed digest        vs  sha256sum
//   PUT         presigned body (4 KiB steps, progress events)  vs  curl -T
//   GET         streamed to disk           vs  curl -o
// against the local storage stand-in on 127.0.0.1. Ratios are
// tool time / our time: 1.0 means as fast as the tool, above is faster.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "sync/http.hpp"
#include "sync/transfer.hpp"

namespace fs = std::filesystem;
using namespace pellam;

namespace {

class NullApp : public AppHandle {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void request_exit(int) override {}
};

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of a few runs, to keep one slow run from deciding.
template <class F>
double best(int runs, F&& f) {
  double b = 1e30;
  for (int i = 0; i < runs; ++i) b = std::min(b, seconds(f));
  return b;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main() {
  const std::size_t size = 256u << 20;
  std::string tmpl = (fs::temp_directory_path() / "pellam-bench-XXXXXX").native();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path store = dir / "store";
  fs::create_directories(store);
  const fs::path file = dir / "big.bin";
  {
    std::mt19937_64 g(7);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t done = 0; done < size; done += block.size() * 8) {
      for (auto& v : block) v = g();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }

  // sha256
  std::string ours;
  const double t_ours = best(3, [&] { ours = sync::sha256_file_hex(file).value_or(""); });
  const double t_tool = best(3, [&] { sh("sha256sum '" + file.native() + "' > /dev/null"); });
  std::printf("sha256 256 MiB: ours %.3f s, sha256sum %.3f s, ratio %.2f\n", t_ours, t_tool, t_tool / t_ours);

  // storage stand-in
  int out[2];
  if (::pipe(out) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    const std::string script = std::string(PELLAM_SOURCE_DIR) + "/desktop/tests/sync/presign_server.py";
    ::execl("/usr/bin/python3", "python3", script.c_str(), store.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const std::string base = "http://127.0.0.1:" + line;
  const std::string url = base + "/big.bin?X-Amz-Signature=good";
  int status = 0;

  // PUT: like curl -T, ours reads the file and sends it (our upload reads
  // it whole, then streams it from memory through the progress reader).
  auto client = sync::HttpClient::build();
  auto app = std::make_shared<NullApp>();
  long code = 0;
  const double p_ours = best(3, [&] {
    auto content = sync::read_file_bytes(file).value();
    const std::size_t n = content.size();
    sync::ProgressReader reader(app, std::move(content), 0, n, std::nullopt);
    auto r = client->put(url, {{"content-length", std::to_string(n)}, {"x-amz-meta-sha256", ours}}, n,
                         [&](std::span<std::uint8_t> b) { return reader.read(b); });
    code = r.value_or(0);
  });
  const double p_tool = best(3, [&] {
    status = sh("curl -s -o /dev/null -H 'Expect:' -H 'x-amz-meta-sha256: " + ours + "' -T '" + file.native() +
                "' '" + url + "'");
  });
  std::printf("PUT 256 MiB: ours %.3f s (status %ld), curl -T %.3f s, ratio %.2f\n", p_ours, code, p_tool,
              p_tool / p_ours);

  // GET
  const fs::path got = dir / "got.bin";
  const double g_ours = best(3, [&] {
    std::FILE* f = std::fopen(got.c_str(), "wb");
    (void)client->get(url, [&](std::span<const std::uint8_t> ch) -> std::expected<void, std::string> {
      std::fwrite(ch.data(), 1, ch.size(), f);
      return {};
    });
    std::fclose(f);
  });
  const double g_tool =
      best(3, [&] { status = sh("curl -s -o '" + (dir / "curl.bin").native() + "' '" + url + "'"); });
  const bool same = sync::sha256_file_hex(got).value_or("") == ours;
  std::printf("GET 256 MiB: ours %.3f s (%s), curl -o %.3f s, ratio %.2f\n", g_ours, same ? "digest ok" : "DIGEST MISMATCH",
              g_tool, g_tool / g_ours);

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  (void)status;
  return same && code == 200 ? 0 : 1;
}
