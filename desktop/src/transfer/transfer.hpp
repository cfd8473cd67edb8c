// Project file transfer: upload, download, deletion and file content, over
// presigned object-storage URLs (every mode but "local") or the cloud file
// service's streams (mode "local").
//
// Every operation blocks the calling task until it is done and gives success,
// a value or one failure text; callers log or show the text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "apphandle/app_handle.hpp"
#include "project_fs/project_fs.hpp"
#include "model/records.hpp"
#include "platform/regular_file.hpp"
#include "runtime/runtime.hpp"
#include "log/targets.hpp"
#include "util/text.hpp"

namespace pellam::command {
struct CommandBodies;
}
namespace pellam::transfer {

inline constexpr std::string_view kLogTarget = log::targets::kSync;

// ---------------------------------------------------------------------------
// Mode, object keys, names

// True for the exact text "local": files go through the file service.
bool uses_file_service(std::string_view app_mode);
// APP_MODE as start-up stored it; stops the program when it was never set.
const std::string& read_app_mode();

// year/month/day/creator_id/id/name, the date from created_at (epoch ms) or
// today (UTC) when that does not parse.
std::string object_key(const model::Project& project, std::string_view file_name);
// The first five parts without a trailing "/", or the full key with a name.
std::string object_key_prefix(const model::Project& project, std::optional<std::string_view> file_name = std::nullopt);
// The percent-decoded last non-empty path piece before the query.
std::optional<std::string> filename_from_url(std::string_view url);
// One plain file name: not empty, not "." or "..", no "/", "\" or NUL.
bool is_plain_file_name(std::string_view name);

using util::to_valid_utf8;

// Debug form of a text or path ("..." with escapes) and of a list.
std::string debug_text(std::string_view s);
std::string debug_path(const std::filesystem::path& p);
std::string debug_list(const std::vector<std::string>& items);
std::string debug_path_list(const std::vector<std::filesystem::path>& items);

// ---------------------------------------------------------------------------
// Local file helpers

namespace detail {
void* allocate_file_bytes(std::size_t n);
void free_file_bytes(void* p, std::size_t n) noexcept;
}  // namespace detail

// Storage of a whole file's bytes: growing it leaves the new room
// uninitialised (the read writes every byte once, no zero fill first), and a
// large buffer asks for huge pages, which cuts its page faults by 512.
template <class T>
struct FileBytesAllocator {
  using value_type = T;
  FileBytesAllocator() = default;
  template <class U>
  FileBytesAllocator(const FileBytesAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_file_bytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::free_file_bytes(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const FileBytesAllocator<U>&) const noexcept {
    return true;
  }
};
using FileBytes = std::vector<std::uint8_t, FileBytesAllocator<std::uint8_t>>;

// SHA-256 fed piece by piece (OpenSSL's EVP, with the CPU's SHA extensions
// where it has them).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  // 64 lower-case hexadecimal digits; ends the hashing.
  std::string hex();

 private:
  void* ctx_;
};

// Headway of a running download, counted as it goes: bytes received, bytes
// and files hashed. The project-download task gives up on a download whose
// count stays put, whatever the folder's size.
class DownloadProgress {
 public:
  // Every call moves the count, one for an empty file too.
  void add(std::uint64_t n) { count_.fetch_add(n + 1, std::memory_order_relaxed); }
  std::uint64_t value() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// The largest file the program uploads, on either road: the most one S3 PUT
// takes (5 GiB; larger objects need a multipart upload, which presigned
// PUT URLs are not). A larger file is refused before a byte of it is read,
// and left out of the local digest set unread: the store holds no object
// of one PUT that could have its content.
inline constexpr std::uint64_t kMaxUploadSize = std::uint64_t{5} << 30;
// "File too large to upload: <n> bytes (at most 5368709120)".
std::string too_large_to_upload(std::uint64_t size);

std::string sha256_hex(std::span<const std::uint8_t> bytes);
// Reads of local files take only a regular file (links followed), opened
// without waiting, and stop at the size it had at the open: a file that
// grows meanwhile reads as it was then, one that shrinks is an error.
//
// Digest of a file read as a stream; the error is the system's text.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);
// The same, telling `hashed` the size of each piece as it is hashed; a false
// answer stops the hashing with kHashingStopped.
using HashedFn = std::function<bool(std::size_t)>;
inline constexpr std::string_view kHashingStopped = "hashing stopped";
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path, const HashedFn& hashed);
// The same for a file of at most `max_size` bytes at its open; a larger one
// is not read (kFileTooLarge).
inline constexpr std::string_view kFileTooLarge = "file too large";
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path, const HashedFn& hashed,
                                                        std::uint64_t max_size);
// The same within `bound`: neither the open nor a read holds the caller past
// its deadline or its cancel (the text is then the bound's), whatever the
// file's disk does.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path, const HashedFn& hashed,
                                                        std::uint64_t max_size, const runtime::Bound& bound);
namespace detail {
// The digest of an open file from its start to its size at the open; it
// can be taken again from the same file. Within `bound` as above.
std::expected<std::string, std::string> sha256_of(const std::shared_ptr<const platform::RegularFile>& file,
                                                  const HashedFn& hashed, const runtime::Bound& bound = {});
// Opens `path` with the regular-file helper on a thread of its own, waiting
// within `bound` (a lookup on a share that stalls may never return).
using OpenedFile = std::expected<std::shared_ptr<const platform::RegularFile>, platform::FileError>;
std::expected<OpenedFile, runtime::GivenUp> open_regular_file(const std::filesystem::path& path,
                                                              const runtime::Bound& bound);
}  // namespace detail
// The whole file, read on the blocking pool ("Failed to open file: ...",
// "Failed to read file: ..."); neither the open nor a read holds the caller
// past the read idle limit (runtime::kReadIdleLimit), and past its file
// system's cap of stuck reads it is refused at once.
std::expected<FileBytes, std::string> read_file_bytes(const std::filesystem::path& path);
// The same read, handing each piece of the content to `piece` on the calling
// thread, in order, as soon as it has arrived, while the rest is still being
// read. The pieces together are exactly the bytes returned (on success).
using PieceFn = std::function<void(std::span<const std::uint8_t>)>;
std::expected<FileBytes, std::string> read_file_bytes(const std::filesystem::path& path, const PieceFn& piece);
// Digests of the folder's visible regular files; never fails. Files are
// hashed as streams, a few at a time, smallest first. A file above
// kMaxUploadSize is left out unread, and so is what is not hashed once
// kHashTimeLimit has passed, whatever a read of it does then (one that
// stalls is left to end on its own): the set only spares downloads, a digest left
// out costs one at most, while a folder of huge (sparse) files would hold
// the download for as long as reading them takes. The folder's listing and
// its sizes are looked up within that bound first (a folder not listed by
// then gives the empty set), and the hashing has it again from there.
inline constexpr std::chrono::seconds kHashTimeLimit{30};
std::unordered_set<std::string> hash_local_files(const std::filesystem::path& folder);
// The same for a download: stops (with the digests found so far) once
// `cancel` is cancelled, and counts what it hashed into `progress`.
std::unordered_set<std::string> hash_local_files(const std::filesystem::path& folder,
                                                 const runtime::CancellationToken* cancel, DownloadProgress* progress);
// The folder's visible regular files (links followed), in listing order.
std::vector<std::filesystem::path> list_dir_files(const std::filesystem::path& folder);
std::optional<std::filesystem::path> visible_file_name(const std::filesystem::directory_entry& entry);
std::vector<std::string> file_names_of(const std::vector<std::filesystem::path>& paths);
// Sizes above kMaxUploadSize count 0: those files are never sent. Looked
// up within `bound` (the read idle limit when none is given), on the first
// path's file system; 0 when it is given up.
std::uint64_t total_file_size(const std::vector<std::filesystem::path>& paths);
std::uint64_t total_file_size(const std::vector<std::filesystem::path>& paths, const runtime::Bound& bound);
std::vector<std::filesystem::path> exclude_duplicates(const std::vector<std::filesystem::path>& paths,
                                                      const std::vector<std::string>& existing);

using pellam::project_fs::DownloadTarget;
// The project's files still to fetch into folder (fs::list_download_targets_in).
using pellam::project_fs::list_download_targets_in;
void retain_cad_result_files(std::vector<DownloadTarget>& targets);

// ---------------------------------------------------------------------------
// Upload

// Where a body's bytes come from: fills up to buf.size() bytes, in order; 0
// at the end; or the text of a failure.
using BodySource = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;

// The body source of one presigned upload: hands out the content in steps
// and sends upload_file_progress with the batch percentage after each.
class ProgressReader {
 public:
  ProgressReader(AppHandlePtr app, BodySource source, std::uint64_t base, std::uint64_t total,
                 std::optional<runtime::CancellationToken> cancel);
  // Over content held in memory.
  ProgressReader(AppHandlePtr app, FileBytes content, std::uint64_t base, std::uint64_t total,
                 std::optional<runtime::CancellationToken> cancel);
  // Fills up to buf.size() bytes; 0 at the end; "upload cancelled" once the
  // handle is cancelled; the source's failure text.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf);

 private:
  AppHandlePtr app_;
  BodySource source_;
  std::uint64_t uploaded_ = 0;
  std::uint64_t base_;
  std::uint64_t total_;
  std::optional<runtime::CancellationToken> cancel_;
  std::uint64_t payload_pct_ = UINT64_MAX;
  nlohmann::json payload_;
};

class HttpClient;

// One file to its presigned URL: SHA-256 of the file as it is at the open,
// GenerateUploadUrl, then a PUT streamed from the same open file and hashed
// again; a body that turns out other than the one hashed is abandoned
// before its last byte ("file changed since it was hashed"), so the store
// never takes it. Memory stays a few MiB, whatever the file's size.
std::expected<void, std::string> upload_file_presigned(const AppHandlePtr& app, HttpClient& client,
                                                       const std::string& token, const std::filesystem::path& path,
                                                       const std::string& file_name, const model::Project& project,
                                                       std::uint64_t base, std::uint64_t total,
                                                       std::optional<runtime::CancellationToken> cancel);

// A failed upload: its text, and whether the cloud itself failed (see
// cloud::CloudError::is_outage; also a PUT that never got an answer).
struct UploadFailure {
  std::string text;
  bool cloud_outage = false;
};

struct UploadOptions {
  // A queued upload repeats one that may have got through: a file the cloud
  // already holds under the same name with the same SHA-256 counts as done.
  bool held_files_count_as_done = false;
};

// The batch upload of manual uploads, the scan and design flows and the sync
// worker.
std::expected<void, UploadFailure> upload_files_with(const AppHandlePtr& app, const std::string& token,
                                                     const model::Project& project,
                                                     const std::vector<std::filesystem::path>& paths,
                                                     std::optional<runtime::CancellationToken> cancel,
                                                     std::int32_t new_state, UploadOptions options);
std::expected<void, std::string> upload_files(const AppHandlePtr& app, const std::string& token,
                                              const model::Project& project,
                                              const std::vector<std::filesystem::path>& paths,
                                              std::optional<runtime::CancellationToken> cancel, std::int32_t new_state);

// The "local" road: one Upload call per file, in order, stopping at the first failure.
std::expected<void, std::string> upload_to_file_service(const std::string& token, const std::string& project_id,
                                                        const std::vector<std::filesystem::path>& paths);

// ---------------------------------------------------------------------------
// Download, deletion, content

// Brings the project's files into target_folder. On the "local" road the
// folder is also where the files land (the callers pass the project folder).
// A cancelled `cancel` ends the download on either road, at every step: the
// listing call, the hashing of the local files, a file coming or waited for;
// the file under way is dropped. Whatever the step, the text is the cancel's
// own ("Couldn't download files for project(ID): the download was
// cancelled"; on the "local" road "Couldn't download file: " and the same),
// and a WARN says so. `progress` counts what the download does.
std::expected<void, std::string> download_files(const std::string& token, const std::filesystem::path& target_folder,
                                                const model::Project& project,
                                                const std::optional<std::string>& user_company_id,
                                                const std::optional<std::string>& user_role,
                                                std::optional<runtime::CancellationToken> cancel = std::nullopt,
                                                DownloadProgress* progress = nullptr);

std::expected<void, std::string> delete_project_files(const std::string& token,
                                                      const std::vector<std::string>& filenames,
                                                      const model::Project& project);

// Files above kMaxFileContent are refused before their bytes are read:
// their reply (up to four characters per byte) would outgrow what the page
// can hold as one string. "File too large to read: <n> bytes".
inline constexpr std::uint64_t kMaxFileContent = 256ull * 1024 * 1024;
std::expected<std::vector<std::uint8_t>, std::string> get_file_content(const std::string& token,
                                                                       const std::string& folder_path,
                                                                       const model::File& file);

// Fills get_file_content and delete_project_files.
void register_transfer_commands(command::CommandBodies& bodies);

namespace detail {
// Per-request time limit of the object-storage client (600 s); tests shorten it.
void set_request_timeout_for_tests(std::chrono::milliseconds limit);
// Roots the object-storage client trusts instead of the system's (a PEM
// file; empty: the system's), for stand-ins under the test PKI.
void set_trust_file_for_tests(const std::string& pem_file);
// The size bound of get_file_content (kMaxFileContent); tests lower it.
void set_file_content_limit_for_tests(std::uint64_t limit);

// What a download may fill of its file system: it stops before the free
// space would drop below min(512 MiB, 2 % of the file system).
struct DiskSpace {
  std::uint64_t available = 0;  // for unprivileged writers
  std::uint64_t total = 0;
};
std::uint64_t disk_reserve(std::uint64_t total);
// The free space of the file system behind a descriptor (fstatvfs); tests
// put in one that reports a nearly full disk. An empty probe restores it.
using DiskSpaceProbe = std::function<std::expected<DiskSpace, int>(int fd)>;
void set_disk_space_probe_for_tests(DiskSpaceProbe probe);
// Replaces the reserve (none: the rule above).
void set_disk_reserve_for_tests(std::optional<std::uint64_t> reserve);
// The time bound of hash_local_files (kHashTimeLimit); tests lower it.
void set_hash_time_limit_for_tests(std::chrono::milliseconds limit);
// Called by hash_local_files with the files it listed, before it opens
// them, so a test can swap one for something else; empty: none.
void set_after_listing_for_tests(std::function<void(const std::vector<std::filesystem::path>&)> hook);
}  // namespace detail

}  // namespace pellam::transfer
