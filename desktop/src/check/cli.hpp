// The command-line mode: `pellam check ...` runs the connection diagnostic
// instead of opening a window.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::check {

inline constexpr std::string_view kCommandName = "Pellam";
inline constexpr std::string_view kVersion = PELLAM_VERSION;

// The parsed `check` subcommand.
struct Check {
  std::optional<std::string> url;
  std::uint16_t port = 80;
  bool no_cert = false;
  bool no_trace = false;
  bool full = false;
};

// True when the first argument after the program path does not look like a
// path: it holds neither "\" nor "/" and its second character is not ":".
bool is_cli_invocation(const std::vector<std::string>& args);

// The words check done before the parser sees them; the refusal message of
// the first word refused (without a final line break).
std::optional<std::string> validate_cli_args(const std::vector<std::string>& args);

// Parses the words after the program path (args[0] gives the usage name).
// Anything but a Check is the text to print: help, version or an error
// (ending in a line break).
std::expected<Check, std::string> parse_cli(const std::vector<std::string>& args);

// Help texts; `long_form` is --help, else -h.
std::string top_help(bool long_form, std::string_view bin);
std::string check_help(bool long_form, std::string_view bin);

// The connect host's text up to its first ":".
std::string default_check_host(const std::optional<std::string>& connect_host);

// The whole mode, writing to `out`; returns the exit code (1 only for a word
// the pre-check refuses).
int command_line(const std::vector<std::string>& args, const std::optional<std::string>& connect_host,
                 std::ostream& out);

// command_line on standard output, then ends the process with its code.
[[noreturn]] void run_command_line(const std::vector<std::string>& args,
                                   const std::optional<std::string>& connect_host);

}  // namespace pellam::check
