// Uploads: the progress reader, one presigned PUT, the batch, and the
// file-service road of mode "local".
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "cloud/calls.hpp"
#include "log/log.hpp"
#include "platform/regular_file.hpp"
#include "runtime/cpu_places.hpp"
#include "transfer/block_read.hpp"
#include "transfer/http.hpp"
#include "transfer/transfer.hpp"
#include "util/text.hpp"

namespace pellam::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadCancelled = "upload cancelled";

BodySource memory_source(FileBytes content) {
  auto bytes = std::make_shared<const FileBytes>(std::move(content));
  return [bytes, pos = std::size_t{0}](std::span<std::uint8_t> buf) mutable -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::min(buf.size(), bytes->size() - pos);
    std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
    pos += n;
    return n;
  };
}

}  // namespace

ProgressReader::ProgressReader(AppHandlePtr app, BodySource source, std::uint64_t base, std::uint64_t total,
                               std::optional<runtime::CancellationToken> cancel)
    : app_(std::move(app)), source_(std::move(source)), base_(base), total_(total), cancel_(std::move(cancel)) {}

ProgressReader::ProgressReader(AppHandlePtr app, FileBytes content, std::uint64_t base, std::uint64_t total,
                               std::optional<runtime::CancellationToken> cancel)
    : ProgressReader(std::move(app), memory_source(std::move(content)), base, total, std::move(cancel)) {}

std::expected<std::size_t, std::string> ProgressReader::read(std::span<std::uint8_t> buf) {
  if (cancel_ && cancel_->is_cancelled()) return std::unexpected(std::string(kUploadCancelled));
  auto got = source_(buf);
  if (!got || *got == 0) return got;
  const std::size_t n = *got;
  uploaded_ += n;
  // A batch measured as empty (its files grew since) counts as complete.
  const std::uint64_t pct = total_ == 0 ? 100 : (uploaded_ + base_) * 100 / total_;
  // Hundreds of steps share one percentage: its payload is made once.
  if (pct != payload_pct_) {
    payload_ = nlohmann::json(std::to_string(pct));
    payload_pct_ = pct;
  }
  if (app_) app_->emit("upload_file_progress", payload_);
  return n;
}

namespace {

UploadFailure counted(std::string text) { return UploadFailure{std::move(text), false}; }

// The file-service road's read-ahead: a few blocks, memory a little over 1 MiB.
constexpr std::size_t kStreamBlock = 256u << 10;
constexpr std::size_t kStreamRing = 4;

inline constexpr std::string_view kChangedSinceHashed = "file changed since it was hashed";

// The body of a PUT, read again from the file that was hashed, a few blocks
// ahead on the blocking pool, and hashed again there as each block is read,
// while the blocks before it go out: the bytes hashed are the bytes of the
// rooms that are sent. The last block goes out only once everything read
// has the digest the upload URL was asked for: otherwise the body fails
// before its last byte, and a storage that checks the declared length
// stores nothing. A cancel ends it whatever a read does.
class HashedAgainBody {
 public:
  HashedAgainBody(std::shared_ptr<const platform::RegularFile> file, std::string digest, runtime::Bound bound)
      : size_(file->size()),
        digest_(std::move(digest)),
        cancel_(bound.cancel),
        hash_(std::make_shared<Sha256>()),
        reader_(std::move(file), {kBlock, kReaders, kRing, [h = hash_](std::span<const std::uint8_t> b) { h->update(b); }},
                bound) {}

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf) {
    if (at_ == block_.size()) {
      if (read_ == size_) return 0;
      auto b = reader_.next();
      if (!b) {
        if (cancel_ && cancel_->is_cancelled()) return std::unexpected(std::string(kUploadCancelled));
        return std::unexpected(b.error());
      }
      if (b->empty()) return std::unexpected(std::string(platform::kFileShrank));
      read_ += b->size();
      // Every block up to this one has been hashed, and no more will be.
      if (read_ == size_ && hash_->hex() != digest_) return std::unexpected(std::string(kChangedSinceHashed));
      block_ = *b;
      at_ = 0;
    }
    const std::size_t n = std::min(buf.size(), block_.size() - at_);
    std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }

 private:
  static constexpr std::size_t kBlock = 1u << 20;
  static constexpr std::size_t kRing = 4;
  // Two reads, so that one reads the next block while the other hashes.
  static constexpr std::size_t kReaders = 2;
  std::uint64_t size_;
  std::string digest_;
  const runtime::CancellationToken* cancel_;
  // Shared with the reads, which may outlive the body.
  std::shared_ptr<Sha256> hash_;
  detail::BlockReader reader_;
  std::uint64_t read_ = 0;
  std::span<const std::uint8_t> block_;
  std::size_t at_ = 0;
};

std::expected<void, UploadFailure> upload_one(const AppHandlePtr& app, HttpClient& client, const std::string& token,
                                              const fs::path& path, const std::string& file_name,
                                              const model::Project& project, std::uint64_t base, std::uint64_t total,
                                              std::optional<runtime::CancellationToken> cancel) {
  // A cancel ends the open and both passes as it ends the PUT, whatever a
  // read of the file does, and nothing is asked for after it; a read that
  // never answers ends them at the read idle limit.
  const auto bound = runtime::Bound::reading(cancel ? &*cancel : nullptr);
  const auto cancelled = [&] { return cancel && cancel->is_cancelled(); };
  const auto cancel_failure = [] { return std::unexpected(counted(std::string(kUploadCancelled))); };
  // Opened without waiting (a FIFO in the file's place would hold a thread
  // for ever); both passes read it only up to its size at the open.
  auto opened = detail::open_regular_file(path, bound);
  if (!opened) {
    if (cancelled()) return cancel_failure();
    return std::unexpected(counted("Failed to open file: " + std::string(runtime::given_up_text(opened.error()))));
  }
  if (!*opened) return std::unexpected(counted("Failed to open file: " + opened->error().text()));
  const auto file = std::move(**opened);
  const std::uint64_t length = file->size();
  // Refused before a byte is read: the storage would refuse it after all of them.
  if (length > kMaxUploadSize) return std::unexpected(counted(too_large_to_upload(length)));

  auto digest = detail::sha256_of(file, {}, bound);
  if (cancelled()) return cancel_failure();
  if (!digest) return std::unexpected(counted("Failed to read file: " + digest.error()));
  const std::string key = object_key(project, file_name);
  auto url = cloud::get_upload_url(token, key, *digest, cancel ? &*cancel : nullptr);
  if (!url && cancelled()) return cancel_failure();
  if (!url) return std::unexpected(UploadFailure{"Can't get upload url: " + url.error().debug(), url.error().is_outage()});

  const std::vector<std::pair<std::string, std::string>> headers = {
      {"content-length", std::to_string(length)},
      {"x-amz-meta-sha256", *digest},
  };
  HashedAgainBody body(file, *digest, bound);
  ProgressReader reader(
      app, [&body](std::span<std::uint8_t> buf) { return body.read(buf); }, base, total, cancel);
  auto status = client.put(*url, headers, length, [&](std::span<std::uint8_t> buf) { return reader.read(buf); },
                           {cancel ? &*cancel : nullptr, std::string(kUploadCancelled)});
  // A PUT without an answer (reset, timed out, unreachable) is the
  // storage's outage; one that never left (its URL refused here) or that its
  // own body stopped is this file's failure.
  if (!status) return std::unexpected(UploadFailure{"Failed to upload: " + status.error().text, !status.error().local});
  if (*status >= 200 && *status <= 299) {
    log::info(kLogTarget, "✅ File uploaded successfully: {}", debug_path(path));
    return {};
  }
  return std::unexpected(counted("Upload failed with status: " + status_text(*status)));
}

// No exception leaves one file's upload: it fails that file alone.
std::expected<void, UploadFailure> upload_one_guarded(const AppHandlePtr& app, HttpClient& client,
                                                      const std::string& token, const fs::path& path,
                                                      const std::string& file_name, const model::Project& project,
                                                      std::uint64_t base, std::uint64_t total,
                                                      std::optional<runtime::CancellationToken> cancel) {
  try {
    return upload_one(app, client, token, path, file_name, project, base, total, std::move(cancel));
  } catch (const std::exception& e) {
    return std::unexpected(counted(std::string("Unexpected error: ") + e.what()));
  }
}

// Of the names the cloud already lists, those whose stored object under the
// project's key prefix has the local file's SHA-256.
std::vector<std::string> held_with_same_content(const std::string& token, const model::Project& project,
                                                const std::vector<fs::path>& paths,
                                                const std::vector<std::string>& existing,
                                                const runtime::CancellationToken* cancel, bool& outage) {
  std::vector<std::string> held;
  auto objects = cloud::get_download_urls(token, object_key_prefix(project), std::nullopt, cancel);
  if (!objects) {
    log::warn(kLogTarget, "Failed to list the project's stored files: {}", objects.error().display());
    // A call ended by the upload's own cancel says nothing of the cloud.
    outage = outage || (objects.error().is_outage() && !(cancel && cancel->is_cancelled()));
    return held;
  }
  for (const auto& name : existing) {
    auto path = std::find_if(paths.begin(), paths.end(), [&](const fs::path& p) { return p.filename().native() == name; });
    if (path == paths.end()) continue;
    // What is above the upload's bound was never stored by one upload.
    auto digest = sha256_file_hex(*path, {}, kMaxUploadSize, runtime::Bound::reading(cancel));
    if (!digest) continue;
    for (const auto& o : *objects)
      if (o.hash == *digest && filename_from_url(o.url) == name) {
        log::info(kLogTarget, "File {} is already in the cloud with the same content", debug_text(name));
        held.push_back(name);
        break;
      }
  }
  return held;
}

std::expected<void, UploadFailure> upload_presigned_batch(const AppHandlePtr& app, const std::string& token,
                                                          const model::Project& project, const std::string& project_id,
                                                          const std::vector<fs::path>& paths,
                                                          const std::optional<runtime::CancellationToken>& cancel,
                                                          std::int32_t new_state, UploadOptions options) {
  log::info(kLogTarget, "Starting upload of {} files for project {} for files: {}", paths.size(), project_id,
            debug_path_list(paths));
  const std::vector<std::string> names = file_names_of(paths);
  log::debug(kLogTarget, "File names to upload: {}", debug_list(names));
  // A cloud message cannot carry such a name: report it, never drop it.
  std::vector<std::string> errors;
  for (const auto& p : paths)
    if (p.has_filename() && !util::is_valid_utf8(p.filename().native()))
      errors.push_back("File name is not valid UTF-8: " + debug_path(p));
  if (names.empty() && errors.empty()) return std::unexpected(counted("No files to upload"));

  bool outage = false;
  std::vector<std::string> existing;
  if (!names.empty()) {
    // A cancel here leaves every name to its upload, which ends at once with the cancel's text.
    if (auto r = cloud::find_existing_files(token, project_id, names, cancel ? &*cancel : nullptr)) {
      existing = std::move(*r);
    } else {
      log::warn(kLogTarget, "Failed to check file existence, proceeding anyway: {}", r.error().display());
    }
  }
  std::vector<std::string> duplicates = existing;
  if (options.held_files_count_as_done && !existing.empty()) {
    const auto held = held_with_same_content(token, project, paths, existing, cancel ? &*cancel : nullptr, outage);
    std::erase_if(duplicates, [&](const std::string& n) { return std::find(held.begin(), held.end(), n) != held.end(); });
  }
  if (!duplicates.empty()) log::warn(kLogTarget, "⚠️ Skipping duplicate files: {}", debug_list(duplicates));

  const std::vector<fs::path> to_upload = exclude_duplicates(paths, existing);
  if (to_upload.empty() && errors.empty()) {
    if (duplicates.empty()) return {};  // everything is in the cloud already
    log::warn(kLogTarget, "All files are duplicates, nothing to upload");
    return std::unexpected(
        UploadFailure{"The following files already exist and were not uploaded: " + debug_list(duplicates), outage});
  }

  std::vector<std::string> uploaded;
  if (!to_upload.empty()) {
    auto client = HttpClient::build();
    if (!client) return std::unexpected(counted(client.error()));
    // Each look-up, like each read, within the read idle limit and the cancel.
    const auto looked_up = runtime::Bound::reading(cancel ? &*cancel : nullptr);
    const std::uint64_t total = total_file_size(to_upload, looked_up);
    std::uint64_t done = 0;
    const auto failed = [&](const std::string& name, const std::string& text) {
      // The reply names the file as the log does.
      std::string error = fmt::format("Failed to upload {}: {}", name, text);
      log::error(kLogTarget, "{}", error);
      errors.push_back(std::move(error));
    };
    for (const auto& path : to_upload) {
      const std::string name = path.filename().native();
      auto there = runtime::stat_within(path, looked_up);
      if (!there) {
        failed(name, cancel && cancel->is_cancelled() ? std::string(kUploadCancelled)
                                                      : std::string(runtime::given_up_text(there.error())));
        continue;
      }
      if (!there->exists) {
        errors.push_back("File does not exist " + debug_path(path));
        continue;
      }
      auto r = upload_one_guarded(app, *client, token, path, name, project, done, total, cancel);
      if (r) {
        uploaded.push_back(name);
        const auto sized = runtime::stat_within(path, looked_up);
        done += sized && sized->exists ? sized->size : 0;
      } else {
        failed(name, r.error().text);
        outage = outage || r.error().cloud_outage;
      }
    }
  }

  if (!uploaded.empty()) {
    const std::size_t n = uploaded.size();
    auto r = cloud::register_project_files(token, project_id, new_state, std::move(uploaded),
                                           cancel ? &*cancel : nullptr);
    if (!r && cancel && cancel->is_cancelled()) {
      log::error(kLogTarget, "Failed to register files in database: {}", kUploadCancelled);
      return std::unexpected(counted("Failed to register uploaded files: " + std::string(kUploadCancelled)));
    }
    if (!r) {
      log::error(kLogTarget, "Failed to register files in database: {}", r.error().display());
      return std::unexpected(
          UploadFailure{"Failed to register uploaded files: " + r.error().display(), r.error().is_outage()});
    }
    log::info(kLogTarget, "✅ Registered {} files in database", n);
  }

  if (errors.empty()) return {};
  log::warn(kLogTarget, "Upload completed with errors: {}", debug_list(errors));
  return std::unexpected(UploadFailure{
      "Upload completed with errors. Duplicates: " + debug_list(duplicates) + ". Errors: " + debug_list(errors), outage});
}

// The file-service road: each look-up, the open and every read within the
// read idle limit (this road has no cancel); the call sends the file as it
// is read, a few blocks ahead.
std::expected<void, UploadFailure> upload_through_file_service(const std::string& token, const std::string& project_id,
                                                               const std::vector<fs::path>& paths) {
  const auto bound = runtime::Bound::reading();
  const auto not_read = [](std::string_view why) {
    return std::unexpected(counted("Couldn't upload file: " + std::string(why)));
  };
  for (const auto& path : paths) {
    auto there = runtime::stat_within(path, bound);
    if (!there) return not_read(runtime::given_up_text(there.error()));
    if (!there->exists) return std::unexpected(counted("File does not exist " + debug_path(path)));
    auto opened = detail::open_regular_file(path, bound);
    if (!opened) return not_read(runtime::given_up_text(opened.error()));
    if (!*opened) return not_read(opened->error().os_text());
    const auto file = std::move(**opened);
    if (file->size() > kMaxUploadSize) return not_read(too_large_to_upload(file->size()));
    auto reader = std::make_shared<detail::BlockReader>(file, detail::BlockReader::Options{kStreamBlock, 1, kStreamRing}, bound);
    std::span<const std::uint8_t> block;
    cloud::ChunkReader read = [reader, block](std::span<std::uint8_t> buf) mutable -> std::expected<std::size_t, std::string> {
      if (block.empty()) {
        auto b = reader->next();
        if (!b) return std::unexpected(b.error());
        block = *b;
        if (block.empty()) return 0;
      }
      const std::size_t n = std::min(buf.size(), block.size());
      std::copy_n(block.begin(), n, buf.begin());
      block = block.subspan(n);
      return n;
    };
    if (auto r = cloud::upload_file_with(token, project_id, path.native(), std::move(read)); !r)
      return std::unexpected(UploadFailure{"Couldn't upload file: " + r.error().display(), r.error().is_outage()});
    log::info(kLogTarget, "File {} uploaded successfully.", debug_path(path));
  }
  return {};
}

std::expected<void, std::string> text_of(std::expected<void, UploadFailure> r) {
  if (!r) return std::unexpected(std::move(r.error().text));
  return {};
}

}  // namespace

std::expected<void, std::string> upload_file_presigned(const AppHandlePtr& app, HttpClient& client,
                                                       const std::string& token, const fs::path& path,
                                                       const std::string& file_name, const model::Project& project,
                                                       std::uint64_t base, std::uint64_t total,
                                                       std::optional<runtime::CancellationToken> cancel) {
  return text_of(upload_one_guarded(app, client, token, path, file_name, project, base, total, std::move(cancel)));
}

std::expected<void, UploadFailure> upload_files_with(const AppHandlePtr& app, const std::string& token,
                                                     const model::Project& project, const std::vector<fs::path>& paths,
                                                     std::optional<runtime::CancellationToken> cancel,
                                                     std::int32_t new_state, UploadOptions options) {
  const std::string project_id = project.id;
  // Nothing the batch's libraries throw goes past it; each file's upload
  // catches its own, so the files stored before are registered.
  try {
    if (uses_file_service(read_app_mode())) {
      log::debug(kLogTarget, "Call upload_files local function");
      return upload_through_file_service(token, project_id, paths);
    }
    log::debug(kLogTarget, "Call upload_files s3 function");
    return upload_presigned_batch(app, token, project, project_id, paths, cancel, new_state, options);
  } catch (const std::exception& e) {
    return std::unexpected(counted(std::string("Unexpected error: ") + e.what()));
  }
}

std::expected<void, std::string> upload_files(const AppHandlePtr& app, const std::string& token,
                                              const model::Project& project, const std::vector<fs::path>& paths,
                                              std::optional<runtime::CancellationToken> cancel, std::int32_t new_state) {
  return text_of(upload_files_with(app, token, project, paths, std::move(cancel), new_state, {}));
}

std::expected<void, std::string> upload_to_file_service(const std::string& token, const std::string& project_id,
                                                        const std::vector<fs::path>& paths) {
  return text_of(upload_through_file_service(token, project_id, paths));
}

}  // namespace pellam::transfer
