#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <unordered_set>

#include "project_fs/project_fs.hpp"
#include "project_fs/unicode.hpp"
#include "log/log.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace pellam::project_fs {
namespace {

namespace stdfs = std::filesystem;

// The I/O layer's text for a line that is not UTF-8.
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool is_regular_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, 0) == 0 && S_ISREG(st.st_mode);  // follows links
}

// Calls f(name) for the listed folder's regular files with UTF-8 names.
template <class F>
void for_each_regular_file(DIR* dir, F&& f) {
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!util::is_valid_utf8(name)) continue;
    // DT_REG is a regular file itself; links and unknown types are asked.
    if (e->d_type != DT_REG && !is_regular_at(::dirfd(dir), e->d_name)) continue;
    f(std::string(name));
  }
}

// A listing of the open folder, on a descriptor of its own (closedir closes
// it); null when that fails.
DirPtr list_dir(const DirHandle& dir) {
  const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  DirPtr listed(::fdopendir(fd));
  if (!listed) {
    ::close(fd);
    return nullptr;
  }
  // The duplicate shares the offset; start from the first entry.
  ::rewinddir(listed.get());
  return listed;
}

// The text after the last "." of a visible name; none without one.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::unordered_set<std::string_view> cloud_names(const model::Project& project) {
  std::unordered_set<std::string_view> out;
  for (const auto& f : project.files) out.insert(f.name);
  return out;
}

// The scanner stamp digits{4}-digits{2}-digits{2}_digits{5}-digits{3} at
// s[i]; the offset after it when it matches.
std::optional<std::size_t> match_stamp(std::string_view s, std::size_t i) {
  static constexpr int runs[] = {4, 2, 2, 5, 3};
  static constexpr char seps[] = {'-', '-', '_', '-'};
  for (int r = 0; r < 5; ++r) {
    for (int k = 0; k < runs[r]; ++k) {
      if (i >= s.size()) return std::nullopt;
      if (!detail::is_decimal_digit(util::next_code_point(s, i))) return std::nullopt;
    }
    if (r < 4) {
      if (i >= s.size() || s[i] != seps[r]) return std::nullopt;
      ++i;
    }
  }
  return i;
}

// Group 1 of "^.*<stamp>(.*)$": the rest after the last stamp in the name.
std::optional<std::string> stamped_rest(std::string_view name) {
  std::optional<std::size_t> rest;
  for (std::size_t i = 0; i < name.size();) {
    if (auto end = match_stamp(name, i)) rest = *end;
    util::next_code_point(name, i);
  }
  if (!rest) return std::nullopt;
  return std::string(name.substr(*rest));
}

// Controls (NUL among them) would cut the name short or hide in it.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_sanitized_char(char32_t c) {
  if (is_control(c)) return true;
  switch (c) {
    case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
      return true;
    default:
      return detail::is_white_space(c);
  }
}

// The project's folder, made when missing; a failure is logged alone.
std::optional<stdfs::path> folder_or_log(const model::Project& project, const std::optional<std::string>& company) {
  auto folder = ensure_project_directory(settings::get_settings_or_default(), project, company);
  if (!folder) {
    log::error(kLogTarget, "{}", folder.error());
    return std::nullopt;
  }
  return *folder;
}

}  // namespace

namespace {

std::expected<void, std::string> remove_at(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, 0) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("Error checking file existence: " + platform::os_error_text(errno));
  }
  // Removes the name itself: a link is never followed by the removal.
  if (::unlinkat(dirfd, name, 0) != 0) return std::unexpected("Failed to delete file: " + platform::os_error_text(errno));
  return {};
}

std::expected<std::vector<std::string>, std::string> read_path_list_from(int dirfd, const char* name,
                                                                         platform::RegularFile::Links links) {
  // Non-blocking, so a FIFO put in the file's place cannot hang the reader.
  auto file = platform::RegularFile::open(name, dirfd, links);
  if (!file) return std::unexpected("Failed to open file: " + file.error().os_text());
  if (file->size() > kMaxPathListBytes)
    return std::unexpected("Error reading file file is larger than " + std::to_string(kMaxPathListBytes) + " bytes");
  auto text = file->read_rest();
  if (!text) return std::unexpected("Error reading file " + text.error().os_text());
  return parse_path_list(*text);
}

}  // namespace

std::expected<void, std::string> remove_file_if_exists(const stdfs::path& path) {
  return remove_at(AT_FDCWD, path.c_str());
}

std::expected<void, std::string> remove_file_if_exists_at(const DirHandle& dir, const std::string& name) {
  return remove_at(dir.fd(), name.c_str());
}

std::expected<std::vector<std::string>, std::string> read_path_list(const stdfs::path& path) {
  return read_path_list_from(AT_FDCWD, path.c_str(), platform::RegularFile::Links::Follow);
}

std::expected<std::vector<std::string>, std::string> read_path_list_at(const DirHandle& dir, const std::string& name) {
  return read_path_list_from(dir.fd(), name.c_str(), platform::RegularFile::Links::Refuse);
}

std::expected<std::vector<std::string>, std::string> parse_path_list(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  std::vector<std::string> out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!util::is_valid_utf8(line)) return std::unexpected("Error reading file " + std::string(kInvalidUtf8));
    std::string trimmed = detail::trim_white_space(line);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

namespace {

std::optional<std::vector<std::string>> matching_names(DIR* dir, const std::vector<std::string>& extensions) {
  if (!dir) return std::nullopt;
  std::vector<std::string> wanted;
  for (const auto& e : extensions) wanted.push_back(detail::to_lower(e));
  std::vector<std::string> out;
  for_each_regular_file(dir, [&](std::string name) {
    if (name.starts_with('.')) return;  // hidden
    const auto ext = extension_of(name);
    if (!ext) return;
    const std::string lower = detail::to_lower(*ext);
    for (const auto& w : wanted)
      if (w == lower) {
        out.push_back(std::move(name));
        return;
      }
  });
  return out;
}

std::vector<std::string> uncollected(std::optional<std::vector<std::string>> names, const stdfs::path& folder,
                                     const model::Project& project) {
  std::vector<std::string> out;
  const auto held = cloud_names(project);
  for (auto& name : names.value_or(std::vector<std::string>{})) {
    if (held.contains(name)) continue;
    out.push_back(util::join_path_with_forward_slashes(folder, std::string_view(name)).native());
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> list_matching_file_names(const stdfs::path& folder,
                                                                 const std::vector<std::string>& extensions) {
  DirPtr dir(::opendir(folder.c_str()));
  return matching_names(dir.get(), extensions);
}

std::vector<std::string> collect_project_files_in(const stdfs::path& folder, const model::Project& project,
                                                  const std::vector<std::string>& extensions) {
  return uncollected(list_matching_file_names(folder, extensions), folder, project);
}

std::vector<std::string> collect_project_files_in(const DirHandle& dir, const stdfs::path& shown,
                                                  const model::Project& project,
                                                  const std::vector<std::string>& extensions) {
  DirPtr listed = list_dir(dir);
  return uncollected(matching_names(listed.get(), extensions), shown, project);
}

std::vector<std::string> collect_project_files(const model::Project& project,
                                               const std::vector<std::string>& extensions,
                                               const std::optional<std::string>& company) {
  const auto folder = folder_or_log(project, company);
  return folder ? collect_project_files_in(*folder, project, extensions) : std::vector<std::string>{};
}

bool is_downloadable_name(std::string_view name) {
  if (name.empty() || name.starts_with('.')) return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::vector<DownloadTarget> list_download_targets_in(const stdfs::path& folder, const model::Project& project,
                                                     const std::vector<std::string>& extensions) {
  const auto present = list_matching_file_names(folder, extensions).value_or(std::vector<std::string>{});
  std::vector<DownloadTarget> out;
  for (const auto& f : project.files) {
    if (!is_downloadable_name(f.name)) continue;
    bool found = false;
    for (const auto& p : present) found = found || p == f.name;
    if (!found) out.push_back({folder / f.name, f.id});
  }
  return out;
}

std::vector<DownloadTarget> list_download_targets(const model::Project& project,
                                                  const std::vector<std::string>& extensions,
                                                  const std::optional<std::string>& company) {
  const auto folder = folder_or_log(project, company);
  return folder ? list_download_targets_in(*folder, project, extensions) : std::vector<DownloadTarget>{};
}

std::string sanitize_file_name(std::string_view text) {
  const std::string trimmed = detail::trim_white_space(text);
  std::string out;
  bool in_run = false;
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t at = i;
    const char32_t c = util::next_code_point(trimmed, i);
    if (is_sanitized_char(c)) {
      if (!in_run) out += '_';
      in_run = true;
      continue;
    }
    in_run = false;
    out.append(trimmed, at, i - at);
  }
  // A leading dot would hide the file from the listings, the upload and the
  // hashing.
  out.erase(0, std::min(out.find_first_not_of('.'), out.size()));
  return out;
}

namespace detail {
namespace {
int system_openat(int dir, const char* name, int flags, mode_t mode) { return ::openat(dir, name, flags, mode); }
}  // namespace
RenameCalls system_rename_calls() {
  return {::renameat2, ::linkat, ::unlinkat, ::fstatat, ::renameat, system_openat};
}
namespace {
RenameCalls g_rename_calls = system_rename_calls();
}
RenameCalls set_rename_calls_for_tests(RenameCalls calls) { return std::exchange(g_rename_calls, calls); }
}  // namespace detail

std::string_view no_replace_form_text(NoReplaceForm form) {
  switch (form) {
    case NoReplaceForm::Flag: return "RENAME_NOREPLACE";
    case NoReplaceForm::Link: return "a hard link, then removal of the old name";
    case NoReplaceForm::Reserve: return "reserving the target name, then rename over the reservation";
  }
  return "RENAME_NOREPLACE";
}

std::expected<NoReplaceForm, int> rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  const auto& sys = detail::g_rename_calls;
  if (sys.renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return NoReplaceForm::Flag;
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
  // No rename flags here. A link fails with EEXIST over any entry.
  if (sys.linkat(from_dir, from, to_dir, to, 0) == 0) {
    if (sys.unlinkat(from_dir, from, 0) == 0) return NoReplaceForm::Link;
    const int e = errno;
    (void)sys.unlinkat(to_dir, to, 0);  // back to the one old name
    return std::unexpected(e);
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return std::unexpected(errno);
  // Neither (vfat, CIFS without POSIX extensions). Take the name first: the
  // exclusive create fails over any entry, and where names ignore case over
  // every case variant too, so the rename can only replace our own empty
  // reservation. A case variant of `from` itself counts as taken as well.
  const int fd = sys.openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  struct stat reserved {};
  const bool known = ::fstat(fd, &reserved) == 0;
  ::close(fd);
  if (sys.renameat(from_dir, from, to_dir, to) == 0) return NoReplaceForm::Reserve;
  const int e = errno;
  // Drop the reservation, unless something has taken its place meanwhile.
  struct stat now {};
  if (known && sys.fstatat(to_dir, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == reserved.st_dev &&
      now.st_ino == reserved.st_ino && now.st_size == 0)
    (void)sys.unlinkat(to_dir, to, 0);
  return std::unexpected(e);
}

void rename_downloaded_files(const stdfs::path& folder, const model::Project& project) {
  // Listed and renamed through the folder itself, never through a link.
  auto opened = open_project_directory(folder, false);
  DirPtr dir;
  if (opened) dir = list_dir(*opened);
  if (!dir) {
    log::error(kLogTarget, "Can't read project dir for rename: {}",
               opened ? platform::os_error_text(errno) : opened.error().text());
    return;
  }
  const std::string first = sanitize_file_name(project.patient_first_name);
  const std::string last = sanitize_file_name(project.patient_last_name);
  const std::string case_name = sanitize_file_name(project.case_name);
  // Nothing to name the files by: "__<rest>" would only drop the stamp.
  if (first.empty() && last.empty() && case_name.empty()) {
    log::debug(kLogTarget, "No patient or case name to rename by in {}", debug_path(folder));
    return;
  }
  const int dfd = ::dirfd(dir.get());
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir.get())) names.emplace_back(e->d_name);
  bool form_logged = false;
  for (const auto& old_name : names) {
    // Hidden names include "." and ".." and the part files of a download
    // still running: renaming one would make its final rename fail.
    if (old_name.starts_with('.') || !util::is_valid_utf8(old_name)) continue;
    if (!is_regular_at(dfd, old_name.c_str())) continue;
    const auto rest = stamped_rest(old_name);
    if (!rest) continue;
    const std::string new_name = first + "_" + last + "_" + case_name + *rest;
    // Never over an existing entry, even one that appears after a check.
    const auto renamed = rename_no_replace(dfd, old_name.c_str(), dfd, new_name.c_str());
    if (renamed) {
      if (!std::exchange(form_logged, true))
        log::debug(kLogTarget, "Renaming in {} by {}", debug_path(folder), no_replace_form_text(*renamed));
      log::info(kLogTarget, "Renamed '{}' -> '{}'", old_name, new_name);
    } else if (renamed.error() == EEXIST) {
      log::debug(kLogTarget, "Renamed file already exists, skipping: {}", new_name);
    } else {
      log::error(kLogTarget, "Failed to rename '{}': {}", old_name, platform::os_error_text(renamed.error()));
    }
  }
}

}  // namespace pellam::project_fs
