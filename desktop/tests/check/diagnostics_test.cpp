/*
 * Drives the connection diagnostics from start to finish and checks the text they print, with
 * shell scripts standing in for network tools wherever a fixed output is needed. The fixture puts
 * a temporary bin directory at the front of PATH, a test writes its scripts there, and run()
 * collects what run_diagnostics streams out. section() then cuts one step from that report for
 * comparison. Programs are looked up by name during the run, so scripts and environment variables
 * have to be in place before run() is called. PATH and SSL_CERT_FILE belong to the whole process,
 * which is why they are reset around each fixture test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "check/diagnostics.hpp"
#include "check_fixtures.hpp"
#include "platform/process.hpp"

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellam::check;

using namespace pellam::testing;

namespace {

// SetUp cans traceroute but not ping. A test that forgets to fake ping runs the system's own,
// unless it calls isolate_path() first.
class CheckDiagnostics : public ::testing::Test {
 protected:
  TempDir tmp;
  // First directory on PATH, so a file here hides a system program of the same name, and removing
  // it uncovers that program again.
  fs::path bin;
  std::string saved_path;
  void SetUp() override {
    bin = tmp.path / "bin";
    fs::create_directories(bin);
    // Copied into a string before setenv runs, because changing the variable may invalidate the
    // pointer getenv returned. The fallback keeps the shell tools within reach when PATH is not
    // set at all.
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // Canned programs come first; openssl and the shell tools from the system.
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    // An inherited trust file would change what the certificate step accepts; the tests that need
    // one set it themselves.
    unsetenv("SSL_CERT_FILE");
    // One header line and one hop. A test that wants the system's traceroute, or none, has to
    // remove this script first.
    fake("traceroute", "echo 'traceroute to x (x), 8 hops max'\necho ' 1  127.0.0.1  0.05 ms'\n");
  }
  // gtest also calls this after a fatal assertion, so a test that stopped under an isolated PATH
  // does not pass it on to the next one.
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    unsetenv("SSL_CERT_FILE");
  }
  // The body is shell text. Tests call this again under the same name to swap a program between
  // two runs.
  void fake(const std::string& name, const std::string& body) { write_script(bin / name, body); }
  // Only the canned programs and the shell: `openssl` cannot be found.
  void isolate_path() {
    // These lookups need the wide PATH, so they come before the setenv at the end. The exists()
    // check leaves a name already in bin alone, since create_symlink throws when its target name
    // is taken.
    for (const char* tool : {"sh", "cat", "echo"})
      if (auto p = pellam::platform::run_captured("sh", {"-c", std::string("command -v ") + tool}, 5s);
          p && p->exit_code == 0 && !fs::exists(bin / tool)) {
        // Drops the newline, so "/usr/bin/cat\n" becomes "/usr/bin/cat". For a shell builtin
        // `command -v` may print just the bare name, such as "echo"; that has no leading slash and
        // gets no link.
        auto where = p->out.substr(0, p->out.find('\n'));
        if (where.starts_with("/")) fs::create_symlink(where, bin / tool);
      }
    setenv("PATH", bin.c_str(), 1);
  }
  // The flags in the braces after host and port are, in order: skip the certificate, skip the
  // traceroute, full mode. So {host, port, true, false, false} is a quick run with the traceroute
  // only.
  std::string run(DiagnosticInput in) {
    std::ostringstream out;
    run_diagnostics(in, out);
    return out.str();
  }
};

// Returns the text from `head` through the first blank line, both newlines included, or an empty
// string if `head` is absent. For "X:\n  y\n\nZ" and head "X:", a is 0 and b is 6, so 8 characters
// come back. A step that printed a blank line of its own would be cut there.
std::string section(const std::string& report, const std::string& head) {
  auto a = report.find(head);
  if (a == std::string::npos) return "";
  auto b = report.find("\n\n", a);
  return report.substr(a, b == std::string::npos ? std::string::npos : b + 2 - a);
}

}  // namespace

// The whole report for an open port with canned ping output.
TEST_F(CheckDiagnostics, GoldenReportForAnOpenPortWithoutTraceAndCert) {
  // Only the two reply lines and the rtt line should reach the report; the PING header, the blank
  // line and the packet statistics are there to be filtered out.
  fake("ping",
       "echo 'PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.'\n"
       "echo '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.041 ms'\n"
       "echo '64 bytes from 127.0.0.1: icmp_seq=2 ttl=64 time=0.050 ms'\n"
       "echo ''\necho '--- 127.0.0.1 ping statistics ---'\n"
       "echo '2 packets transmitted, 2 received, 0% packet loss, time 1001ms'\n"
       "echo 'rtt min/avg/max/mdev = 0.041/0.045/0.050/0.004 ms'\n");
  // Has to stay in scope across the run, so that the port is still open when it is probed.
  Listener l;
  auto report = run({"127.0.0.1", l.port, true, true, false});
  // The elapsed time differs from run to run, so it is masked before the comparison. If the line
  // were missing nothing would be replaced, and the comparison would fail on the absent "Connected
  // in T".
  report = std::regex_replace(report, std::regex("Connected in [0-9.]+(s|ms|µs|ns)\n"), "Connected in T\n");
  const std::string rule(51, '=');
  const std::string p = std::to_string(l.port);
  // Comparing the whole text also pins the order of the steps and the blank line after each. A
  // skipped step still prints its own line and a [SKIP] entry in the summary.
  EXPECT_EQ(report, rule + "\n  Pellam Connection Diagnostic Tool v1.9.0\n" + rule + "\n\n" +
                        "[i] Connection Information:\n    URL:     127.0.0.1\n    Port:    " + p +
                        "\n    Address: 127.0.0.1:" + p + "\n    Mode:    Quick\n\n" +
                        "[*] DNS Resolution:\n    [OK] Resolved to 1 address(es)\n    - 127.0.0.1\n\n" +
                        "[*] Ping Test:\n    [OK] Host is reachable\n"
                        "    64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.041 ms\n"
                        "    64 bytes from 127.0.0.1: icmp_seq=2 ttl=64 time=0.050 ms\n"
                        "    rtt min/avg/max/mdev = 0.041/0.045/0.050/0.004 ms\n\n" +
                        "[*] Port Connectivity:\n    [OK] Port " + p + " is OPEN\n    Connected in T\n\n" +
                        "[*] Traceroute: Skipped (--no-trace)\n\n" + "[*] Certificate: Skipped (--no-cert)\n\n" +
                        rule + "\n[+] Diagnostic Summary\n" + rule + "\n\n" +
                        "    [OK]   DNS Resolution\n    [OK]   Ping Test\n    [OK]   Port Connectivity\n"
                        "    [SKIP] Traceroute\n    [SKIP] Certificate\n\n" +
                        "[?] Tips:\n    Pellam.exe check --full        Detailed diagnostics\n"
                        "    Pellam.exe check --no-trace    Faster (skip traceroute)\n"
                        "    Pellam.exe check -p 443        Try different port\n");
}

// The ping program's words decide reachability, never its exit code; the
// host comes after "--" so it can never be read as an option.
TEST_F(CheckDiagnostics, PingOutputRules) {
  // The exit codes are set against the verdicts on purpose: the first case exits 1 and is
  // reachable, the third exits 0 and is not. The fourth contains "ttl=" next to 100% packet loss,
  // so finding a ttl must not be enough.
  struct Case {
    std::string output;
    int exit_code;
    bool reachable;
  } cases[] = {
      {"64 bytes from h: icmp_seq=1 TTL=52 time=3 ms", 1, true},
      {"Reply from 10.0.0.1: bytes=32 time=3ms TTL=52\nAverage = 3ms", 0, true},
      {"From 10.0.0.1 icmp_seq=1 Destination Host Unreachable", 0, false},
      {"ttl=5\n2 packets transmitted, 0 received, 100% packet loss", 0, false},
      {"", 0, false},
  };
  for (auto& c : cases) {
    // The script records its arguments, prints the canned output and ends with the case's code.
    // The quoted 'EOF' stops the shell from expanding anything in the output.
    fake("ping", "echo \"$*\" > " + (tmp.path / "ping-args").string() + "\ncat <<'EOF'\n" + c.output +
                     "\nEOF\nexit " + std::to_string(c.exit_code) + "\n");
    auto step = section(run({"127.0.0.1", closed_port(), true, true, false}), "[*] Ping Test:");
    EXPECT_EQ(step.find("[OK] Host is reachable") != std::string::npos, c.reachable) << c.output << step;
    if (!c.reachable) {
      EXPECT_NE(step.find("    [WARN] ICMP blocked or timed out\n    [i] This is normal - many servers block ping\n"),
                std::string::npos);
    }
    // Read after the run because the script itself writes the file; the ">" in it replaces the
    // arguments of the previous case.
    std::ifstream args(tmp.path / "ping-args");
    std::string a;
    std::getline(args, a);
    EXPECT_EQ(a, "-c 2 -W 2 -- 127.0.0.1");
  }
  // Kept lines are trimmed and then indented by four spaces, so "  Average = 3ms  " comes out as "
  // Average = 3ms", while "noise" is dropped.
  fake("ping", "cat <<'EOF'\nReply from 10.0.0.1: bytes=32 time=3ms TTL=52\n  Average = 3ms  \nnoise\nEOF\n");
  EXPECT_EQ(section(run({"127.0.0.1", closed_port(), true, true, false}), "[*] Ping Test:"),
            "[*] Ping Test:\n    [OK] Host is reachable\n    Reply from 10.0.0.1: bytes=32 time=3ms TTL=52\n"
            "    Average = 3ms\n\n");
  // An unanswered ping is a mild [WARN] within its step, yet the summary counts it as [FAIL].
  fake("ping", "echo 'Request timed out.'\n");
  EXPECT_NE(run({"127.0.0.1", closed_port(), true, true, false}).find("    [FAIL] Ping Test\n"), std::string::npos);
}

TEST_F(CheckDiagnostics, ClosedPortAndFailedResolutionAreReported) {
  fake("ping", "exit 1\n");
  auto port = closed_port();
  auto report = run({"127.0.0.1", port, true, true, false});
  EXPECT_NE(report.find("    [FAIL] Port " + std::to_string(port) + " is CLOSED\n    Error: Connection refused"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("[!] Port connectivity failed. Possible causes:\n"), std::string::npos);

  // A target carrying its own port fails every resolution; the port causes
  // come before the DNS causes.
  report = run({"127.0.0.1:443", 80, true, true, false});
  EXPECT_NE(report.find("[*] DNS Resolution:\n    [FAIL] DNS resolution failed\n    Error: "), std::string::npos)
      << report;
  // The same bad target is reported a second time in other words and also counts as a port
  // failure, which is why both lists of causes are printed.
  EXPECT_NE(report.find("    [FAIL] Resolution error: "), std::string::npos);
  auto port_causes = report.find("[!] Port connectivity failed.");
  auto dns_causes = report.find("[!] DNS resolution failed.");
  // npos is the largest value of its type, so without these assertions a missing DNS list would
  // still satisfy the "less than" below.
  ASSERT_NE(port_causes, std::string::npos);
  ASSERT_NE(dns_causes, std::string::npos);
  EXPECT_LT(port_causes, dns_causes);

  // An IPv6 literal resolves to itself.
  report = run({"::1", port, true, true, false});
  // Only the resolution is checked, so the test does not depend on whether ::1 can be reached.
  EXPECT_NE(report.find("    [OK] Resolved to 1 address(es)\n    - ::1\n"), std::string::npos) << report;
}

TEST_F(CheckDiagnostics, TracerouteEchoesFromItsSecondLineAndUsesItsExitCode) {
  fake("ping", "exit 1\n");
  std::string lines = "header\n";
  // Hop 3 is a line of spaces. It is not echoed but still uses up one of the ten lines a quick run
  // takes, so hops 1 to 10 without 3 are expected, and not hop 11.
  for (int i = 1; i <= 25; ++i) lines += (i == 3 ? "   \n" : " " + std::to_string(i) + "  hop\n");
  fake("traceroute", "echo \"$*\" > " + (tmp.path / "tr-args").string() + "\ncat <<'EOF'\n" + lines + "EOF\nexit 1\n");
  auto step = section(run({"127.0.0.1", closed_port(), true, false, false}), "[*] Traceroute:");
  std::string want = "[*] Traceroute:\n    (Max 8 hops, 1000ms timeout)\n";
  for (int i = 1; i <= 10; ++i)
    if (i != 3) want += "    " + std::to_string(i) + "  hop\n";
  EXPECT_EQ(step, want + "\n");
  std::ifstream a(tmp.path / "tr-args");
  std::string args;
  std::getline(a, args);
  // The report's 1000ms is passed on as "-w 1", in seconds, and its 8 hops as "-m 8".
  EXPECT_EQ(args, "-n -q 1 -m 8 -w 1 -- 127.0.0.1");

  // The script ignores -m and prints all 25 lines, so the cut after hop 20 comes from the limit on
  // echoed lines and not from the 15 hops.
  auto full = run({"127.0.0.1", closed_port(), true, false, true});
  EXPECT_NE(full.find("    Mode:    Full\n"), std::string::npos);
  EXPECT_NE(full.find("    (Max 15 hops, 2000ms timeout)\n"), std::string::npos);
  EXPECT_NE(full.find("    20  hop\n"), std::string::npos);
  EXPECT_EQ(full.find("    21  hop\n"), std::string::npos);
  EXPECT_NE(full.find("    [FAIL] Traceroute\n"), std::string::npos);

  // Without traceroute, tracepath's lines are taken from its first.
  fs::remove(bin / "traceroute");
  // Removing the canned traceroute is not enough, as the system may have one further along PATH.
  isolate_path();
  // substr(7) cuts off "header\n", which is 7 characters, so hop 1 is now the first line and would
  // be lost if that line were skipped as a header.
  fake("tracepath", "echo \"$*\" > " + (tmp.path / "tr-args").string() + "\ncat <<'EOF'\n" + lines.substr(7) + "EOF\n");
  step = section(run({"127.0.0.1", closed_port(), true, false, false}), "[*] Traceroute:");
  want = "[*] Traceroute:\n    (tracepath, max 8 hops)\n";
  for (int i = 1; i <= 10; ++i)
    if (i != 3) want += "    " + std::to_string(i) + "  hop\n";
  EXPECT_EQ(step, want + "\n");
  std::ifstream b(tmp.path / "tr-args");
  std::getline(b, args);
  EXPECT_EQ(args, "-n -m 8 -- 127.0.0.1");
  fs::remove(bin / "tracepath");

  // The only line counts as the header, so no hop is left to echo and the step ends right after
  // its own heading.
  fake("traceroute", "echo only-one-line\n");
  step = section(run({"127.0.0.1", closed_port(), true, false, false}), "[*] Traceroute:");
  EXPECT_EQ(step, "[*] Traceroute:\n    (Max 8 hops, 1000ms timeout)\n\n");
}

// The real tools against the loopback address: traceroute's first line is
// its own header, tracepath's is already the first hop; each header line
// names what ran (tracepath takes no time-out per reply).
TEST_F(CheckDiagnostics, RealRouteTracersKeepTheFirstHop) {
  fake("ping", "exit 1\n");
  fs::remove(bin / "traceroute");
  // first_hop is matched against the report's line, after trimming and the four-space indent, not
  // against the tool's raw output.
  struct Case {
    const char* tool;
    std::string header;
    std::regex first_hop;
  } cases[] = {
      {"traceroute", "    (Max 8 hops, 1000ms timeout)\n", std::regex("^    1  127\\.0\\.0\\.1  ")},
      {"tracepath", "    (tracepath, max 8 hops)\n", std::regex("^    1:  127\\.0\\.0\\.1 .* reached$")},
  };
  // The order of the cases matters: the tracepath case narrows PATH for good, after which the
  // system's traceroute could no longer be found.
  for (auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The tool's real location must be known before isolate_path() hides it, as the link into bin
    // is made from it.
    auto found = pellam::platform::run_captured("sh", {"-c", std::string("command -v ") + c.tool}, 5s);
    ASSERT_TRUE(found && found->exit_code == 0) << c.tool << " is not installed (scripts/install-deps.sh --test)";
    const fs::path real = found->out.substr(0, found->out.find('\n'));
    if (std::string(c.tool) == "tracepath") {
      // traceroute cannot be found: only the shell, the canned ping and tracepath.
      isolate_path();
      fs::create_symlink(real, bin / "tracepath");
    }
    auto report = run({"127.0.0.1", closed_port(), true, false, false});
    auto step = section(report, "[*] Traceroute:");
    ASSERT_TRUE(step.starts_with("[*] Traceroute:\n" + c.header)) << step;
    // Means something only after the assertion above: a missing step is an empty string, and
    // searching that finds no warning either.
    EXPECT_EQ(step.find("[WARN]"), std::string::npos) << step;
    auto body = step.substr(std::string("[*] Traceroute:\n").size() + c.header.size());
    std::istringstream lines(body);
    std::string first;
    std::getline(lines, first);
    EXPECT_TRUE(std::regex_search(first, c.first_hop)) << step;
    EXPECT_NE(report.find("    [OK]   Traceroute\n"), std::string::npos) << report;
  }
}

// "[OK]" for the certificate means a verified TLS handshake with the host's
// name; a bare TCP connection or an untrusted certificate is a failure.
TEST_F(CheckDiagnostics, CertificateStepNeedsAVerifiedHandshake) {
  fake("ping", "exit 1\n");
  make_cert(tmp.path, "good", "IP:127.0.0.1,DNS:localhost");
  make_cert(tmp.path, "other", "DNS:other.example");
  TlsServer good(tmp.path / "good.pem", tmp.path / "good.key");
  ASSERT_NE(good.port, 0);

  // Trusted: the native handshake succeeds and openssl is not needed.
  setenv("SSL_CERT_FILE", (tmp.path / "good.pem").c_str(), 1);
  // Comparing the whole section shows that no openssl output follows a successful native check.
  auto step = section(run({"127.0.0.1", good.port, false, true, false}), "[*] SSL/TLS Certificate:");
  EXPECT_EQ(step, "[*] SSL/TLS Certificate:\n    [OK] TLS handshake with 127.0.0.1:" + std::to_string(good.port) +
                      " successful, certificate verified\n\n");

  // Not trusted: the native note, then openssl shows the certificate but
  // cannot verify it either.
  unsetenv("SSL_CERT_FILE");
  // The trust file has to be read anew on each run, because this one process sets it, unsets it
  // and then points it at another certificate.
  auto report = run({"127.0.0.1", good.port, false, true, false});
  step = section(report, "[*] SSL/TLS Certificate:");
  EXPECT_NE(step.find("    [i] Native check: certificate verify failed: "), std::string::npos) << step;
  EXPECT_NE(step.find("    [FAIL] Certificate found but not verified (via OpenSSL)\n"), std::string::npos) << step;
  EXPECT_NE(step.find("    subject=CN = pellam-test\n"), std::string::npos) << step;
  EXPECT_NE(step.find("    Verify return code: "), std::string::npos) << step;
  EXPECT_NE(report.find("    [FAIL] Certificate\n"), std::string::npos);

  // Trusted anchor but a certificate for another name.
  TlsServer other(tmp.path / "other.pem", tmp.path / "other.key");
  // With this certificate as its own trust anchor only the name can fail: it is issued for
  // other.example and the host asked for is 127.0.0.1.
  setenv("SSL_CERT_FILE", (tmp.path / "other.pem").c_str(), 1);
  step = section(run({"127.0.0.1", other.port, false, true, false}), "[*] SSL/TLS Certificate:");
  EXPECT_NE(step.find("    [i] Native check: certificate verify failed: IP address mismatch"), std::string::npos)
      << step;
  EXPECT_NE(step.find("[FAIL]"), std::string::npos) << step;

  // A plain TCP listener speaks no TLS: open port, failed certificate.
  Listener plain;
  report = run({"127.0.0.1", plain.port, false, true, false});
  EXPECT_NE(report.find("    [OK]   Port Connectivity\n"), std::string::npos) << report;
  EXPECT_NE(report.find("    [FAIL] Certificate\n"), std::string::npos) << report;
}

TEST_F(CheckDiagnostics, MissingProgramsAreReported) {
  isolate_path();
  auto port = closed_port();
  // No ping script was written, so the isolated PATH has none to start. The closed port makes the
  // native check fail first, and only then is openssl looked for.
  auto report = run({"127.0.0.1", port, false, true, false});
  EXPECT_NE(report.find("    [WARN] Could not run ping: No such file or directory"), std::string::npos) << report;
  EXPECT_NE(report.find("    [i] Native check: Connection refused"), std::string::npos) << report;
  EXPECT_NE(report.find("    [i] OpenSSL not installed - skipping detailed cert check\n\n"), std::string::npos);
  // The canned traceroute lives in bin and so survives isolate_path(). Once it is gone there is no
  // tracepath to fall back on either.
  fs::remove(bin / "traceroute");
  report = run({"127.0.0.1", port, true, false, false});
  EXPECT_NE(report.find("    [WARN] Traceroute failed: No such file or directory"), std::string::npos) << report;
}

// Has a suite name of its own because gtest does not allow TEST and TEST_F to share one.
TEST(CheckDiagnosticsFormat, ElapsedAndHostRules) {
  // The value is shown in the largest unit that leaves at least 1, rounded to two decimals:
  // 12345678ns is 12.345678ms and prints as 12.35ms, while 523us stays below 1ms and keeps its
  // unit.
  EXPECT_EQ(format_elapsed(12345678ns), "12.35ms");
  EXPECT_EQ(format_elapsed(1200ms), "1.20s");
  EXPECT_EQ(format_elapsed(523us), "523.00µs");
  EXPECT_EQ(format_elapsed(100ns), "100.00ns");
  // An empty host passes this check; it looks only for harmful characters, not for a usable name.
  for (const char* ok : {"example.com", "127.0.0.1", "::1", ""}) EXPECT_TRUE(acceptable_host(ok)) << ok;
  // Refused are a leading hyphen, which a program could take for an option, and any of space, tab,
  // newline and the DEL control character.
  for (const char* bad : {"-oProxyCommand=x", "a b", "a\tb", "a\nb", "\x7f"}) EXPECT_FALSE(acceptable_host(bad)) << bad;
}
