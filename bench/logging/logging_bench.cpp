// Caller-side cost of one log record: our dispatcher (format, then hand the
// line to the file writer's queue) against writing the same line to a file
// synchronously with stdio on the calling thread.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "bench_report.hpp"
#include "log/log.hpp"
#include "logging/logging.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main() {
  constexpr int kRecords = 100000;
  std::string t = (fs::temp_directory_path() / "pellam-logbench-XXXXXX").string();
  fs::path dir = mkdtemp(t.data());

  // Baseline: format and fwrite + fflush per line on the caller.
  FILE* f = std::fopen((dir / "baseline.log").c_str(), "a");
  auto b0 = Clock::now();
  for (int i = 0; i < kRecords; ++i) {
    pellam::log::Record r{pellam::log::Level::Info, "desktop_lib::bench", "record"};
    auto line = pellam::logging::format_line(r, std::chrono::system_clock::now(), false, 1u);
    line += fmt::format("{}", i);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
  auto baseline = Clock::now() - b0;
  std::fclose(f);

  // Ours: the same line through the dispatcher into the queued file writer.
  auto file = pellam::logging::DailyFileWriter::create(dir, "pellam", "log", 7);
  if (!file) {
    std::fprintf(stderr, "bench: %s\n", file.error().c_str());
    return 1;
  }
  std::shared_ptr<pellam::logging::DailyFileWriter> fw(std::move(*file));
  auto writer = std::make_shared<pellam::logging::LineWriter>([fw](const std::string& l) { fw->write(l); });
  pellam::log::set_dispatcher(pellam::log::Dispatcher{
      nullptr, [writer](const pellam::log::Record& r) {
        writer->push(pellam::logging::format_line(r, std::chrono::system_clock::now(), false,
                                                  pellam::logging::current_thread_number()));
      }});
  auto o0 = Clock::now();
  for (int i = 0; i < kRecords; ++i) pellam::log::info("desktop_lib::bench", "record{}", i);
  auto ours = Clock::now() - o0;
  writer->shutdown();
  pellam::log::clear_dispatcher();

  auto ns = [](auto d) { return std::chrono::duration<double, std::nano>(d).count() / kRecords; };
  std::printf("logging: %.0f ns/record on the caller (queued), baseline synchronous stdio %.0f ns/record, "
              "ratio %.2f (dropped %zu)\n",
              ns(ours), ns(baseline), ns(ours) / ns(baseline), writer->dropped());
  pellam::bench::report_info("log record on the caller (queued) / synchronous stdio write (time)",
                             ns(ours) / ns(baseline));
  fs::remove_all(dir);
  return 0;
}
