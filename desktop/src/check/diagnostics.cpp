/*
 * Runs five network checks in a row against one host and writes each result as text to a stream.
 * run_diagnostics picks the quick or the full Settings, calls the step functions in a fixed order
 * and keeps the Status each returns for the closing summary. No step looks at another's outcome,
 * so ping and the rest still run after a failed lookup. The DNS, port and certificate steps each
 * resolve the host for themselves, while ping, traceroute and the certificate fallback run
 * external programs and judge them by their output or exit code.
 */
#include "check/diagnostics.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "check/cli.hpp"
#include "platform/process.hpp"
#include "util/text.hpp"

namespace pellam::check {
namespace {

using namespace std::chrono_literals;

const std::string kRule(51, '=');
// Bounds the TCP connect and also each socket read or write of the TLS handshake. It must stay in
// whole seconds, because its count goes straight into tv_sec.
constexpr auto kConnectTimeout = 5s;

// Skipped comes only from the no_trace and no_cert switches. A step that merely prints a warning,
// such as a blocked ping, still returns Failed.
enum class Status { Ok, Failed, Skipped };

// Filled by position in run_diagnostics, so the member order matters. The counts kept as text are
// passed on as program arguments and also go through atoi for the time limits, so they must be
// plain decimal digits.
struct Settings {
  const char* mode;
  const char* ping_count;
  const char* hops;
  int trace_timeout_ms;
  std::size_t trace_lines;
};

using Address = sockaddr_storage;

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Splits at line feeds and drops one carriage return before each. A final line break adds no empty
// line: "a\r\n\nb\n" gives "a", "" and "b", and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Gives the numeric address without its port. The buffer has the IPv6 length, which also holds any
// IPv4 text.
std::string address_text(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  return buf;
}

// Treats whatever is not IPv4 as IPv6, which holds because resolve lets only these two families
// through.
socklen_t address_len(const Address& a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// One to five decimal digits, at most 65535.
std::optional<uint16_t> port_number(std::string_view text) {
  // The limit of five digits keeps stoi from overflowing: "99999" still converts and is then
  // refused by the range test, while "00080" gives 80.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const int port = std::stoi(std::string(text));
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::optional<Address> literal_socket_address(std::string_view text) {
  // Zeroed so that the members not set below, such as the IPv6 scope and flow fields, hold no
  // stray values.
  Address a{};
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  const auto port = port_number(text.substr(colon + 1));
  if (!port) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    return a;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(a);
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
  v4.sin_family = AF_INET;
  v4.sin_port = htons(*port);
  return a;
}

// "host:port" to addresses, every one carrying the port.
std::expected<std::vector<Address>, std::string> resolve(std::string_view text) {
  if (auto lit = literal_socket_address(text)) return std::vector<Address>{*lit};
  // Splitting at the last colon lets an IPv6 address come without brackets: "::1:80" becomes host
  // "::1" and port 80.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("invalid socket address"));
  std::string host(text.substr(0, colon));
  const auto parsed_port = port_number(text.substr(colon + 1));
  if (!parsed_port) return std::unexpected(std::string("invalid port value"));
  const uint16_t port = *parsed_port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means that the real reason is in errno, so it is read before any other call can
    // change it.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return std::unexpected("failed to lookup address information: " + why);
  }
  std::vector<Address> out;
  for (auto* p = res; p; p = p->ai_next) {
    // Other families are dropped, so the result can be empty without being an error; callers test
    // for that before they use front().
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    Address a{};
    std::memcpy(&a, p->ai_addr, p->ai_addrlen);
    // The lookup was made without a service name, so the port has to be written into each copied
    // address here.
    if (a.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(a).sin_port = htons(port);
    else reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(port);
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

// A connected, blocking socket, or the error text.
std::expected<int, std::string> connect_with_timeout(const Address& a, std::chrono::milliseconds limit) {
  // Non-blocking from the start, so that connect returns at once and poll can apply the limit
  // instead of the system's own, often much longer, time-out.
  int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), address_len(a));
  if (rc != 0 && errno != EINPROGRESS) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    close(fd);
    return std::unexpected(platform::os_error_text(e));
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    // A signal that interrupts poll says nothing about the connection, so the wait is started
    // again.
    do r = poll(&p, 1, static_cast<int>(limit.count()));
    while (r < 0 && errno == EINTR);
    if (r == 0) {
      close(fd);
      return std::unexpected(std::string("connection timed out"));
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the attempt has ended, for good or ill; SO_ERROR tells which. A
    // refused connection also arrives here as writable.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (r < 0 || err != 0) {
      close(fd);
      return std::unexpected(platform::os_error_text(r < 0 ? errno : err));
    }
  }
  int flags = fcntl(fd, F_GETFL);
  // Back to blocking mode, because the TLS handshake calls SSL_connect once and would take a "try
  // again" result for a failure. The caller now owns the descriptor and must close it.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// An in6_addr is large enough for either family's result, which is thrown away. Brackets are not
// accepted: "::1" is a literal, "[::1]" is not.
bool is_ip_literal(const std::string& host) {
  in6_addr buf;
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// A full TLS handshake on a connected socket: the chain must verify against
// the system's trust store and the certificate must be for `host`.
std::expected<void, std::string> verified_tls_handshake(int fd, const std::string& host) {
  // The limits apply to each single read or write, so a slow peer that keeps answering can make
  // the whole handshake last longer than five seconds.
  timeval tv{static_cast<time_t>(kConnectTimeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return std::unexpected(std::string("TLS set-up failed"));
  SSL_CTX_set_default_verify_paths(ctx);
  // Without SSL_VERIFY_PEER a client completes the handshake even when the chain does not verify,
  // and SSL_connect would report success.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  std::string error;
  if (!ssl) {
    error = "TLS set-up failed";
  } else {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is matched against the certificate's IP entries, a name against its DNS names.
    // The server name extension is sent for names only, since its standard does not allow literal
    // addresses.
    if (is_ip_literal(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    // SSL_set_fd leaves ownership alone: SSL_free will not close the descriptor, so step_cert
    // does.
    SSL_set_fd(ssl, fd);
    // Empties the thread's error queue, so that ERR_get_error below cannot report a leftover from
    // an earlier call.
    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
      // The verification result is asked first because it names the actual cause, such as an
      // expired certificate, where the error queue has only a general handshake failure.
      long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK) {
        error = std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr);
      } else if (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        error = std::string("TLS handshake failed: ") + buf;
      } else {
        error = "TLS handshake failed";
      }
    } else {
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  if (!error.empty()) return std::unexpected(error);
  return {};
}

// The texts share one width of six characters, which keeps the summary's columns aligned.
const char* status_text(Status s) {
  switch (s) {
    case Status::Ok: return "[OK]  ";
    case Status::Failed: return "[FAIL]";
    case Status::Skipped: return "[SKIP]";
  }
  return "[FAIL]";
}

// Adds no brackets around an IPv6 address; resolve copes with that by splitting at the last colon.
std::string host_port(const std::string& url, std::uint16_t port) { return url + ":" + std::to_string(port); }

Status step_dns(const DiagnosticInput& in, std::ostream& out) {
  out << "[*] DNS Resolution:\n";
  // Port 0 is a filler, since resolve insists on a port and this step only prints addresses.
  auto r = resolve(in.url + ":0");
  if (!r) {
    out << "    [FAIL] DNS resolution failed\n    Error: " << r.error() << "\n\n";
    return Status::Failed;
  }
  if (r->empty()) {
    out << "    [FAIL] No addresses found\n\n";
    return Status::Failed;
  }
  out << "    [OK] Resolved to " << r->size() << " address(es)\n";
  for (std::size_t i = 0; i < r->size() && i < 3; ++i) out << "    - " << address_text((*r)[i]) << "\n";
  out << "\n";
  return Status::Ok;
}

Status step_ping(const DiagnosticInput& in, const Settings& s, std::ostream& out) {
  out << "[*] Ping Test:\n";
  int count = std::atoi(s.ping_count);
  // The "--" ends the options, so the host cannot be read as one. The time limit grows with the
  // count: 2 pings get 2 * 3 + 5 = 11 seconds, 4 get 17.
  auto run = platform::run_captured("ping", {"-c", s.ping_count, "-W", "2", "--", in.url},
                                    std::chrono::seconds(count * 3 + 5));
  if (!run) {
    out << "    [WARN] Could not run ping: " << run.error() << "\n\n";
    return Status::Failed;
  }
  std::string text = util::to_valid_utf8(run->out);
  std::string low = lower(text);
  // Judged by the text and not by the exit code: there must be a sign of a reply and no report of
  // total loss. Both wordings of the loss line are tested, in lower case.
  bool reachable = (low.find("reply from") != std::string::npos || low.find("ttl=") != std::string::npos) &&
                   low.find("100% loss") == std::string::npos &&
                   low.find("100% packet loss") == std::string::npos;
  if (!reachable) {
    out << "    [WARN] ICMP blocked or timed out\n    [i] This is normal - many servers block ping\n\n";
    return Status::Failed;
  }
  out << "    [OK] Host is reachable\n";
  for (auto& line : lines_of(text))
    if (line.find("Average") != std::string::npos || line.find("time=") != std::string::npos ||
        line.find("min/avg/max") != std::string::npos)
      out << "    " << trim(line) << "\n";
  out << "\n";
  return Status::Ok;
}

Status step_port(const DiagnosticInput& in, std::ostream& out) {
  out << "[*] Port Connectivity:\n";
  auto r = resolve(host_port(in.url, in.port));
  if (!r) {
    out << "    [FAIL] Resolution error: " << r.error() << "\n\n";
    return Status::Failed;
  }
  if (r->empty()) {
    out << "    [FAIL] Could not resolve: " << host_port(in.url, in.port) << "\n\n";
    return Status::Failed;
  }
  // Started after the lookup, so the time shown covers the connect alone.
  auto start = std::chrono::steady_clock::now();
  // Only the first address is tried; a host whose other addresses would answer still counts as
  // closed.
  auto fd = connect_with_timeout(r->front(), kConnectTimeout);
  if (!fd) {
    out << "    [FAIL] Port " << in.port << " is CLOSED\n    Error: " << fd.error()
        << "\n    [i] Port may be blocked by firewall\n\n";
    return Status::Failed;
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  close(*fd);
  out << "    [OK] Port " << in.port << " is OPEN\n    Connected in " << format_elapsed(elapsed) << "\n\n";
  return Status::Ok;
}

Status step_trace(const DiagnosticInput& in, const Settings& s, std::ostream& out) {
  if (in.no_trace) {
    out << "[*] Traceroute: Skipped (--no-trace)\n\n";
    return Status::Skipped;
  }
  out << "[*] Traceroute:\n";
  // Whole-number division, so a time-out below 1000 ms would become a wait of "0". The quick
  // settings give "1" and a limit of 8 * 3 * 1 + 10 = 34 seconds, the full ones "2" and 15 * 3 * 2
  // + 10 = 100.
  const std::string wait = std::to_string(s.trace_timeout_ms / 1000);
  const auto limit = std::chrono::seconds(std::atoi(s.hops) * 3 * (s.trace_timeout_ms / 1000) + 10);
  // traceroute opens with a line of its own ("traceroute to ..."); tracepath
  // starts with the first hop and takes no time-out per reply.
  const std::string traceroute_header = fmt::format("(Max {} hops, {}ms timeout)", s.hops, s.trace_timeout_ms);
  std::string header = traceroute_header;
  std::size_t own_lines = 1;
  auto run = platform::run_captured("traceroute", {"-n", "-q", "1", "-m", s.hops, "-w", wait, "--", in.url}, limit);
  if (!run) {
    run = platform::run_captured("tracepath", {"-n", "-m", s.hops, "--", in.url}, limit);
    header = fmt::format("(tracepath, max {} hops)", s.hops);
    own_lines = 0;
  }
  if (!run) {
    out << "    " << traceroute_header << "\n    [WARN] Traceroute failed: " << run.error() << "\n\n";
    return Status::Failed;
  }
  out << "    " << header << "\n";
  auto lines = lines_of(util::to_valid_utf8(run->out));
  for (std::size_t i = own_lines; i < lines.size() && i < own_lines + s.trace_lines; ++i) {
    auto t = trim(lines[i]);
    if (!t.empty()) out << "    " << t << "\n";
  }
  out << "\n";
  // Hops gathered before a time-out or an error exit are still printed, but the step then counts
  // as failed.
  return (run->exit_code == 0 && !run->timed_out) ? Status::Ok : Status::Failed;
}

// Tries the built-in handshake first and returns at once if it verifies. Any failure there becomes
// a note, and the openssl program then decides the step's status.
Status step_cert(const DiagnosticInput& in, std::ostream& out) {
  if (in.no_cert) {
    out << "[*] Certificate: Skipped (--no-cert)\n\n";
    return Status::Skipped;
  }
  out << "[*] SSL/TLS Certificate:\n";
  const std::string target = host_port(in.url, in.port);
  std::string note;
  auto r = resolve(target);
  if (!r) {
    note = r.error();
  } else if (r->empty()) {
    note = "No address found";
  } else {
    auto fd = connect_with_timeout(r->front(), kConnectTimeout);
    if (!fd) {
      note = fd.error();
    } else {
      auto tls = verified_tls_handshake(*fd, in.url);
      close(*fd);
      if (tls) {
        out << "    [OK] TLS handshake with " << target << " successful, certificate verified\n\n";
        return Status::Ok;
      }
      note = tls.error();
    }
  }
  out << "    [i] Native check: " << note << "\n";

  const bool v6 = in.url.find(':') != std::string::npos;
  // openssl needs brackets to tell an IPv6 address from its port: "::1" and 443 become
  // "[::1]:443".
  const std::string connect = v6 ? "[" + in.url + "]:" + std::to_string(in.port) : target;
  std::vector<std::string> args{"s_client", "-connect", connect, "-servername", in.url, "-showcerts"};
  // Without one of these options s_client checks the chain but not whom the certificate was issued
  // to, and one for another host could still give return code 0.
  if (is_ip_literal(in.url)) {
    args.insert(args.end(), {"-verify_ip", in.url});
  } else {
    args.insert(args.end(), {"-verify_hostname", in.url});
  }
  auto run = platform::run_captured("openssl", args, 10s);
  Status result;
  if (!run) {
    out << "    [i] OpenSSL not installed - skipping detailed cert check\n";
    result = Status::Failed;
  } else {
    std::string text = util::to_valid_utf8(run->out);
    bool found = text.find("Certificate chain") != std::string::npos ||
                 text.find("BEGIN CERTIFICATE") != std::string::npos;
    if (!found) {
      out << "    [FAIL] No valid certificate found\n";
      result = Status::Failed;
    } else {
      // A certificate alone proves nothing: only a verified chain counts.
      bool verified = text.find("Verify return code: 0 (ok)") != std::string::npos;
      out << (verified ? "    [OK] Certificate found (via OpenSSL)\n"
                       : "    [FAIL] Certificate found but not verified (via OpenSSL)\n");
      result = verified ? Status::Ok : Status::Failed;
      auto all = lines_of(text);
      auto err = lines_of(util::to_valid_utf8(run->err));
      // Details are searched for in both output streams, while the verdict above rests on standard
      // output alone.
      all.insert(all.end(), err.begin(), err.end());
      for (auto& line : all)
        for (const char* key : {"subject=", "issuer=", "notBefore=", "notAfter=", "Verify return code"})
          if (line.find(key) != std::string::npos) {
            out << "    " << trim(line) << "\n";
            // Prints a line once even if it holds several of the keys.
            break;
          }
    }
  }
  out << "\n";
  return result;
}

}  // namespace

// The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and refused,
// and with them every UTF-8 host name. An empty host passes.
bool acceptable_host(std::string_view host) {
  if (host.starts_with("-")) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// A negative duration counts as 0. The unit is chosen before rounding, so 999,999 ns prints as
// "1000.00µs" and 1,000,000 ns as "1.00ms".
std::string format_elapsed(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns < 0) ns = 0;
  if (ns >= 1'000'000'000) return fmt::format("{:.2f}s", ns / 1e9);
  if (ns >= 1'000'000) return fmt::format("{:.2f}ms", ns / 1e6);
  if (ns >= 1'000) return fmt::format("{:.2f}µs", ns / 1e3);
  return fmt::format("{:.2f}ns", static_cast<double>(ns));
}

void run_diagnostics(const DiagnosticInput& in, std::ostream& out) {
  const Settings s = in.full ? Settings{"Full", "4", "15", 2000, 20} : Settings{"Quick", "2", "8", 1000, 10};
  out << kRule << "\n  Pellam Connection Diagnostic Tool v" << kVersion << "\n" << kRule << "\n\n";
  out << "[i] Connection Information:\n"
      << "    URL:     " << in.url << "\n"
      << "    Port:    " << in.port << "\n"
      << "    Address: " << in.url << ":" << in.port << "\n"
      << "    Mode:    " << s.mode << "\n\n";
  // Flushed here and between the steps, so the reader sees progress while a slow step is still
  // running.
  out.flush();

  Status dns = step_dns(in, out);
  out.flush();
  Status ping = step_ping(in, s, out);
  out.flush();
  Status port = step_port(in, out);
  out.flush();
  Status trace = step_trace(in, s, out);
  out.flush();
  Status cert = step_cert(in, out);

  out << kRule << "\n[+] Diagnostic Summary\n" << kRule << "\n\n";
  out << "    " << status_text(dns) << " DNS Resolution\n"
      << "    " << status_text(ping) << " Ping Test\n"
      << "    " << status_text(port) << " Port Connectivity\n"
      << "    " << status_text(trace) << " Traceroute\n"
      << "    " << status_text(cert) << " Certificate\n\n";
  // Only port and DNS failures bring advice; a failed ping, trace or certificate shows in the
  // summary alone.
  if (port == Status::Failed)
    out << "[!] Port connectivity failed. Possible causes:\n    - Firewall blocking the port\n"
           "    - Server is down\n    - Wrong port number\n\n";
  if (dns == Status::Failed)
    out << "[!] DNS resolution failed. Possible causes:\n    - No internet connection\n"
           "    - DNS server issues\n    - Incorrect hostname\n\n";
  out << "[?] Tips:\n"
      << "    Pellam.exe check --full        Detailed diagnostics\n"
      << "    Pellam.exe check --no-trace    Faster (skip traceroute)\n"
      << "    Pellam.exe check -p 443        Try different port\n";
  out.flush();
}

}  // namespace pellam::check
