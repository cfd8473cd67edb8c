// The cloud API's messages in their proto3 wire form: records, encoders for
// what we send, decoders for what we receive.
//
// The wire form itself (varints, keys, field reading) is the shared piece in
// wire/wire.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"
#include "wire/wire.hpp"

namespace pellam::cloud {

using model::NewProject;
using model::Teeth;

// ---- requests
struct PingRequest {
  std::string message;
};
struct UploadUrlRequest {
  std::string key;
  std::string sha256;
};
struct DownloadUrlRequest {
  std::string prefix;
};
struct DeleteUrlRequest {
  std::string key;
};
struct FilesExistRequest {
  std::string project_id;
  std::vector<std::string> filenames;
};
struct ProjectFilesRequest {
  std::string project_id;
  std::int32_t state = 0;
  std::vector<std::string> filenames;
};
struct DownloadRequest {
  std::string file_id;
};
struct UploadChunk {
  std::string bytes;
};

// ---- replies
struct PingResponse {
  std::string message;
  std::int64_t timestamp = 0;
  bool status = false;
  friend bool operator==(const PingResponse&, const PingResponse&) = default;
};
struct PresignedUrl {
  std::string url;
  friend bool operator==(const PresignedUrl&, const PresignedUrl&) = default;
};
struct DownloadObject {
  std::string url;
  std::optional<std::string> hash;
  friend bool operator==(const DownloadObject&, const DownloadObject&) = default;
};
struct DownloadResponse {
  std::vector<DownloadObject> resp;
  friend bool operator==(const DownloadResponse&, const DownloadResponse&) = default;
};
struct FileExistenceResponse {
  std::vector<std::string> existing_filenames;
  friend bool operator==(const FileExistenceResponse&, const FileExistenceResponse&) = default;
};
struct Uuid {
  std::string value;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

// ---- encoding
// encoded_len computes the size without writing; encode_to fails only when
// the buffer is smaller than that size.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;
  std::string display() const;
};

#define PELLAM_CLOUD_ENCODABLE(T)                                                      \
  std::size_t encoded_len(const T& m);                                                 \
  std::expected<std::size_t, EncodeError> encode_to(const T& m, std::span<char> buf);  \
  std::string encode(const T& m);

PELLAM_CLOUD_ENCODABLE(PingRequest)
PELLAM_CLOUD_ENCODABLE(UploadUrlRequest)
PELLAM_CLOUD_ENCODABLE(DownloadUrlRequest)
PELLAM_CLOUD_ENCODABLE(DeleteUrlRequest)
PELLAM_CLOUD_ENCODABLE(FilesExistRequest)
PELLAM_CLOUD_ENCODABLE(ProjectFilesRequest)
PELLAM_CLOUD_ENCODABLE(DownloadRequest)
PELLAM_CLOUD_ENCODABLE(UploadChunk)
PELLAM_CLOUD_ENCODABLE(NewProject)
#undef PELLAM_CLOUD_ENCODABLE

// ---- decoding
// Names the path to the failing field and the reason (see wire.hpp).
using DecodeError = wire::DecodeError;

template <class T>
std::expected<T, DecodeError> decode(std::string_view bytes);

template <> std::expected<PingResponse, DecodeError> decode<PingResponse>(std::string_view);
template <> std::expected<PresignedUrl, DecodeError> decode<PresignedUrl>(std::string_view);
template <> std::expected<DownloadObject, DecodeError> decode<DownloadObject>(std::string_view);
template <> std::expected<DownloadResponse, DecodeError> decode<DownloadResponse>(std::string_view);
template <> std::expected<FileExistenceResponse, DecodeError> decode<FileExistenceResponse>(std::string_view);
template <> std::expected<Uuid, DecodeError> decode<Uuid>(std::string_view);
template <> std::expected<Blob, DecodeError> decode<Blob>(std::string_view);
template <> std::expected<Empty, DecodeError> decode<Empty>(std::string_view);
// Never received by the program; decoded by tests and the benchmark.
template <> std::expected<NewProject, DecodeError> decode<NewProject>(std::string_view);

}  // namespace pellam::cloud
