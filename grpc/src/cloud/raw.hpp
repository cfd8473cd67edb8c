// Pieces of the raw call path that other gRPC clients of the program share:
// frames as bytes, the status of a finished call, and the wait for a ready
// connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "cloud/status.hpp"

namespace pellam::cloud::raw {

std::string bytes_of(const grpc::ByteBuffer& bb);
grpc::ByteBuffer buffer_of(const std::string& bytes);
// The call's status with its response headers and trailers.
Status status_of(const grpc::Status& s, const grpc::ClientContext& ctx);

// Connects the channel and waits until it is ready. The error is
// "connection attempt abandoned" when the deadline passes first, or empty
// when the connection failed (the caller knows how to ask why).
std::expected<void, std::string> wait_until_ready(grpc::Channel& channel,
                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace pellam::cloud::raw
