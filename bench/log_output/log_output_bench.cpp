// Caller-side cost of one log record: our dispatcher (format, then hand the
// line to the file writer's queue) against writing the same line to a file
// synchronously with stdio on the calling thread; and with four threads
// logging at once, the dispatcher (which keeps count of the calls inside it,
// so that replacing it waits for them) against the same lines handed
// straight to the queue.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_report.hpp"
#include "log/log.hpp"
#include "log_output/log_output.hpp"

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
    auto line = pellam::log_output::format_line(r, std::chrono::system_clock::now(), false, 1u);
    line += fmt::format("{}", i);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
  auto baseline = Clock::now() - b0;
  std::fclose(f);

  // Ours: the same line through the dispatcher into the queued file writer.
  auto file = pellam::log_output::DailyFileWriter::create(dir, "pellam", "log", 7);
  if (!file) {
    std::fprintf(stderr, "bench: %s\n", file.error().c_str());
    return 1;
  }
  std::shared_ptr<pellam::log_output::DailyFileWriter> fw(std::move(*file));
  auto writer = std::make_shared<pellam::log_output::LineWriter>([fw](const std::string& l) { fw->write(l); });
  pellam::log::set_dispatcher(pellam::log::Dispatcher{
      nullptr, [writer](const pellam::log::Record& r) {
        writer->push(pellam::log_output::format_line(r, std::chrono::system_clock::now(), false,
                                                  pellam::log_output::current_thread_number()));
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

  // Four threads at once: through the dispatcher, and straight to the queue.
  constexpr int kThreads = 4, kEach = 25000;
  auto lines = std::make_shared<pellam::log_output::LineWriter>([](const std::string&) {});
  const auto format_and_push = [lines](const pellam::log::Record& r) {
    lines->push(pellam::log_output::format_line(r, std::chrono::system_clock::now(), false,
                                             pellam::log_output::current_thread_number()));
  };
  const auto threads = [](auto body) {
    std::vector<std::thread> ts;
    const auto t0 = Clock::now();
    for (int i = 0; i < kThreads; ++i) ts.emplace_back(body);
    for (auto& t : ts) t.join();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  pellam::log::set_dispatcher(pellam::log::Dispatcher{nullptr, format_and_push});
  pellam::bench::Paired paired;
  pellam::bench::paired_rounds(
      9,
      [&] {
        return threads([] {
          for (int i = 0; i < kEach; ++i) pellam::log::info("desktop_lib::bench", "record{}", i);
        });
      },
      [&] {
        return threads([&] {
          for (int i = 0; i < kEach; ++i) {
            const std::string message = fmt::format("record{}", i);
            format_and_push(pellam::log::Record{pellam::log::Level::Info, "desktop_lib::bench", message});
          }
        });
      },
      paired);
  pellam::log::clear_dispatcher();
  lines->shutdown();
  pellam::bench::print_spread("4 threads logging", paired);
  pellam::bench::report("4 threads logging: through the dispatcher / straight to the queue (time)",
                        paired.round_ratio_median(), 1.2, true);
  fs::remove_all(dir);
  return 0;
}
