// Project folders: <projectsPath>/<YYYY>/<MM>/<DD>/<first> <last>.<case>.<type>
// (white space, separators and NUL in the name as "_"), and the file work
// inside them. Every caller that needs a project's folder goes through
// project_folder_path / ensure_project_directory, so one project always maps
// to one folder; a flow that runs for hours works the folder out once and
// passes it on (the *_in forms), so a settings change or midnight cannot move
// its results.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/records.hpp"
#include "settings/settings.hpp"

namespace pellam::project_fs {

inline constexpr std::string_view kLogTarget = "desktop_lib::fs";

using UtcMillis = std::chrono::sys_time<std::chrono::milliseconds>;

// Signed decimal milliseconds since 1970 ("+"/"-" then digits, nothing
// else); none when malformed, out of 64 bits or outside the years 1-9999.
std::optional<UtcMillis> parse_epoch_millis(std::string_view text);

// "UnknownProjectType" when absent.
std::string_view project_type_name(const std::optional<model::ProjectType>& type);
// The folder's own name (last component).
std::string project_folder_name(const model::Project& project);
// The date the folder is filed under (transfer to the company, created_at, now).
UtcMillis project_folder_date(const model::Project& project, const std::optional<std::string>& user_company_id);

// Computes the folder; touches nothing on disk. A relative or empty
// projectsPath is taken against the working folder, so the path is absolute.
std::filesystem::path project_folder_path(const settings::Settings& settings, const model::Project& project,
                                          const std::optional<std::string>& user_company_id);
// The same path, created with its parents when missing.
std::expected<std::filesystem::path, std::string> ensure_project_directory(
    const settings::Settings& settings, const model::Project& project,
    const std::optional<std::string>& user_company_id);

// ---- folders opened without following links ---------------------------------

// The projects root of the settings, absolute as project_folder_path makes it.
std::filesystem::path projects_root(const settings::Settings& settings);

// An open folder: writes through it land in that folder whatever its path
// names later. Owns the descriptor.
class DirHandle {
 public:
  DirHandle() = default;
  DirHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~DirHandle();
  DirHandle(DirHandle&& o) noexcept;
  DirHandle& operator=(DirHandle&& o) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // The folder as a path that stays bound to it (/proc/self/fd/N).
  std::filesystem::path pinned_path() const;
  // A second handle on the same folder, for a thread that may outlive this
  // one; the failure is the errno.
  std::expected<DirHandle, int> dup() const;

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// The project's folder as ensure_project_directory leaves it, and the folder
// itself, opened by that check: every later write, rename and removal of a
// flow goes through `dir`, so a link swapped in for the folder's name
// meanwhile is never followed. `dir` is absent when the name holds some
// other entry (the path is returned then, and writes into it fail).
struct ProjectFolder {
  std::filesystem::path path;
  std::optional<DirHandle> dir;
};
std::expected<ProjectFolder, std::string> ensure_project_folder(const settings::Settings& settings,
                                                                const model::Project& project,
                                                                const std::optional<std::string>& user_company_id);

// Why a folder could not be opened: the errno, and the entry it stopped at
// (`link` when that entry is a symbolic link).
struct DirError {
  int code = 0;
  std::filesystem::path at;
  bool link = false;
  // "\"<at>\" is a symbolic link, not followed" or the system's text.
  std::string text() const;
};

// Opens `folder` below `root` one name at a time from the root, never
// following a link below it (the root itself may be one: users point it at
// a share that way); with `create`, missing folders are made on the way. A
// folder not below the root is opened from its parent.
std::expected<DirHandle, DirError> open_below_root(const std::filesystem::path& root,
                                                   const std::filesystem::path& folder, bool create);
// The same below the projects root of the current settings.
std::expected<DirHandle, DirError> open_project_directory(const std::filesystem::path& folder, bool create);

// ---- files in a project folder ---------------------------------------------

std::expected<void, std::string> remove_file_if_exists(const std::filesystem::path& path);
// The same for `name` inside the open folder.
std::expected<void, std::string> remove_file_if_exists_at(const DirHandle& dir, const std::string& name);

// The .notify format: UTF-8, one path a line (LF or CRLF), each line trimmed
// of Unicode white space, empty lines dropped, one leading BOM skipped. Only
// a regular file of at most kMaxPathListBytes is read (a FIFO or a device
// never blocks the reader).
inline constexpr std::size_t kMaxPathListBytes = 1 << 20;
std::expected<std::vector<std::string>, std::string> read_path_list(const std::filesystem::path& path);
// The same for `name` inside the open folder; a link there is not followed.
std::expected<std::vector<std::string>, std::string> read_path_list_at(const DirHandle& dir, const std::string& name);
// The same on text already read.
std::expected<std::vector<std::string>, std::string> parse_path_list(std::string_view text);

// Visible regular files (links followed) of `folder` whose extension matches
// one of `extensions` regardless of case; none when the folder cannot be
// listed.
std::optional<std::vector<std::string>> list_matching_file_names(const std::filesystem::path& folder,
                                                                 const std::vector<std::string>& extensions);

// Matching files of the folder the cloud project does not hold yet, as paths
// with "/" separators, in listing order.
std::vector<std::string> collect_project_files_in(const std::filesystem::path& folder, const model::Project& project,
                                                  const std::vector<std::string>& extensions);
// The same listed through the open folder; the paths are formed from `shown`.
std::vector<std::string> collect_project_files_in(const DirHandle& dir, const std::filesystem::path& shown,
                                                  const model::Project& project,
                                                  const std::vector<std::string>& extensions);
std::vector<std::string> collect_project_files(const model::Project& project,
                                               const std::vector<std::string>& extensions,
                                               const std::optional<std::string>& user_company_id);

struct DownloadTarget {
  std::filesystem::path path;
  std::string file_id;
  friend bool operator==(const DownloadTarget&, const DownloadTarget&) = default;
};
// A cloud name is only written when it is one plain, visible file name: not
// empty, no "/", "\", ":" or NUL, not "." / ".." and not starting with "."
// (a cloud ".notify" must never complete a scan).
bool is_downloadable_name(std::string_view name);
std::vector<DownloadTarget> list_download_targets_in(const std::filesystem::path& folder,
                                                     const model::Project& project,
                                                     const std::vector<std::string>& extensions);
std::vector<DownloadTarget> list_download_targets(const model::Project& project,
                                                  const std::vector<std::string>& extensions,
                                                  const std::optional<std::string>& user_company_id);

// Gives files named with a scanner time stamp the name
// <first>_<last>_<case><rest>; never replaces an existing entry. Hidden
// names (a download's ".<name>.part-XXXXXX" among them) are left alone, and
// so is every file when first, last and case all sanitize to nothing.
void rename_downloaded_files(const std::filesystem::path& folder, const model::Project& project);

// How rename_no_replace moved an entry. NFS, CIFS and FUSE file systems
// without rename flags answer EINVAL to RENAME_NOREPLACE; there a hard link
// under the new name followed by removal of the old one is just as safe.
// Where hard links are refused too (vfat), the target name is reserved by an
// exclusive create and the rename goes over that reservation; a failed
// rename removes it again.
enum class NoReplaceForm { Flag, Link, Reserve };
std::string_view no_replace_form_text(NoReplaceForm form);

// Renames `from` (relative to from_dir, or AT_FDCWD) to `to` unless an
// entry is there; the failure is the errno, EEXIST when the target exists.
std::expected<NoReplaceForm, int> rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

namespace detail {
// The system calls under rename_no_replace; tests put in ones that refuse
// what a file system in the field refuses.
struct RenameCalls {
  int (*renameat2)(int, const char*, int, const char*, unsigned);
  int (*linkat)(int, const char*, int, const char*, int);
  int (*unlinkat)(int, const char*, int);
  int (*fstatat)(int, const char*, struct ::stat*, int);
  int (*renameat)(int, const char*, int, const char*);
  int (*openat)(int, const char*, int, mode_t);
};
RenameCalls system_rename_calls();
// Replaces the calls; gives the ones in use before.
RenameCalls set_rename_calls_for_tests(RenameCalls calls);
}  // namespace detail
// A name part made safe: trimmed, each run of reserved characters, blanks
// and controls (NUL too) one "_", and never a leading "." (empty for a part
// of only dots or blanks).
std::string sanitize_file_name(std::string_view text);

// True when the role reads "manufacturer" in any letter case.
bool is_manufacturer(const std::optional<std::string>& role);

// A path in its debug form: double quotes, backslash and quotes escaped.
std::string debug_path(const std::filesystem::path& path);
std::string debug_path_list(const std::vector<std::string>& paths);

}  // namespace pellam::project_fs
