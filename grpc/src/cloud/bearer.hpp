// The bearer token as gRPC metadata. gRPC C++ aborts the process on header
// bytes outside 0x20-0x7E, so the value is checked before any call.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "cloud/status.hpp"

namespace grpc {
class ClientContext;
}

namespace pellam::cloud {

// "Bearer " + token, shared read-only by the calls of one operation.
class BearerValue {
 public:
  const std::string& str() const { return *value_; }

 private:
  friend std::expected<BearerValue, InvalidMetadataValue> bearer_metadata(std::string token);
  explicit BearerValue(std::shared_ptr<const std::string> v) : value_(std::move(v)) {}
  std::shared_ptr<const std::string> value_;
};

// True when every byte can travel in a gRPC metadata value here (32-126).
bool valid_metadata_value(std::string_view v);

// Fails with "failed to parse metadata value" on a byte gRPC would reject.
std::expected<BearerValue, InvalidMetadataValue> bearer_metadata(std::string token);

// Puts `authorization` into a call's metadata, replacing any earlier value.
class AuthInterceptor {
 public:
  explicit AuthInterceptor(BearerValue v) : value_(std::move(v)) {}
  void apply(Metadata& request_metadata) const;

 private:
  BearerValue value_;
};

}  // namespace pellam::cloud
