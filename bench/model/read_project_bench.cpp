// Reading a Project with 10,000 files from its parsed value, against a bare
// nlohmann::json::parse of the same text. Prints the ratio read/parse.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "model/records.hpp"

using pellam::model::json;

namespace {

// Builds the text by hand. The comma goes in front of each entry except the first, so zero files
// still gives a valid empty array. File 0 becomes an object with id f-0-0b8f2c1e and name
// scan_0_upper_jaw.stl.
std::string project_text(int files) {
  std::string s = R"({"id":"p","state":3,"patient_first_name":"Ann","patient_last_name":"Lee",)"
                  R"("case_number":"C1","case_name":"Crown","case_type":1,"creator_id":"co","files":[)";
  for (int i = 0; i < files; ++i) {
    if (i > 0) s += ',';
    s += R"({"id":"f-)" + std::to_string(i) + R"(-0b8f2c1e","name":"scan_)" + std::to_string(i) +
         R"(_upper_jaw.stl"})";
  }
  s += R"(],"notes":"","teeth":[{"idxs":[1,2,3],"shade":"A2"}],"bridges":[1],)"
       R"("created_at":"1700000000123","actions":[],"pickup_date":"","delivery_date":"",)"
       R"("transfers":[],"scanner_data_source":"s"})";
  return s;
}

using pellam::bench::best_microseconds;

}  // namespace

int main() {
  const std::string text = project_text(10000);
  // Parsed once, outside the clock, so the read timing covers only the walk from value to Project.
  const json value = json::parse(text);
  // Both timed bodies add to this sum and the exit code depends on it, so the compiler can't drop
  // their work. A parse adds 18, the number of top-level keys.
  std::size_t sink = 0;
  const int runs = 30;
  double parse_us = best_microseconds(runs, [&] { sink += json::parse(text).size(); });
  double read_us = best_microseconds(runs, [&] {
    auto p = pellam::model::deserialize_project(value);
    // A failed read stops the run, since giving up early would otherwise pass for a fast read.
    if (!p) std::abort();
    sink += p->files.size();
  });
  std::printf("model/read_project: text %zu bytes, 10000 files\n", text.size());
  std::printf("  nlohmann::json::parse  %10.1f us (baseline)\n", parse_us);
  std::printf("  deserialize_project    %10.1f us\n", read_us);
  // The read time leaves the parse out: a ratio of 0.5 means going from text to Project costs 1.5
  // parses.
  std::printf("  ratio read/parse       %10.3f\n", read_us / parse_us);
  pellam::bench::report_info("deserialize_project 10000 files / nlohmann::json::parse (time)", read_us / parse_us);
  return sink == 0 ? 1 : 0;
}
