// The gRPC status of a failed call and the client's error object.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/channel.hpp"
#include "model/json_reader.hpp"

namespace pellam::cloud {

enum class Code : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};
std::string_view code_name(Code c);

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Status {
  Code code = Code::Unknown;
  std::string message;
  std::string details;  // binary grpc-status-details-bin, usually empty
  Metadata metadata;    // response headers and trailers

  // status: Unknown, message: "…", details: [], metadata: {…}
  std::string display() const;
  // Status { code: Unknown, message: "…", details: [], metadata: {…} }
  std::string debug() const;
};

// The text in double quotes with backslash, quote and control characters
// escaped; with quote_single also the single quote (the form used for paths).
// Bytes from 0x80 up are copied as they are.
inline std::string debug_quote(std::string_view s, bool quote_single = false) {
  return model::quote_text(s, {.unicode = false, .short_nul = true, .escape_single_quote = quote_single});
}

// The token could not be a metadata value (a byte gRPC would refuse).
struct InvalidMetadataValue {
  std::string display() const { return "failed to parse metadata value"; }
  std::string debug() const { return "InvalidMetadataValue"; }
};

// The caller's time limit ran out (only the bounded health check sets one).
struct Elapsed {
  std::string display() const { return "deadline has elapsed"; }
  std::string debug() const { return "Elapsed"; }
};

// An I/O failure of the client's own file work (upload source, download target).
struct IoError {
  std::string text;
  std::string display() const { return text; }
  std::string debug() const { return "Io(" + debug_quote(text) + ")"; }
};

// The error of a cloud client function; its display text is the cause.
struct CloudError {
  std::variant<ChannelError, InvalidMetadataValue, Status, Elapsed, IoError> cause;

  std::string display() const;
  std::string debug() const;
  const Status* status() const { return std::get_if<Status>(&cause); }
  // A failure of the cloud itself rather than of the request: no transport,
  // a lapsed time limit, or UNAVAILABLE, DEADLINE_EXCEEDED, UNAUTHENTICATED,
  // RESOURCE_EXHAUSTED or CANCELLED. Retrying later may succeed.
  bool is_outage() const;
};

}  // namespace pellam::cloud
