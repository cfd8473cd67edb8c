// Project folder naming on any cloud record: the folder's name is one plain
// component (no separator, NUL or white space; never "." or ".."), the
// folder lies four levels below the projects root under the record's date,
// a download target is a direct child of the folder, and the time stamp
// reader takes exactly the signed decimal numbers of years 1-9999.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "project_fs/project_fs.hpp"
#include "project_fs/unicode.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

namespace pf = pellam::project_fs;
namespace stdfs = std::filesystem;
using namespace std::chrono;

namespace {

// Made once per run and used only as the parent folder for download targets.
stdfs::path g_folder;

bool has_white_space(std::string_view s) {
  // The loop has no step of its own because next_code_point moves the index past the character it
  // reads.
  for (std::size_t i = 0; i < s.size();)
    if (pf::detail::is_white_space(pellam::util::next_code_point(s, i))) return true;
  return false;
}

// The reference reading: [+-]digits, as a 64-bit value within the years 1-9999.
std::optional<std::int64_t> reference_millis(std::string_view t) {
  std::string_view digits = t;
  const bool negative = digits.starts_with('-');
  // At most one sign is taken off, so "+-5" still holds a non-digit and is refused by the next
  // check, as is a sign with no digits.
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars understands a minus but not a plus, so only the minus is put back: "+12" is
  // converted as "12" and "-12" as it stands.
  const std::string s = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits sets the error code and counts as refused, not clamped.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // Both limits are themselves accepted: 253402300799999 passes and 253402300800000 does not.
  if (v < -62135596800000LL || v > 253402300799999LL) return std::nullopt;
  return v;
}

void check_millis(std::string_view text) {
  const auto got = pf::parse_epoch_millis(text);
  const auto want = reference_millis(text);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (!got) return;
  FUZZ_CHECK(got->time_since_epoch().count() == *want);
  // The plain spelling must give the same time: "+0012" reads as 12, and so must "12".
  FUZZ_CHECK(pf::parse_epoch_millis(std::to_string(*want)) == got);
}

pellam::model::ProjectType pick_type(FuzzedDataProvider& in) {
  // The range includes both ends, so the default branch takes the value 5.
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return pellam::model::SlmFramework{};
    case 1: return pellam::model::Framework{};
    case 2: return pellam::model::FreeMode{};
    case 3: return pellam::model::FullDenture{};
    case 4: return pellam::model::Impression{};
    default: return pellam::model::Prosthetic{};
  }
}

}  // namespace

// Only stdout is silenced; FUZZ_CHECK reports on stderr, so a broken contract still shows its
// message.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The folder computation traces every call on stdout.
  FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
  g_folder = fuzz_scratch("fuzz_project_folder", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The order of the Consume calls decides which bytes feed which field, so moving one changes
  // what saved inputs mean. Once the bytes run out, strings come back empty, flags false and
  // ranged numbers at their lower end.
  FuzzedDataProvider in(data, size);
  pellam::model::Project p;
  p.patient_first_name = in.ConsumeRandomLengthString(64);
  p.patient_last_name = in.ConsumeRandomLengthString(64);
  p.case_name = in.ConsumeRandomLengthString(64);
  if (in.ConsumeBool()) p.project_type = pick_type(in);
  p.created_at = in.ConsumeRandomLengthString(24);
  check_millis(p.created_at);
  p.creator_id = in.ConsumeRandomLengthString(4);
  const std::string company = in.ConsumeRandomLengthString(4);
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    pellam::model::ProjectTransfer t;
    // Random ids would seldom equal the company's, so a flag lets a transfer reuse it and reach
    // the case where the two match.
    t.to_company_id = in.ConsumeBool() ? company : in.ConsumeRandomLengthString(4);
    t.created_at = in.ConsumeRandomLengthString(24);
    check_millis(t.created_at);
    p.transfers.push_back(std::move(t));
  }
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
    p.files.push_back({in.ConsumeRandomLengthString(4), in.ConsumeRandomLengthString(32)});
  pellam::settings::Settings settings;
  settings.projectsPath = in.ConsumeRandomLengthString(32);
  const bool is_user_company = in.ConsumeBool();
  const auto user_company = is_user_company ? std::optional<std::string>(company) : std::nullopt;
  // This takes all bytes that are left, so it has to stay the last read from the provider.
  check_millis(in.ConsumeRemainingBytesAsString());

  const std::string name = pf::project_folder_name(p);
  FUZZ_CHECK(!name.empty() && name != "." && name != "..");
  // The length is given because the set ends in a NUL, which a plain C string would drop.
  FUZZ_CHECK(name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos);
  FUZZ_CHECK(!has_white_space(name));
  FUZZ_CHECK(name == pf::project_folder_name(p));

  const stdfs::path folder = pf::project_folder_path(settings, p, user_company);
  FUZZ_CHECK(folder.is_absolute());
  FUZZ_CHECK(folder.filename() == name);
  stdfs::path root = settings.projectsPath;
  // A relative or empty projects path is measured from the current directory.
  if (root.is_relative()) root = stdfs::current_path() / root;
  const stdfs::path below = folder.lexically_relative(root);
  // The four components are year, month, day and the project's folder name.
  FUZZ_CHECK(std::distance(below.begin(), below.end()) == 4);
  // The date components: the folder date's civil day, when the record has one.
  const auto when = pf::project_folder_date(p, user_company);
  // Rounding down matters before 1970: one millisecond before the epoch belongs to 31 December
  // 1969, while truncation towards zero would give 1 January 1970.
  const year_month_day ymd{floor<days>(when)};
  auto part = below.begin();
  FUZZ_CHECK(std::stoi(part->string()) == static_cast<int>(ymd.year()) && part->string().size() == 4);
  // The iterator moves on inside each check, so these checks must keep their order. Only the
  // year's width is fixed; stoi reads a month or day with or without a leading zero.
  FUZZ_CHECK(std::stoi((++part)->string()) == static_cast<int>(static_cast<unsigned>(ymd.month())));
  FUZZ_CHECK(std::stoi((++part)->string()) == static_cast<int>(static_cast<unsigned>(ymd.day())));
  // With both a user company and transfers present, the date is not tied to the creation time
  // here. A creation time that does not parse is left out too.
  if (!user_company || p.transfers.empty())
    if (auto created = pf::parse_epoch_millis(p.created_at)) FUZZ_CHECK(when == *created);

  for (const auto& t : pf::list_download_targets_in(g_folder, p, {"stl", "ply"})) {
    FUZZ_CHECK(t.path.parent_path() == g_folder);
    FUZZ_CHECK(pf::is_downloadable_name(t.path.filename().native()));
    FUZZ_CHECK(t.path.filename() != "." && t.path.filename() != "..");
    FUZZ_CHECK(!t.path.filename().native().starts_with('.'));
  }
  for (const auto& f : p.files) {
    const std::string clean = pf::sanitize_file_name(f.name);
    FUZZ_CHECK(clean.find_first_of("<>:\"/\\|?*") == std::string::npos && !has_white_space(clean));
    // Cleaning a clean name must change nothing, so a name that passes through twice still leads
    // to the same file.
    FUZZ_CHECK(pf::sanitize_file_name(clean) == clean);
  }
  return 0;
}
