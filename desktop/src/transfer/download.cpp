// Downloads of a project's files on both roads. A download never touches an
// existing local file before it knows the outcome: it writes a hidden part
// file beside the target and renames it over the target only once the bytes
// are whole (and match the listed digest).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "cloud/calls.hpp"
#include "log/log.hpp"
#include "transfer/body_pipe.hpp"
#include "transfer/http.hpp"
#include "transfer/transfer.hpp"
#include "util/paths.hpp"

namespace pellam::transfer {

namespace fs = std::filesystem;
using pellam::project_fs::DirHandle;
using detail::DiskSpace;
using detail::DiskSpaceProbe;
using detail::disk_reserve;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// Free space is asked again at least after this much was written, so other
// writers on the same disk are seen too.
constexpr std::uint64_t kRecheckBytes = 16 * kMiB;
constexpr std::uint64_t kWriteBackBytes = 8 * kMiB;

std::mutex g_space_mu;
DiskSpaceProbe g_space_probe;
std::optional<std::uint64_t> g_reserve;

std::expected<DiskSpace, int> disk_space(int fd) {
  {
    std::lock_guard lk(g_space_mu);
    if (g_space_probe) return g_space_probe(fd);
  }
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::unexpected(errno);
  return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                   static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

std::uint64_t reserve_for(std::uint64_t total) {
  std::lock_guard lk(g_space_mu);
  return g_reserve ? *g_reserve : disk_reserve(total);
}

std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out(6, 'X');
  for (auto& c : out) c = kChars[gen() % (sizeof kChars - 1)];
  return out;
}

// A failed write: the system's text, or `stopped` when the disk would fill.
struct WriteError {
  std::string text;
  bool stopped = false;
};

// A hidden file beside the target, made, written, synced and renamed through
// the folder's descriptor: a link planted in the folder or swapped in for
// the part file is never written through. The folder's digest set and the
// manufacturer renaming never see it; it goes unless committed.
class PartFile {
 public:
  // `shown` is the target as the texts name it.
  static std::expected<PartFile, std::string> create(const DirHandle& dir, const std::string& name, fs::path shown) {
    // Keep the name within the usual 255-byte limit.
    const std::string stem = name.substr(0, std::min<std::size_t>(name.size(), 200));
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string part = "." + stem + ".part-" + random_suffix();
      const int fd =
          ::openat(dir.fd(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) return PartFile(dir.fd(), std::move(part), name, std::move(shown), fd);
      if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
    }
    return std::unexpected(std::string(std::strerror(EEXIST)));
  }
  PartFile(PartFile&& o) noexcept
      : dir_(o.dir_), part_(std::move(o.part_)), name_(std::move(o.name_)), shown_(std::move(o.shown_)),
        fd_(std::exchange(o.fd_, -1)), budget_(o.budget_), reserved_(o.reserved_), written_(o.written_.load()),
        flushed_(o.flushed_) {}
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!part_.empty()) (void)::unlinkat(dir_, part_.c_str(), 0);
  }

  // Fails before `n` more bytes would leave less than the reserve free. A
  // look ahead (a declared length) leaves the next write to look again.
  std::expected<void, WriteError> make_room(std::uint64_t n, bool ahead = false) {
    if (n <= budget_) return {};
    auto space = disk_space(fd_);
    if (!space) return std::unexpected(WriteError{std::strerror(space.error())});
    const std::uint64_t reserve = reserve_for(space->total);
    // Bytes counted but still on their way to the file take room the file
    // system does not show yet.
    const std::uint64_t held = reserve + (reserved_ - written_.load());
    const std::uint64_t allowed = space->available > held ? space->available - held : 0;
    if (n > allowed)
      return std::unexpected(WriteError{fmt::format("Download of {} stopped: writing on would leave less than {} "
                                                    "bytes free on its file system",
                                                    debug_path(shown_), reserve),
                                        true});
    budget_ = std::min(allowed, ahead ? kRecheckBytes : std::max(n, kRecheckBytes));
    return {};
  }

  // Counts `n` bytes about to be written against the free space.
  std::expected<void, WriteError> reserve(std::uint64_t n) {
    if (auto room = make_room(n); !room) return room;
    budget_ -= n;
    reserved_ += n;
    return {};
  }

  std::expected<void, WriteError> write(std::span<const std::uint8_t> bytes) {
    if (auto room = reserve(bytes.size()); !room) return room;
    if (auto w = write_reserved(bytes); !w) return std::unexpected(WriteError{w.error()});
    return {};
  }

  // Writes bytes already reserved; may run on another thread than the
  // reserving one. Every few MiB the disk is asked to start writing what
  // came, so the sync before the rename finds little left to do.
  std::expected<void, std::string> write_reserved(std::span<const std::uint8_t> bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
    const std::uint64_t written = written_.fetch_add(bytes.size()) + bytes.size();
    if (written - flushed_ >= kWriteBackBytes) {
      // Only a hint: a file system without it syncs it all at the end.
      (void)::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written - flushed_),
                              SYNC_FILE_RANGE_WRITE);
      flushed_ = written;
    }
    return {};
  }

  // On disk before the rename, so a crash cannot leave a cut file under the
  // target's name; the error is the system's text.
  std::expected<void, std::string> sync() {
    if (::fsync(fd_) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }
  std::expected<std::uint64_t, int> size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Moves the part file over the target, in the same folder; refused when
  // its name no longer holds the file written.
  std::expected<void, std::string> commit() {
    struct stat mine {}, named {};
    if (::fstat(fd_, &mine) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::fstatat(dir_, part_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(std::string(std::strerror(errno)));
    if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino)
      return std::unexpected("the part file " + debug_text(part_) + " was replaced while it was written");
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::renameat(dir_, part_.c_str(), dir_, name_.c_str()) != 0)
      return std::unexpected(std::string(std::strerror(errno)));
    part_.clear();
    return {};
  }

 private:
  PartFile(int dir, std::string part, std::string name, fs::path shown, int fd)
      : dir_(dir), part_(std::move(part)), name_(std::move(name)), shown_(std::move(shown)), fd_(fd) {}
  int dir_;
  std::string part_, name_;
  fs::path shown_;
  int fd_;
  std::uint64_t budget_ = 0;  // bytes that may be written before the next look at the free space
  std::uint64_t reserved_ = 0;            // bytes counted by reserve
  std::atomic<std::uint64_t> written_{0};  // of those, written by write_reserved
  std::uint64_t flushed_ = 0;              // of those, handed to the disk's write-back
};

std::string lower_hex(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

using Cancel = std::optional<runtime::CancellationToken>;
bool cancelled(const Cancel& c) { return c && c->is_cancelled(); }
const runtime::CancellationToken* token_of(const Cancel& c) { return c ? &*c : nullptr; }

std::expected<void, std::string> download_from_urls(const DirHandle& dir, const fs::path& folder,
                                                    const std::vector<cloud::DownloadObject>& objects,
                                                    const Cancel& cancel, DownloadProgress* progress) {
  auto client = HttpClient::build();
  if (!client) return std::unexpected(client.error());
  const auto local = hash_local_files(dir.pinned_path(), token_of(cancel), progress);
  for (const auto& obj : objects) {
    if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
    auto name = filename_from_url(obj.url);
    if (!name || !pellam::project_fs::is_downloadable_name(*name))
      return std::unexpected("Could not extract filename from url: " + cloud::url_without_query(obj.url));
    log::debug(kLogTarget, "Url filename: {}, hash: {}", *name,
               obj.hash ? "Some(" + debug_text(*obj.hash) + ")" : std::string("None"));
    if (obj.hash && local.contains(*obj.hash)) {
      log::info(kLogTarget, "Cloud file: {}, is already present. Skip downloading...", *name);
      continue;
    }
    const fs::path path = util::join_path_with_forward_slashes(folder, std::string_view(*name));
    auto part = PartFile::create(dir, *name, path);
    if (!part) return std::unexpected("File creation error(" + debug_path(path) + "): " + part.error());

    // The body goes on from the receiving thread to the file write and,
    // when a digest is listed, to its hashing, both beside the receiving.
    std::optional<Sha256> digest;
    if (obj.hash) digest.emplace();
    std::vector<detail::BodyPipe::Stage> stages{
        [&part](std::span<const std::uint8_t> b) { return part->write_reserved(b); }};
    if (digest)
      stages.emplace_back([&digest](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
        digest->update(b);
        return {};
      });
    // The pipe gives up on the cancel too, while it waits on its stages.
    detail::BodyPipe pipe(std::move(stages),
                          {.cancel = token_of(cancel), .cancelled_text = std::string(kCancelled)});
    std::optional<std::uint64_t> declared;
    std::uint64_t received = 0;
    std::optional<std::string> stopped;
    auto got = client->get(
        obj.url,
        [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
          if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
          received += chunk.size();
          if (declared && received > *declared) {
            stopped = fmt::format("Download of {} stopped: more bytes arrived than the {} its content-length declared",
                                  debug_path(path), *declared);
            return std::unexpected(*stopped);
          }
          if (auto room = part->reserve(chunk.size()); !room) {
            if (room.error().stopped) stopped = room.error().text;
            return std::unexpected(room.error().text);
          }
          if (auto w = pipe.put(chunk); !w) return std::unexpected(w.error());
          if (progress) progress->add(chunk.size());
          return {};
        },
        [&](std::optional<std::uint64_t> length) -> std::expected<void, std::string> {
          declared = length;
          // A declared length that cannot fit is refused before its body.
          if (auto room = part->make_room(length.value_or(0), true); !room) {
            if (room.error().stopped) stopped = room.error().text;
            return std::unexpected(room.error().text);
          }
          return {};
        },
        cancel ? &*cancel : nullptr);
    if (stopped) return std::unexpected(*stopped);
    if (!got) return std::unexpected(get_error_text(got.error()));
    if (auto w = pipe.finish(); !w)
      return std::unexpected(cancelled(cancel) ? std::string(kCancelled) : "Write error: " + w.error());
    if (auto r = part->sync(); !r) return std::unexpected("Flush error: " + r.error());
    auto size = part->size();
    if (!size) return std::unexpected("Error get file metadata " + io_debug(size.error()));
    if (digest) {
      const std::string actual = digest->hex();
      if (lower_hex(*obj.hash) != actual)
        return std::unexpected(fmt::format("Download of {} does not match its listed digest: listed {}, received {}",
                                           debug_path(path), debug_text(*obj.hash), actual));
    }
    // Given up meanwhile: the page may have been told already.
    if (cancelled(cancel)) return std::unexpected(std::string(kCancelled));
    if (auto r = part->commit(); !r) return std::unexpected("File creation error(" + debug_path(path) + "): " + r.error());
    log::info(kLogTarget, "File {} downloaded successfully! ({} bytes)", debug_path(path), *size);
  }
  return {};
}

std::expected<void, std::string> download_s3(const std::string& token, const fs::path& folder,
                                             const model::Project& project, const Cancel& cancel,
                                             DownloadProgress* progress) {
  log::debug(kLogTarget, "Call download_files s3 function");
  auto dir = pellam::project_fs::open_project_directory(folder, true);
  if (!dir)
    return std::unexpected(fmt::format("Couldn't create directory {} for project({}): {}",
                                       to_valid_utf8(folder.native()), project.id, dir.error().text()));
  auto list = cloud::get_download_urls(token, object_key_prefix(project), std::nullopt, token_of(cancel));
  if (!list) return std::unexpected("Failed to get download list: Can't get download urls " + list.error().display());
  if (list->empty()) return std::unexpected(std::string("No downloadable files found for this project."));
  if (auto r = download_from_urls(*dir, folder, *list, cancel, progress); !r)
    return std::unexpected(fmt::format("Couldn't download files for project({}): {}", project.id, r.error()));
  log::debug(kLogTarget, "Files downloading successfully was finished for project({})", project.id);
  return {};
}

std::expected<void, std::string> download_from_file_service(const std::string& token, const DirHandle& dir,
                                                            const std::vector<DownloadTarget>& targets,
                                                            const Cancel& cancel, DownloadProgress* progress) {
  for (const auto& t : targets) {
    if (cancelled(cancel)) return std::unexpected("Couldn't download file: " + std::string(kCancelled));
    const std::string name = t.path.filename().native();
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
      return std::unexpected("File does not exist " + debug_path(t.path));
    const std::string shown = to_valid_utf8(t.path.native());
    log::debug(kLogTarget, "Try to download file {} ...", shown);
    std::optional<PartFile> part;
    const cloud::BlobSink sink{
        .open = [&]() -> std::expected<void, std::string> {
          auto made = PartFile::create(dir, name, t.path);
          if (!made) return std::unexpected(made.error());
          part.emplace(std::move(*made));
          return {};
        },
        .write = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
          if (auto w = part->write(piece); !w) return std::unexpected(w.error().text);
          if (progress) progress->add(piece.size());
          return {};
        }};
    if (auto r = cloud::download_file_with(token, t.file_id, sink, token_of(cancel)); !r)
      return std::unexpected("Couldn't download file: " + r.error().display());
    if (auto r = part->sync(); !r) return std::unexpected("Couldn't download file: " + r.error());
    if (cancelled(cancel)) return std::unexpected("Couldn't download file: " + std::string(kCancelled));
    if (auto r = part->commit(); !r) return std::unexpected("Couldn't download file: " + r.error());
    log::info(kLogTarget, "File {} downloaded successfully.", shown);
  }
  return {};
}

std::expected<void, std::string> download_local(const std::string& token, const fs::path& folder,
                                                const model::Project& project, bool manufacturer_designed,
                                                const Cancel& cancel, DownloadProgress* progress) {
  auto dir = pellam::project_fs::open_project_directory(folder, true);
  if (!dir) {
    log::error(kLogTarget, "Couldn't create directory {} for project({}): {}", to_valid_utf8(folder.native()),
               project.id, dir.error().text());
    return {};
  }
  auto targets = list_download_targets_in(folder, project, {"ply", "stl", "dentalcad", "partialcad", "constructionInfo"});
  if (manufacturer_designed) retain_cad_result_files(targets);
  return download_from_file_service(token, *dir, targets, cancel, progress);
}

}  // namespace

namespace detail {
std::uint64_t disk_reserve(std::uint64_t total) { return std::min<std::uint64_t>(512 * kMiB, total / 50); }
void set_disk_space_probe_for_tests(DiskSpaceProbe probe) {
  std::lock_guard lk(g_space_mu);
  g_space_probe = std::move(probe);
}
void set_disk_reserve_for_tests(std::optional<std::uint64_t> reserve) {
  std::lock_guard lk(g_space_mu);
  g_reserve = reserve;
}
}  // namespace detail

std::expected<void, std::string> download_files(const std::string& token, const fs::path& target_folder,
                                                const model::Project& project,
                                                const std::optional<std::string>& /*user_company_id*/,
                                                const std::optional<std::string>& user_role,
                                                std::optional<runtime::CancellationToken> cancel,
                                                DownloadProgress* progress) {
  const bool flag = pellam::project_fs::is_manufacturer(user_role) && project.state == 4;
  const bool file_service = uses_file_service(read_app_mode());
  auto r = file_service ? download_local(token, target_folder, project, flag, cancel, progress)
                        : download_s3(token, target_folder, project, cancel, progress);
  // A cancel ends whatever the download was waiting for (the listing, a
  // response, a body, the disk) with that step's own error: whichever it
  // was, the download says it was cancelled, as it does while hashing.
  if (!r && cancelled(cancel)) {
    log::warn(kLogTarget, "Download of project({}) was cancelled", project.id);
    return std::unexpected(file_service ? "Couldn't download file: " + std::string(kCancelled)
                                        : fmt::format("Couldn't download files for project({}): {}", project.id,
                                                      kCancelled));
  }
  return r;
}

}  // namespace pellam::transfer
