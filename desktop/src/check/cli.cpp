#include "check/cli.hpp"

#include <cstdlib>
#include <iostream>

#include "check/diagnostics.hpp"
#include "env/environments.hpp"
#include "platform/console.hpp"

namespace pellam::check {
namespace {

constexpr std::string_view kExampleHost = "example.com";

// Four blanks, the command, then blanks so the comment starts at `column`.
std::string example(std::string_view command, std::string_view comment, std::size_t column) {
  std::string line = "    " + std::string(command);
  if (line.size() < column - 1) line.append(column - 1 - line.size(), ' ');
  else line += ' ';
  return line + std::string(comment) + "\n";
}

std::string cloud_host(std::string_view mode) {
  return env::builtin_cloud_host(mode).value_or("localhost");
}

std::string top_long_about() {
  const std::string staging = "Pellam.exe check -u " + cloud_host("staging");
  std::string s = "\n\nPellam Network Diagnostic Tool\n\n"
                  "Troubleshoot connection issues between Pellam and cloud services.\n\n"
                  "EXAMPLES:\n";
  s += example("Pellam.exe check", "# Standard diagnostics", 64);
  s += example("Pellam.exe check --no-trace", "# Quick check (skip traceroute)", 64);
  s += example("Pellam.exe check --no-trace --no-cert", "# Fastest check", 64);
  s += example("Pellam.exe check --full", "# Detailed diagnostics", 64);
  s += example(staging, "# Check staging server", 64);
  s += example(staging + " -p 443", "# Custom server and port", 64);
  s += example("Pellam.exe check --url " + std::string(kExampleHost) + " --port 8080", "# Long form flags", 64);
  s += example("Pellam.exe --version", "# Show version", 64);
  s += example("Pellam.exe -v", "# Show version (short)", 64);
  return s;
}

std::string check_long_about() {
  std::string s =
      "\nPerforms the following checks:\n"
      "  1. DNS Resolution    - Verifies hostname resolves to IP address\n"
      "  2. Ping Test         - Tests ICMP connectivity (may be blocked)\n"
      "  3. Port Connectivity - Tests TCP connection to application port\n"
      "  4. Traceroute        - Maps network path to server (optional)\n"
      "  5. SSL/TLS Check     - Validates server certificate (optional)\n"
      "\nEXAMPLES:\n";
  s += example("Pellam.exe check", "# Default: " + cloud_host("live") + ":80", 47);
  s += example("Pellam.exe check --no-trace", "# Skip slow traceroute", 47);
  s += example("Pellam.exe check --no-cert", "# Skip certificate check", 47);
  s += example("Pellam.exe check --full", "# More pings, more hops, longer timeouts", 47);
  s += example("Pellam.exe check -u " + std::string(kExampleHost), "# Check different server", 47);
  s += example("Pellam.exe check -p 443", "# Check different port", 47);
  s += example("Pellam.exe check -u " + std::string(kExampleHost) + " -p 8080", "# Custom server and port", 47);
  s += "\nCOMMON ISSUES:\n"
       "    DNS fails      -> Check internet connection or DNS settings\n"
       "    Ping blocked   -> Normal, many servers block ICMP\n"
       "    Port closed    -> Firewall blocking or server down\n"
       "    Cert error     -> Clock sync issue or expired certificate\n";
  return s;
}

struct OptionHelp {
  std::string form;  // "-u, --url <URL>"
  std::string help;
  std::string default_value;
};

std::string options_block(const std::vector<OptionHelp>& opts, bool long_form) {
  std::string s = "Options:\n";
  if (long_form) {
    for (std::size_t i = 0; i < opts.size(); ++i) {
      if (i) s += "\n";
      s += "  " + opts[i].form + "\n          " + opts[i].help + "\n";
      if (!opts[i].default_value.empty()) s += "          \n          [default: " + opts[i].default_value + "]\n";
    }
    return s;
  }
  std::size_t width = 0;
  for (auto& o : opts) width = std::max(width, o.form.size());
  for (auto& o : opts) {
    std::string line = "  " + o.form;
    line.append(width - o.form.size() + 2, ' ');
    line += o.help;
    if (!o.default_value.empty()) line += " [default: " + o.default_value + "]";
    s += line + "\n";
  }
  return s;
}

std::string help_flag(bool long_form) {
  return long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
}

std::string bin_name(const std::vector<std::string>& args) {
  if (args.empty()) return "pellam";
  auto& p = args[0];
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string error_with_usage(std::string_view msg, std::string_view usage) {
  return "error: " + std::string(msg) + "\n\nUsage: " + std::string(usage) +
         "\n\nFor more information, try '--help'.\n";
}
std::string error_plain(std::string_view msg) {
  return "error: " + std::string(msg) + "\n\nFor more information, try '--help'.\n";
}

std::expected<std::uint16_t, std::string> parse_port(const std::string& v) {
  if (v.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
  if (i == v.size()) return std::unexpected(std::string("invalid digit found in string"));
  for (std::size_t k = i; k < v.size(); ++k)
    if (v[k] < '0' || v[k] > '9') return std::unexpected(std::string("invalid digit found in string"));
  // Long digit strings are out of range whatever they hold.
  if (v.size() - i > 18) return std::unexpected(v + " is not in 0..=65535");
  long long n = std::stoll(v.substr(i));
  if (v[0] == '-') n = -n;
  if (n < 0 || n > 65535) return std::unexpected(v + " is not in 0..=65535");
  return static_cast<std::uint16_t>(n);
}

}  // namespace

bool is_cli_invocation(const std::vector<std::string>& args) {
  if (args.size() < 2) return false;
  const std::string& first = args[1];
  if (first.find('\\') != std::string::npos || first.find('/') != std::string::npos) return false;
  // The second Unicode character: skip the first UTF-8 sequence.
  std::size_t i = 0;
  if (first.empty()) return true;
  ++i;
  while (i < first.size() && (static_cast<unsigned char>(first[i]) & 0xC0) == 0x80) ++i;
  if (i >= first.size()) return true;
  return first[i] != ':';
}

std::optional<std::string> validate_cli_args(const std::vector<std::string>& args) {
  bool seen_check = false, skip_next = false;
  auto msg_a = [](const std::string& w) {
    return "error: unexpected argument '" + w + "' found\n\nFor more information, try '--help'.";
  };
  auto msg_b = [](const std::string& w) { return "error: unexpected argument '" + w + "' found"; };
  auto msg_c = [](const std::string& w) {
    return "error: unrecognized subcommand '" + w + "'\n\nFor more information, try '--help'.";
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (w == "check") {
      seen_check = true;
      continue;
    }
    bool dash = w.starts_with("-");
    bool dashdash = w.starts_with("--");
    if (w == "-" || (dash && !dashdash && w.size() != 2)) return msg_a(w);
    if (dashdash) {
      std::string name = w.substr(0, w.find('='));
      bool ok = seen_check ? (name == "--url" || name == "--port" || name == "--full" || name == "--help" ||
                              name == "--no-cert" || name == "--no-trace")
                           : (name == "--help" || name == "--version");
      if (!ok) return msg_b(w);
      continue;
    }
    if (dash) {
      if (!seen_check) {
        if (w == "-v" || w == "-h") continue;
        return msg_b(w);
      }
      if (w == "-h") continue;
      if (w == "-u" || w == "-p") {
        skip_next = true;
        continue;
      }
      return msg_b(w);
    }
    if (!seen_check) return msg_c(w);
  }
  return std::nullopt;
}

std::string top_help(bool long_form, std::string_view bin) {
  std::string s = long_form ? top_long_about() : "Pellam CLI - Network Diagnostic Tool\n";
  s += "\nUsage: " + std::string(bin) + " [OPTIONS] <COMMAND>\n\n";
  s += "Commands:\n  check  Run connection diagnostics\n\n";
  s += options_block({{"-v, --version", "Print version", ""}, {"-h, --help", help_flag(long_form), ""}}, long_form);
  return s;
}

std::string check_help(bool long_form, std::string_view bin) {
  std::string s = long_form ? check_long_about() : "Run connection diagnostics\n";
  s += "\nUsage: " + std::string(bin) + " check [OPTIONS]\n\n";
  s += options_block({{"-u, --url <URL>", "Target server hostname", ""},
                      {"-p, --port <PORT>", "Target port number", "80"},
                      {"    --no-cert", "Skip SSL/TLS certificate check", ""},
                      {"    --no-trace", "Skip traceroute (faster)", ""},
                      {"    --full", "Full detailed diagnostics", ""},
                      {"-v, --version", "Print version", ""},
                      {"-h, --help", help_flag(long_form), ""}},
                     long_form);
  return s;
}

std::expected<Check, std::string> parse_cli(const std::vector<std::string>& args) {
  const std::string bin = bin_name(args);
  const std::string top_usage = bin + " [OPTIONS] <COMMAND>";
  const std::string check_usage = bin + " check [OPTIONS]";
  const std::string version = std::string(kCommandName) + " " + std::string(kVersion) + "\n";

  std::size_t i = 1;
  // Top level: global flags until the subcommand.
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "check") break;
    if (w == "-h" || w == "--help") return std::unexpected(top_help(w == "--help", bin));
    if (w == "-v" || w == "--version") return std::unexpected(version);
    if (w.starts_with("--help=") || w.starts_with("--version=")) {
      auto eq = w.find('=');
      return std::unexpected(error_with_usage("unexpected value '" + w.substr(eq + 1) + "' for '" +
                                                  w.substr(0, eq) + "' found; no more were expected",
                                              top_usage));
    }
    if (w.starts_with("-")) return std::unexpected(error_with_usage("unexpected argument '" + w + "' found", top_usage));
    return std::unexpected(error_plain("unrecognized subcommand '" + w + "'"));
  }
  if (i >= args.size()) {
    return std::unexpected("error: '" + bin + "' requires a subcommand but one was not provided\n"
                           "  [subcommands: check]\n\nUsage: " + top_usage +
                           "\n\nFor more information, try '--help'.\n");
  }
  ++i;

  Check c;
  bool have_url = false, have_port = false, have_cert = false, have_trace = false, have_full = false;
  auto twice = [&](std::string_view form) {
    return std::unexpected(
        error_with_usage("the argument '" + std::string(form) + "' cannot be used multiple times", check_usage));
  };
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-h" || w == "--help") return std::unexpected(check_help(w == "--help", bin));
    if (w == "-v" || w == "--version") return std::unexpected(version);

    std::string name = w, value;
    bool inline_value = false;
    if (w.starts_with("--")) {
      auto eq = w.find('=');
      if (eq != std::string::npos) {
        name = w.substr(0, eq);
        value = w.substr(eq + 1);
        inline_value = true;
      }
    }
    bool is_url = name == "-u" || name == "--url";
    bool is_port = name == "-p" || name == "--port";
    if (is_url || is_port) {
      const std::string form = is_url ? "--url <URL>" : "--port <PORT>";
      if (!inline_value) {
        if (i + 1 >= args.size() || (args[i + 1].starts_with("-") && args[i + 1].size() > 1))
          return std::unexpected(error_plain("a value is required for '" + form + "' but none was supplied"));
        value = args[++i];
      }
      if (is_url) {
        if (have_url) return twice(form);
        have_url = true;
        // The host is handed to other programs: refuse what they could
        // take for an option or split into several words.
        if (!acceptable_host(value))
          return std::unexpected(error_plain("invalid value '" + value + "' for '" + form +
                                             "': a host name can't start with '-' or hold white space or "
                                             "control characters"));
        c.url = value;
      } else {
        if (have_port) return twice(form);
        have_port = true;
        auto p = parse_port(value);
        if (!p) return std::unexpected(error_plain("invalid value '" + value + "' for '" + form + "': " + p.error()));
        c.port = *p;
      }
      continue;
    }
    bool* flag = nullptr;
    bool* seen = nullptr;
    if (name == "--no-cert") flag = &c.no_cert, seen = &have_cert;
    else if (name == "--no-trace") flag = &c.no_trace, seen = &have_trace;
    else if (name == "--full") flag = &c.full, seen = &have_full;
    if (flag) {
      if (inline_value)
        return std::unexpected(error_with_usage(
            "unexpected value '" + value + "' for '" + name + "' found; no more were expected", check_usage));
      if (*seen) return twice(name);
      *seen = *flag = true;
      continue;
    }
    return std::unexpected(error_with_usage("unexpected argument '" + w + "' found", check_usage));
  }
  return c;
}

std::string default_check_host(const std::optional<std::string>& connect_host) {
  if (!connect_host) return std::string();
  return connect_host->substr(0, connect_host->find(':'));
}

int command_line(const std::vector<std::string>& args, const std::optional<std::string>& connect_host,
                 std::ostream& out) {
  out << "\n";
  if (auto refused = validate_cli_args(args)) {
    out << *refused << "\n";
    return 1;
  }
  auto parsed = parse_cli(args);
  if (!parsed) {
    out << parsed.error() << "\n";
    return 0;
  }
  DiagnosticInput in;
  in.url = parsed->url ? *parsed->url : default_check_host(connect_host);
  in.port = parsed->port;
  in.no_cert = parsed->no_cert;
  in.no_trace = parsed->no_trace;
  in.full = parsed->full;
  run_diagnostics(in, out);
  return 0;
}

void run_command_line(const std::vector<std::string>& args, const std::optional<std::string>& connect_host) {
  platform::attach_parent_console();
  int code = command_line(args, connect_host, std::cout);
  platform::detach_console();
  std::exit(code);
}

}  // namespace pellam::check
