// get_tooth_implants_info on a 10 MB .constructionInfo against expat with
// empty handlers over the same bytes in memory (the least any reading must
// do). Target: within 10x of the bare parse, the file read included.
#include <expat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_report.hpp"
#include "implants/implants.hpp"

namespace {

using pellam::bench::best_seconds;

}  // namespace

int main() {
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ConstructionInfo><Teeth>";
  int n = 0;
  while (doc.size() < 10u * 1000 * 1000) {
    doc += "<Tooth><Number>" + std::to_string(100 + n++) +
           "</Number><ReconstructionType>Crown</ReconstructionType><ImplantType>Bone level</ImplantType>"
           "<ImplantLibraryEntryDisplayInformation>Library entry, 4.1 mm</ImplantLibraryEntryDisplayInformation>"
           "<SuggestedStrategy>Screw retained</SuggestedStrategy><ToothColor>A2</ToothColor>"
           "<Extra><Deep a=\"1\">ignored text</Deep></Extra></Tooth>\n";
  }
  // The wanted tooth is the last one, so the whole list is read.
  doc += "<Tooth><Number>21</Number><ReconstructionType>Crown</ReconstructionType></Tooth></Teeth></ConstructionInfo>";

  auto dir = std::filesystem::temp_directory_path() / ("pellam-bench-implants-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "case.constructionInfo", std::ios::binary) << doc;

  bool ok = true;
  const double t_ours = best_seconds(5, [&] { ok = ok && pellam::implants::tooth_implants_info(dir.string(), 21).has_value(); });
  const double t_expat = best_seconds(5, [&] {
    XML_Parser p = XML_ParserCreate(nullptr);
    ok = ok && XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
  });
  std::filesystem::remove_all(dir);

  const double mb = static_cast<double>(doc.size()) / 1e6;
  std::printf("input: %.1f MB, %d teeth%s\n", mb, n + 1, ok ? "" : " (A RUN FAILED)");
  std::printf("get_tooth_implants_info (read + parse + reply): %8.1f MB/s\n", mb / t_ours);
  std::printf("expat, empty handlers, in memory             : %8.1f MB/s\n", mb / t_expat);
  std::printf("ratio ours/expat time: %.2f (target: below 10)\n", t_ours / t_expat);
  pellam::bench::report("get_tooth_implants_info 10 MB / expat in memory (time)", t_ours / t_expat, 10, true);
  return ok ? 0 : 1;
}
