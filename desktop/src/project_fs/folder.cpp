/*
 * Works out where a project's files live, as a year/month/day/name path below the projects root,
 * and opens or creates that folder. The day comes from millisecond stamps kept as text in the
 * transfers and the project, read in UTC; the name joins patient, case and type, with characters
 * that would split it replaced. ensure_project_folder computes the path, tries to open it, and
 * creates only when something is missing. Its failures are both logged and returned as text. Each
 * path computation also prints a console line.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "project_fs/project_fs.hpp"
#include "project_fs/unicode.hpp"
#include "log/log.hpp"
#include "model/json_reader.hpp"
#include "platform/process.hpp"
#include "util/text.hpp"

namespace pellam::project_fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono;

// 0001-01-01T00:00:00.000 and 9999-12-31T23:59:59.999 UTC.
constexpr std::int64_t kMinMillis = -62135596800000LL;
constexpr std::int64_t kMaxMillis = 253402300799999LL;

std::string two(unsigned v) { return fmt::format("{:02}", v); }

// "2024-05-06 12:53:20.123 UTC"; the fraction only when not zero.
std::string trace_time(UtcMillis t) {
  // floor rounds down, not towards zero, so times before 1970 keep a non-negative time of day: -1
  // ms gives 1969-12-31 23:59:59.999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (hms.subseconds().count() != 0) out += fmt::format(".{:03}", hms.subseconds().count());
  return out + " UTC";
}

}  // namespace

std::optional<UtcMillis> parse_epoch_millis(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Refuses empty text and a sign alone, which would otherwise pass the loop unread and come out
  // as 0, a valid date in 1970.
  if (i == text.size()) return std::nullopt;
  // Accumulate towards the sign so the most negative value still fits.
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (negative) {
      // Tested before the multiplication, since signed overflow is undefined. At v =
      // -922337203685477580 a digit 8 still fits and gives exactly the minimum, while a digit 9 is
      // refused.
      if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
      v = v * 10 - d;
    } else {
      if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
  }
  // Keeps the year within 1 to 9999, so a stamp never yields a year folder longer than four
  // digits.
  if (v < kMinMillis || v > kMaxMillis) return std::nullopt;
  return UtcMillis(milliseconds(v));
}

std::string_view project_type_name(const std::optional<model::ProjectType>& type) {
  // Looked up by type->index(), so the names must stay in the order of the type's alternatives,
  // and a new alternative needs its name here.
  static constexpr std::string_view names[] = {"SlmFramework", "Framework",  "FreeMode",
                                               "FullDenture",  "Impression", "Prosthetic"};
  if (!type) return "UnknownProjectType";
  return names[type->index()];
}

// White space collapses per run, but each separator gives its own "_": a case "a / b" becomes
// "a___b". Nothing is trimmed, so an empty first name leaves a leading "_".
std::string project_folder_name(const model::Project& p) {
  const std::string raw = p.patient_first_name + " " + p.patient_last_name + "." + p.case_name + "." +
                          std::string(project_type_name(p.project_type));
  std::string out;
  out.reserve(raw.size());
  bool in_space = false;
  for (std::size_t i = 0; i < raw.size();) {
    // next_code_point moves i on, so at..i spans the whole character and multi-byte letters are
    // copied intact.
    const std::size_t at = i;
    const char32_t c = util::next_code_point(raw, i);
    if (detail::is_white_space(c)) {
      if (!in_space) out += '_';
      in_space = true;
      continue;
    }
    in_space = false;
    // The name must stay one folder below the day, the same on every machine.
    if (c == U'\\' || c == U'/' || c == U':' || c == U'\0') {
      out += '_';
      continue;
    }
    out.append(raw, at, i - at);
  }
  return out;
}

// For a company other than the creator, the earliest readable transfer to it decides; transfers
// with unreadable stamps are passed over. Without one, created_at is used, then the clock, and in
// that last case calls on either side of midnight UTC give different days.
UtcMillis project_folder_date(const model::Project& p, const std::optional<std::string>& company) {
  if (company && *company != p.creator_id) {
    std::optional<UtcMillis> earliest;
    for (const auto& t : p.transfers) {
      if (t.to_company_id != *company) continue;
      if (auto d = parse_epoch_millis(t.created_at); d && (!earliest || *d < *earliest)) earliest = d;
    }
    if (earliest) return *earliest;
  }
  if (auto d = parse_epoch_millis(p.created_at)) return *d;
  return time_point_cast<milliseconds>(system_clock::now());
}

// The date parts are taken in UTC, not local time: a stamp of 2024-05-06 23:30 UTC files under
// 2024/05/06 on every machine.
stdfs::path project_folder_path(const settings::Settings& settings, const model::Project& project,
                                const std::optional<std::string>& company) {
  const UtcMillis when = project_folder_date(project, company);
  const year_month_day ymd{floor<days>(when)};
  const std::string name = project_folder_name(project);
  // Through the console's writer: a caller (a page call, a download, a
  // flow) never waits for a console that is stopped or that no one reads.
  log::console_line(fmt::format("{} {}\n", model::fmt_transfer_list(project.transfers), trace_time(when)));

  const stdfs::path root = projects_root(settings);
  return root / fmt::format("{:04}", static_cast<int>(ymd.year())) / two(static_cast<unsigned>(ymd.month())) /
         two(static_cast<unsigned>(ymd.day())) / name;
}

// Drops the open handle, which closes the folder, and keeps only the path. Success therefore
// doesn't prove that a folder is there: another entry may hold the name.
std::expected<stdfs::path, std::string> ensure_project_directory(const settings::Settings& settings,
                                                                 const model::Project& project,
                                                                 const std::optional<std::string>& company) {
  auto folder = ensure_project_folder(settings, project, company);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return std::move(folder->path);
}

std::expected<ProjectFolder, std::string> ensure_project_folder(const settings::Settings& settings,
                                                                const model::Project& project,
                                                                const std::optional<std::string>& company) {
  stdfs::path path = project_folder_path(settings, project, company);
  const stdfs::path root = projects_root(settings);
  // Below the root no link is followed, so the flows' files stay inside it.
  auto opened = open_below_root(root, path, false);
  if (opened) return ProjectFolder{std::move(path), std::move(*opened)};
  // ENOENT goes on to creation, and a link goes on to the error below; other failures end here.
  if (!opened.error().link && opened.error().code != ENOENT) {
    // Whatever entry holds the folder's own name is left to the caller
    // (a link there is refused above).
    if (opened.error().code == ENOTDIR && opened.error().at == path) return ProjectFolder{std::move(path), std::nullopt};
    const std::string text = "Error checking file existence: " + opened.error().text();
    log::error(kLogTarget, "{}", text);
    return std::unexpected(text);
  }
  // A link is not retried with creation, so its first error stays in `opened` and is reported by
  // the next check.
  if (!opened.error().link) opened = open_below_root(root, path, true);
  if (!opened) {
    const std::string text = "Error creating directory " + debug_path(path) + ": " + opened.error().text();
    log::error(kLogTarget, "{}", text);
    return std::unexpected(text);
  }
  log::debug(kLogTarget, "Creating project directory: {}", debug_path(path));
  return ProjectFolder{std::move(path), std::move(*opened)};
}

std::string debug_path(const stdfs::path& path) {
  return model::quote_text(path.native(), {.unicode = false, .short_nul = true, .escape_single_quote = true});
}

std::string debug_path_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += debug_path(paths[i]);
  }
  return out + "]";
}

bool is_manufacturer(const std::optional<std::string>& role) {
  // No character but the ASCII letters lower-cases into these letters.
  return role && detail::to_lower(*role) == "manufacturer";
}

}  // namespace pellam::project_fs
