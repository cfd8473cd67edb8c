// Downloads of a project's files on both roads. A download never touches an
// existing local file before it knows the outcome: it writes a hidden
// temporary file beside the target and renames it over the target at the end.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "client/calls.hpp"
#include "log/log.hpp"
#include "sync/http.hpp"
#include "sync/transfer.hpp"
#include "util/paths.hpp"

namespace pellam::sync {

namespace fs = std::filesystem;

namespace {

// A hidden file in the target's folder, so the rename stays on one file system
// and the folder's digest set never sees it.
struct TempFile {
  // While non-empty, this names a file on disk that the destructor will delete, so every early
  // return in a download cleans up by itself.
  fs::path path;
  std::FILE* file = nullptr;
  ~TempFile() { discard(); }
  // Closes before unlinking and clears both members, so a second call, such as the destructor's,
  // finds nothing left to do.
  void discard() {
    if (file) std::fclose(file);
    file = nullptr;
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
  // Moves the finished file over target; false with errno on failure.
  bool commit(const fs::path& target) {
    // On failure the path is kept, so the destructor still removes the temporary file. The stream
    // is not touched here, and both callers close it first.
    if (std::rename(path.c_str(), target.c_str()) != 0) return false;
    // The temporary name no longer exists after the rename; clearing it keeps the destructor from
    // unlinking it.
    path.clear();
    return true;
  }
};

// Read without changing it (umask() would, for every thread).
mode_t process_umask() {
  // Worked out once, on the first call, and kept: a umask changed later in the process is not
  // seen. If the status file can't be opened or has no such line, 022 stands.
  static const mode_t mask = [] {
    mode_t m = 022;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Umask:", 6) == 0) m = static_cast<mode_t>(std::strtol(line + 6, nullptr, 8));
      std::fclose(f);
    }
    return m;
  }();
  return mask;
}

// Creates and opens the temporary file for a target. The file work runs on the blocking pool, so
// there are two layers of failure: the job itself not completing, and the error text the job
// returned.
std::expected<void, std::string> make_temp(const fs::path& target, TempFile& out) {
  auto r = rt::spawn_blocking([target]() -> std::expected<std::pair<std::string, int>, std::string> {
    const std::string name = target.filename().native();
    // Keep the template within the usual 255-byte name limit.
    std::string stem = name.substr(0, std::min<std::size_t>(name.size(), 200));
    std::string tmpl = (target.parent_path() / ("." + stem + ".part-XXXXXX")).native();
    const int fd = ::mkstemp(tmpl.data());
    // errno belongs to the thread, so it has to be turned into text here in the job, not after the
    // result has come back.
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // mkstemp makes the file private; give it the mode a plain create would.
    (void)::fchmod(fd, 0666 & ~process_umask());
    return std::make_pair(tmpl, fd);
  });
  if (!r) return std::unexpected(r.error().message);
  if (!*r) return std::unexpected((*r).error());
  // Set before fdopen, so that out already owns the file and deletes it if the stream can't be
  // opened.
  out.path = (*r)->first;
  out.file = ::fdopen((*r)->second, "wb");
  if (!out.file) {
    // Saved first because close may overwrite errno. The descriptor is closed by hand here, since
    // no stream has taken it over.
    const int e = errno;
    ::close((*r)->second);
    return std::unexpected(std::string(std::strerror(e)));
  }
  return {};
}

// Formats an errno as one line with its code, a kind and the system's message. ENOSPC, for
// example, gives the kind StorageFull, and codes without a case of their own give Other.
std::string io_debug(int code) {
  const char* kind = "Other";
  switch (code) {
    case ENOENT: kind = "NotFound"; break;
    case EACCES:
    case EPERM: kind = "PermissionDenied"; break;
    case ENOSPC: kind = "StorageFull"; break;
    case EIO: kind = "Other"; break;
    default: break;
  }
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, kind, debug_text(std::strerror(code)));
}

constexpr std::string_view kCancelled = "the download was cancelled";

using Cancel = std::optional<rt::CancellationToken>;
// A missing token counts as not cancelled, so callers need not test for one.
bool cancelled(const Cancel& c) { return c && c->is_cancelled(); }
const rt::CancellationToken* token_of(const Cancel& c) { return c ? &*c : nullptr; }

// Handles the objects one after another and stops at the first failure. Files already renamed into
// place by then stay, while the one in progress is removed by its TempFile.
std::expected<void, std::string> download_from_urls(const fs::path& folder,
                                                    const std::vector<cloud::DownloadObject>& objects,
                                                    const Cancel& cancel, DownloadProgress* progress) {
  auto client = HttpClient::build();
  if (!client) return std::unexpected(client.error());
  // Taken once before the loop, so files fetched below are not added to it.
  const auto local = hash_local_files(folder, token_of(cancel), progress);
  for (const auto& obj : objects) {
    if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
    // The local name comes from the URL and must pass the name check before it is joined to the
    // folder. One refused name ends the whole download, not just that object.
    auto name = filename_from_url(obj.url);
    if (!name || !pellam::project_fs::is_downloadable_name(*name))
      return std::unexpected("Could not extract filename from url: " + cloud::url_without_query(obj.url));
    log::debug(kLogTarget, "Url filename: {}, hash: {}", *name,
               obj.hash ? "Some(" + debug_text(*obj.hash) + ")" : std::string("None"));
    // The match is by content, not by name: a local file with the same digest under another name
    // also counts as present. An object without a hash is always fetched.
    if (obj.hash && local.contains(*obj.hash)) {
      log::info(kLogTarget, "Cloud file: {}, is already present. Skip downloading...", *name);
      continue;
    }
    const fs::path path = util::join_path_with_forward_slashes(folder, std::string_view(*name));
    // Declared inside the loop, so each object has its own temporary file, which is gone or
    // renamed before the next one starts.
    TempFile tmp;
    if (auto r = make_temp(path, tmp); !r)
      return std::unexpected("File creation error(" + debug_path(path) + "): " + r.error());

    auto got = client->get(
        obj.url,
        [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
          // Looked at for each chunk, so a cancel in the middle of a large file need not wait for
          // its end.
          if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
          // A short count means the write failed. errno may still be 0 then, and EIO stands in so
          // that the text does not report success.
          if (std::fwrite(chunk.data(), 1, chunk.size(), tmp.file) != chunk.size())
            return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
          if (progress) progress->add(chunk.size());
          return {};
        },
        {}, cancel ? &*cancel : nullptr);
    if (!got) return std::unexpected(get_error_text(got.error()));
    // Pushes the stream's buffer to the descriptor, so that the fstat below counts every byte
    // written.
    if (std::fflush(tmp.file) != 0) return std::unexpected("Flush error: " + std::string(std::strerror(errno)));
    auto size = rt::spawn_blocking([fd = ::fileno(tmp.file)]() -> std::expected<std::uint64_t, int> {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return std::unexpected(errno);
      return static_cast<std::uint64_t>(st.st_size);
    });
    // Here the job itself did not complete and left no errno, so EIO is reported; the next line
    // handles a failed fstat with its real code.
    if (!size) return std::unexpected("Error get file metadata " + io_debug(EIO));
    if (!*size) return std::unexpected("Error get file metadata " + io_debug(size->error()));
    // Closed before the rename because a write error may show up only at the close. The stream is
    // gone even when fclose fails, so the pointer is cleared on both paths; otherwise the
    // destructor would close it a second time.
    if (std::fclose(tmp.file) != 0) {
      tmp.file = nullptr;
      return std::unexpected("Flush error: " + std::string(std::strerror(errno)));
    }
    tmp.file = nullptr;
    // Given up meanwhile: the page may have been told already.
    if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
    if (!tmp.commit(path))
      return std::unexpected("File creation error(" + debug_path(path) + "): " + std::string(std::strerror(errno)));
    log::info(kLogTarget, "File {} downloaded successfully! ({} bytes)", debug_path(path), **size);
  }
  return {};
}

// The cloud road: creates the folder, asks for the URLs under the project's key prefix and hands
// them to download_from_urls. The folder stays behind if a later step fails.
std::expected<void, std::string> download_s3(const std::string& token, const fs::path& folder,
                                             const model::Project& project, const Cancel& cancel,
                                             DownloadProgress* progress) {
  log::debug(kLogTarget, "Call download_files s3 function");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(fmt::format("Couldn't create directory {} for project({}): {}",
                                       to_valid_utf8(folder.native()), project.id, ec.message()));
  auto list = cloud::get_download_urls(token, object_key_prefix(project), std::nullopt, token_of(cancel));
  if (!list) return std::unexpected("Failed to get download list: Can't get download urls " + list.error().display());
  // An empty list is an error on this road, whereas download_from_file_service returns success
  // when it has no targets.
  if (list->empty()) return std::unexpected(std::string("No downloadable files found for this project."));
  if (auto r = download_from_urls(folder, *list, cancel, progress); !r)
    return std::unexpected(fmt::format("Couldn't download files for project({}): {}", project.id, r.error()));
  log::debug(kLogTarget, "Files downloading successfully was finished for project({})", project.id);
  return {};
}

// The file-service road: each target already carries its local path and file id, so no names are
// derived and no digests compared. A file already at the path is replaced.
std::expected<void, std::string> download_from_file_service(const std::string& token,
                                                            const std::vector<DownloadTarget>& targets,
                                                            const Cancel& cancel, DownloadProgress* progress) {
  for (const auto& t : targets) {
    if (cancelled(cancel)) return std::unexpected("Couldn't download file: " + std::string(kCancelled));
    std::error_code ec;
    (void)fs::exists(t.path, ec);
    if (ec) return std::unexpected("File does not exist " + debug_path(t.path));
    const std::string shown = to_valid_utf8(t.path.native());
    log::debug(kLogTarget, "Try to download file {} ...", shown);
    TempFile tmp;
    if (auto r = make_temp(t.path, tmp); !r) return std::unexpected("Couldn't download file: " + r.error());
    // The service call takes a path and not a stream, so only the reserved name is needed. The
    // pointer is cleared to keep the destructor from closing it again.
    std::fclose(tmp.file);
    tmp.file = nullptr;
    const auto received = [progress](std::size_t n) {
      if (progress) progress->add(n);
    };
    if (auto r = cloud::download_file_to_path(token, t.file_id, tmp.path.native(), token_of(cancel), received); !r)
      return std::unexpected("Couldn't download file: " + r.error().display());
    // Checked again after the transfer, so that a cancel arriving during it leaves the existing
    // target as it was.
    if (cancelled(cancel)) return std::unexpected("Couldn't download file: " + std::string(kCancelled));
    if (!tmp.commit(t.path)) return std::unexpected("Couldn't download file: " + std::string(std::strerror(errno)));
    log::info(kLogTarget, "File {} downloaded successfully.", shown);
  }
  return {};
}

std::expected<void, std::string> download_local(const std::string& token, const fs::path& folder,
                                                const model::Project& project, bool manufacturer_designed,
                                                const Cancel& cancel, DownloadProgress* progress) {
  std::vector<DownloadTarget> targets;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    log::error(kLogTarget, "Couldn't create directory {} for project({}): {}", to_valid_utf8(folder.native()),
               project.id, ec.message());
  } else {
    // The targets are built from the project by these suffixes, and only if the folder could be
    // created.
    targets = list_download_targets_in(folder, project, {"ply", "stl", "dentalcad", "partialcad", "constructionInfo"});
  }
  if (manufacturer_designed) retain_cad_result_files(targets);
  return download_from_file_service(token, targets, cancel, progress);
}

}  // namespace

std::expected<void, std::string> download_files(const std::string& token, const fs::path& target_folder,
                                                const model::Project& project,
                                                const std::optional<std::string>& /*user_company_id*/,
                                                const std::optional<std::string>& user_role,
                                                std::optional<rt::CancellationToken> cancel,
                                                DownloadProgress* progress) {
  // Both conditions are needed, and the flag narrows the file list on the file-service road only;
  // download_s3 does not take it.
  const bool flag = pellam::project_fs::is_manufacturer(user_role) && project.state == 4;
  if (uses_file_service(read_app_mode())) return download_local(token, target_folder, project, flag, cancel, progress);
  return download_s3(token, target_folder, project, cancel, progress);
}

}  // namespace pellam::sync
