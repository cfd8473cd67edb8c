// The cloud API calls. Every function opens its own channel, makes the
// bearer value, makes one call and drops both before it returns; none sets a
// deadline or retries. They block the calling task until the call is done.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/bearer.hpp"
#include "cloud/channel.hpp"
#include "cloud/messages.hpp"
#include "cloud/status.hpp"
#include "log/targets.hpp"

namespace pellam::runtime {
class CancellationToken;
}

namespace pellam::platform {
class RegularFile;
}

namespace pellam::cloud {

// The log target of this library.
inline constexpr std::string_view kLogTarget = log::targets::kCloudClient;

// One received gRPC message is at most this long.
inline constexpr std::size_t kMaxReceiveMessage = 4194304;
inline constexpr std::size_t kUploadChunkSize = 4096;

// Method paths.
namespace path {
inline constexpr const char* kPing = "/cloud.HealthService/Ping";
inline constexpr const char* kCreate = "/cloud.ProjectService/Create";
inline constexpr const char* kFilesExistInProject = "/cloud.FileService/FilesExistInProject";
inline constexpr const char* kAddProjectFiles = "/cloud.FileService/AddProjectFiles";
inline constexpr const char* kDeleteProjectFiles = "/cloud.FileService/DeleteProjectFiles";
inline constexpr const char* kUpload = "/cloud.FileService/Upload";
inline constexpr const char* kDownload = "/cloud.FileService/Download";
inline constexpr const char* kGenerateUploadUrl = "/cloud.storage.CloudStorageService/GenerateUploadUrl";
inline constexpr const char* kGenerateDownloadUrl = "/cloud.storage.CloudStorageService/GenerateDownloadUrl";
inline constexpr const char* kDeleteUrl = "/cloud.storage.CloudStorageService/DeleteUrl";
}  // namespace path

// Routes gRPC's own log lines into our log and turns off gRPC tracers (some
// print request metadata, which holds the bearer token). Idempotent; every
// channel and the test server call it.
void install_grpc_logging();

// ---------------------------------------------------------------------------
// Where an upload's bytes come from: fills up to buf.size() bytes in order;
// 0 at the end; or the text of a failed read.
using ChunkReader = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;

// The request stream of Upload over an open file: chunks of at most 4096
// bytes, read as the call sends, up to the size the file had at its open;
// an empty file gives no chunk.
class FileChunkStream {
 public:
  explicit FileChunkStream(platform::RegularFile file);
  // The same over a reader of the file's bytes.
  explicit FileChunkStream(ChunkReader read);
  ~FileChunkStream();
  FileChunkStream(FileChunkStream&&) noexcept;
  FileChunkStream& operator=(FileChunkStream&&) = delete;
  FileChunkStream(const FileChunkStream&) = delete;

  // The next chunk, or none at the end (or after a read error).
  std::optional<UploadChunk> next();
  // Set when a read failed; the stream then gives no more chunks.
  const std::optional<std::string>& error() const { return error_; }

 private:
  ChunkReader read_;  // empty once finished
  std::optional<std::string> error_;
};
FileChunkStream file_chunk_stream(platform::RegularFile file);

// ---------------------------------------------------------------------------
// The generated-call layer: one function per method, on a given channel.
// They take the request metadata (the interceptor's output) and give the
// reply with the response metadata, or a status.
template <class T>
struct Response {
  T message;
  Metadata metadata;
};

// The Download stream: each next() gives a Blob, the end (none), or a status.
class BlobStream {
 public:
  BlobStream(BlobStream&&) noexcept;
  ~BlobStream();
  std::expected<std::optional<Blob>, Status> next();
  // Ends the call from any thread; a next() waiting for a message returns.
  void cancel();
  struct Impl;

 private:
  friend std::expected<BlobStream, Status> file_service_download(const Channel&, const Metadata&,
                                                                 const DownloadRequest&);
  explicit BlobStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

std::expected<Response<PingResponse>, Status> health_service_ping(const Channel&, const Metadata&,
                                                                  const PingRequest&, Deadline = {});
std::expected<Response<Uuid>, Status> project_service_create(const Channel&, const Metadata&, const NewProject&);
// A call given a token ends, status Cancelled, once the token is cancelled.
std::expected<Response<FileExistenceResponse>, Status> file_service_files_exist_in_project(
    const Channel&, const Metadata&, const FilesExistRequest&, const runtime::CancellationToken* cancel = nullptr);
std::expected<Response<Empty>, Status> file_service_add_project_files(const Channel&, const Metadata&,
                                                                      const ProjectFilesRequest&,
                                                                      const runtime::CancellationToken* cancel = nullptr);
std::expected<Response<Empty>, Status> file_service_delete_project_files(const Channel&, const Metadata&,
                                                                         const ProjectFilesRequest&);
// The chunk source gives the next chunk or none at the end; abort (when set
// and true after the source ends) cancels the call instead of finishing it.
std::expected<Response<Uuid>, Status> file_service_upload(const Channel&, const Metadata&,
                                                          const std::function<std::optional<UploadChunk>()>& chunks,
                                                          const std::function<bool()>& abort = {});
std::expected<BlobStream, Status> file_service_download(const Channel&, const Metadata&, const DownloadRequest&);
std::expected<Response<PresignedUrl>, Status> storage_service_generate_upload_url(
    const Channel&, const Metadata&, const UploadUrlRequest&, const runtime::CancellationToken* cancel = nullptr);
std::expected<Response<DownloadResponse>, Status> storage_service_generate_download_url(
    const Channel&, const Metadata&, const DownloadUrlRequest&, const runtime::CancellationToken* cancel = nullptr);
std::expected<Response<Empty>, Status> storage_service_delete_url(const Channel&, const Metadata&,
                                                                  const DeleteUrlRequest&);

// ---------------------------------------------------------------------------
// The client functions. Those given a cancellation token end once it is
// cancelled, while they connect or wait for the answer (status Cancelled).

// GenerateUploadUrl: the presigned PUT URL for key.
std::expected<std::string, CloudError> get_upload_url(std::string token, std::string key, std::string sha256_hex,
                                                      const runtime::CancellationToken* cancel = nullptr);
// GenerateDownloadUrl: the objects under prefix, in the service's order.
// The call has no deadline of its own.
std::expected<std::vector<DownloadObject>, CloudError> get_download_urls(
    std::string token, std::string prefix, std::optional<std::string_view> host = std::nullopt,
    const runtime::CancellationToken* cancel = nullptr);
// DeleteUrl for one object key.
std::expected<void, CloudError> delete_storage_object(std::string token, std::string key);
// FilesExistInProject: which of the names the project already has.
std::expected<std::vector<std::string>, CloudError> find_existing_files(
    std::string token, std::string project_id, std::vector<std::string> filenames,
    const runtime::CancellationToken* cancel = nullptr);
// AddProjectFiles with the project's new state.
std::expected<void, CloudError> register_project_files(std::string token, std::string project_id,
                                                       std::int32_t state, std::vector<std::string> filenames,
                                                       const runtime::CancellationToken* cancel = nullptr);
// DeleteProjectFiles.
std::expected<void, CloudError> unregister_project_files(std::string token, std::string project_id,
                                                         std::int32_t state, std::vector<std::string> filenames);
// Upload of one file through the file service, with `filename` (base64 of
// the path's final component) and `project_id` metadata. `refuse`, when
// given, sees the file's size at its open, before anything is read or
// connected; a text it gives ends the upload as an IoError.
using SizeCheck = std::function<std::optional<std::string>(std::uint64_t)>;
std::expected<void, CloudError> upload_file_from_path(std::string token, std::string project_id,
                                                      std::string file_path, const SizeCheck& refuse = {});
// The same upload, the file already opened by the caller: `read` gives its
// bytes (a failed read ends the upload as an IoError with its text), and
// `file_path` names it.
std::expected<void, CloudError> upload_file_with(std::string token, std::string project_id, std::string file_path,
                                                 ChunkReader read);
// Download of one file into target_path (created or truncated once the
// service has answered). A cancelled token ends the call, also while it
// connects or waits for the service's answer or the next message.
std::expected<void, CloudError> download_file_to_path(std::string token, std::string file_id,
                                                      std::string target_path,
                                                      const runtime::CancellationToken* cancel = nullptr);
// Where download_file_with puts a file's bytes: `open` once the service has
// taken the call (nothing local is touched before that), then `write` for
// each piece in order. An error text of either ends the call as an IoError.
struct BlobSink {
  std::function<std::expected<void, std::string>()> open;
  std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)> write;
};
std::expected<void, CloudError> download_file_with(std::string token, std::string file_id, const BlobSink& sink,
                                                   const runtime::CancellationToken* cancel = nullptr);
// Create: the cloud's id of the new project.
std::expected<std::string, CloudError> create_cloud_project(std::string token, NewProject project);
// Ping without a token: the reply's status.
std::expected<bool, CloudError> health_check(std::optional<std::string_view> host = std::nullopt);
// health_check bounded by limit (connection and call); expiry gives Elapsed
// and abandons the attempt. The sync worker uses 3 seconds.
std::expected<bool, CloudError> health_check_within(std::chrono::milliseconds limit,
                                                    std::optional<std::string_view> host = std::nullopt);

// A URL without its query (and fragment), for logs and error texts: the
// query of a presigned URL carries its signature.
std::string url_without_query(std::string_view url);
// Standard base64 (RFC 4648, padded).
std::string base64_encode(std::string_view bytes);

}  // namespace pellam::cloud
