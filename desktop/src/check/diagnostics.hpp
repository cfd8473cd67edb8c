// The connection diagnostic: DNS, ping, TCP port, traceroute and a verified
// TLS handshake against one host and port, reported as plain text.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace pellam::check {

struct DiagnosticInput {
  std::string url;
  std::uint16_t port = 80;
  bool no_cert = false;
  bool no_trace = false;
  bool full = false;
};

// Never fails: every failure becomes a report line.
void run_diagnostics(const DiagnosticInput& in, std::ostream& out);

// "12.35ms", "1.20s", "523.00µs", "100.00ns".
std::string format_elapsed(std::chrono::nanoseconds d);

// A host we hand to other programs: no leading "-", no white space or
// control characters.
bool acceptable_host(std::string_view host);

}  // namespace pellam::check
