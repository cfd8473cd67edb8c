/*
 * Pins down the command line in the order a start passes through it: whether the arguments ask for
 * the command line or the window, the pre-check of the words, the parser, the help texts, and
 * finally command_line, which joins these and gives the exit code. Most tests walk a table of
 * argument lists and compare whole strings, so a change of wording, blank lines or line ends shows
 * up as a failure. No network check is run here; the inputs to command_line all end in a text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "check/cli.hpp"

using namespace pellam::check;

namespace {
// Puts a program path first, as in a real argument vector, so the words under test begin at index
// 1.
std::vector<std::string> words(std::initializer_list<const char*> w) {
  std::vector<std::string> v{"/usr/bin/pellam"};
  v.insert(v.end(), w.begin(), w.end());
  return v;
}
// The tail of some pre-check messages. It has no newline at its end, unlike `more` in the parser's
// test, because command_line adds the last one.
const std::string kA = "\n\nFor more information, try '--help'.";
}  // namespace

// A slash, a backslash or a drive-like "C:" in the first argument means window mode, as does
// having no argument; an empty word, an option or a plain word means the command line. In "é:" the
// colon is the third byte, so looking at the second byte alone would miss it.
TEST(CheckCli, PathLikeFirstArgumentsLeadToWindowMode) {
  struct Case {
    std::vector<std::string> args;
    bool cli;
  } cases[] = {
      {{"/p"}, false},         {{"/p", "C:"}, false},      {{"/p", "D:"}, false},     {{"/p", "/x"}, false},
      {{"/p", "a\\b"}, false}, {{"/p", "x"}, true},        {{"/p", ""}, true},        {{"/p", "check"}, true},
      {{"/p", "mode=local"}, true}, {{"/p", "é:"}, false}, {{"/p", "é"}, true},        {{"/p", "-v"}, true},
  };
  // The first case holds only the program path, so the failure text must not reach for args[1]
  // there.
  for (auto& c : cases) EXPECT_EQ(is_cli_invocation(c.args), c.cli) << (c.args.size() > 1 ? c.args[1] : "");
}

// No message means the words may go on to the parser, not that they are valid: "check extra"
// passes here and is refused there. A word standing as an option's value is skipped, so "-u -- -h"
// passes with "--" as the value. "-v" is accepted before "check" but refused after it. The tail kA
// follows unknown subcommands, a lone "-" and the glued "-p443", but not the other unexpected
// arguments.
TEST(CheckCli, PreCheckRefusesWordsWithItsThreeMessages) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> message;
  } cases[] = {
      {words({"check"}), std::nullopt},
      {words({"help"}), "error: unrecognized subcommand 'help'" + kA},
      {words({"mode=local"}), "error: unrecognized subcommand 'mode=local'" + kA},
      {words({""}), "error: unrecognized subcommand ''" + kA},
      {words({"-x"}), "error: unexpected argument '-x' found"},
      {words({"check", "-x"}), "error: unexpected argument '-x' found"},
      {words({"-"}), "error: unexpected argument '-' found" + kA},
      {words({"check", "-p443"}), "error: unexpected argument '-p443' found" + kA},
      {words({"check", "-v"}), "error: unexpected argument '-v' found"},
      {words({"check", "--version"}), "error: unexpected argument '--version' found"},
      {words({"--url=x", "check"}), "error: unexpected argument '--url=x' found"},
      {words({"check", "--bogus=1"}), "error: unexpected argument '--bogus=1' found"},
      {words({"check", "--port=443"}), std::nullopt},
      {words({"check", "-p", "-1"}), std::nullopt},  // the value word is not looked at
      {words({"check", "extra"}), std::nullopt},
      {words({"check", "check"}), std::nullopt},
      {words({"-v", "check", "--full"}), std::nullopt},
      {words({"--help"}), std::nullopt},
      {words({"check", "-u", "--", "-h"}), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(validate_cli_args(c.args), c.message) << c.args.back();
}

// The result is either a check to run or a text to print. The version takes the second way as
// well, so an empty result does not by itself mean that the arguments were wrong.
TEST(CheckCli, ParserGivesACheckOrItsText) {
  // Mixes the forms "--port=443" and "-u host.example" to show that both ways of giving a value
  // work in one call.
  auto ok = parse_cli(words({"check", "--port=443", "-u", "host.example", "--no-cert", "--full"}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->url, "host.example");
  EXPECT_EQ(ok->port, 443);
  EXPECT_TRUE(ok->no_cert);
  EXPECT_FALSE(ok->no_trace);
  EXPECT_TRUE(ok->full);
  auto defaults = parse_cli(words({"check"}));
  ASSERT_TRUE(defaults);
  // A missing --url stays unset, while "--url=" below gives an empty string; the two must remain
  // distinct.
  EXPECT_EQ(defaults->url, std::nullopt);
  EXPECT_EQ(defaults->port, 80);
  auto empty = parse_cli(words({"check", "--url="}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->url, "");

  const std::string more = "\n\nFor more information, try '--help'.\n";
  // Only surplus words and repeated options show the usage line; bad or missing values end with
  // `more` alone.
  const std::string usage = "\n\nUsage: pellam check [OPTIONS]" + more;
  // The port cases differ in how far they get: "abc" is no number, 70000 is one out of range, and
  // "--port=-1" reaches that same range check. In "-p -1" the second word is taken for an option,
  // so the value counts as missing. In "-v check --full" the version wins over the check.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {words({"-v", "check", "--full"}), "Pellam 1.9.0\n"},
      {words({"--version"}), "Pellam 1.9.0\n"},
      {words({"check", "--port", "abc"}), "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string" + more},
      {words({"check", "--port", "70000"}), "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535" + more},
      {words({"check", "--port=-1"}), "error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535" + more},
      {words({"check", "-p", "-1"}), "error: a value is required for '--port <PORT>' but none was supplied" + more},
      {words({"check", "-u"}), "error: a value is required for '--url <URL>' but none was supplied" + more},
      {words({"check", "extra"}), "error: unexpected argument 'extra' found" + usage},
      {words({"check", "check"}), "error: unexpected argument 'check' found" + usage},
      {words({"check", "--full", "--full"}), "error: the argument '--full' cannot be used multiple times" + usage},
      {words({"check", "--url=-oProxy=x"}),
       "error: invalid value '-oProxy=x' for '--url <URL>': a host name can't start with '-' or hold white space "
       "or control characters" + more},
      {words({"check", "--url", "a b"}),
       "error: invalid value 'a b' for '--url <URL>': a host name can't start with '-' or hold white space or "
       "control characters" + more},
  };
  for (auto& c : cases) {
    auto r = parse_cli(c.args);
    ASSERT_FALSE(r) << c.args.back();
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(CheckCli, HelpTexts) {
  // The first argument picks the form: false gives the short help, compared here in full; true
  // gives the long one further down.
  EXPECT_EQ(top_help(false, "pellam"),
            "Pellam CLI - Network Diagnostic Tool\n"
            "\n"
            "Usage: pellam [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  check  Run connection diagnostics\n"
            "\n"
            "Options:\n"
            "  -v, --version  Print version\n"
            "  -h, --help     Print help (see more with '--help')\n");
  EXPECT_EQ(check_help(false, "pellam"),
            "Run connection diagnostics\n"
            "\n"
            "Usage: pellam check [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -u, --url <URL>    Target server hostname\n"
            "  -p, --port <PORT>  Target port number [default: 80]\n"
            "      --no-cert      Skip SSL/TLS certificate check\n"
            "      --no-trace     Skip traceroute (faster)\n"
            "      --full         Full detailed diagnostics\n"
            "  -v, --version      Print version\n"
            "  -h, --help         Print help (see more with '--help')\n");

  // Long forms: the descriptions line by line, comments in their columns.
  auto top = top_help(true, "pellam");
  // The examples say "Pellam.exe" although the name passed in is "pellam", so they are fixed text.
  const std::string top_head =
      "\n\nPellam Network Diagnostic Tool\n\nTroubleshoot connection issues between Pellam and cloud services.\n\n"
      "EXAMPLES:\n"
      "    Pellam.exe check                                           # Standard diagnostics\n"
      "    Pellam.exe check --no-trace                                # Quick check (skip traceroute)\n"
      "    Pellam.exe check --no-trace --no-cert                      # Fastest check\n"
      "    Pellam.exe check --full                                    # Detailed diagnostics\n"
      "    Pellam.exe check -u localhost                              # Check staging server\n"
      "    Pellam.exe check -u localhost -p 443                       # Custom server and port\n"
      "    Pellam.exe check --url example.com --port 8080             # Long form flags\n"
      "    Pellam.exe --version                                       # Show version\n"
      "    Pellam.exe -v                                              # Show version (short)\n";
  // Only the beginning is compared, with the whole text printed on a mismatch; the options after
  // it are covered by the single search below.
  EXPECT_TRUE(top.starts_with(top_head)) << top;
  EXPECT_NE(top.find("  -h, --help\n          Print help (see a summary with '-h')\n"), std::string::npos) << top;

  auto chk = check_help(true, "pellam");
  const std::string chk_head =
      "\nPerforms the following checks:\n"
      "  1. DNS Resolution    - Verifies hostname resolves to IP address\n"
      "  2. Ping Test         - Tests ICMP connectivity (may be blocked)\n"
      "  3. Port Connectivity - Tests TCP connection to application port\n"
      "  4. Traceroute        - Maps network path to server (optional)\n"
      "  5. SSL/TLS Check     - Validates server certificate (optional)\n"
      "\nEXAMPLES:\n"
      "    Pellam.exe check                          # Default: 127.0.0.1:80\n"
      "    Pellam.exe check --no-trace               # Skip slow traceroute\n"
      "    Pellam.exe check --no-cert                # Skip certificate check\n"
      "    Pellam.exe check --full                   # More pings, more hops, longer timeouts\n"
      "    Pellam.exe check -u example.com           # Check different server\n"
      "    Pellam.exe check -p 443                   # Check different port\n"
      "    Pellam.exe check -u example.com -p 8080   # Custom server and port\n"
      "\nCOMMON ISSUES:\n"
      "    DNS fails      -> Check internet connection or DNS settings\n"
      "    Ping blocked   -> Normal, many servers block ICMP\n"
      "    Port closed    -> Firewall blocking or server down\n"
      "    Cert error     -> Clock sync issue or expired certificate\n"
      "\nUsage: pellam check [OPTIONS]\n";
  // The head runs through the usage line, so the description, the examples and their order are all
  // fixed up to there.
  EXPECT_TRUE(chk.starts_with(chk_head)) << chk;
}

// Words refused by the pre-check give exit code 1, while the parser's texts give 0, even for a bad
// port. The output opens with an empty line and one newline is added after the text. Parser texts
// already end with a newline and so close with an empty line; pre-check messages do not.
TEST(CheckCli, CommandLineExitCodesAndFirstEmptyLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {words({"-v"}), 0, "\nPellam 1.9.0\n\n"},
      {words({"help"}), 1, "\nerror: unrecognized subcommand 'help'" + kA + "\n"},
      {words({"check", "--port", "abc"}), 0,
       "\nerror: invalid value 'abc' for '--port <PORT>': invalid digit found in string\n\nFor more information, "
       "try '--help'.\n\n"},
  };
  for (auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(command_line(c.args, "127.0.0.1:47443", out), c.code);
    EXPECT_EQ(out.str(), c.out);
  }
  // Cuts the port off the server address; an address without a colon comes back whole.
  EXPECT_EQ(default_check_host("h.example:80"), "h.example");
  EXPECT_EQ(default_check_host("bare"), "bare");
}
