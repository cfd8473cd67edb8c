/*
 * Checks that the program's path exists, runs it with one argument and blocks until it ends.
 * Failures are logged here before they are returned, so a caller need not log the text again.
 */
#include <sys/stat.h>

#include "integration/integration.hpp"
#include "log/log.hpp"
#include "platform/process.hpp"

namespace pellam::integration {

std::expected<void, std::string> run_external_tool(const std::string& program, const std::string& argument) {
  struct stat st {};
  if (program.empty() || ::stat(program.c_str(), &st) != 0) {
    std::string text = "Error: Path \"" + program + "\" does not exist!";
    log::error(kLogTarget, "{}", text);
    return std::unexpected(text);
  }
  auto status = platform::run_and_wait(program, {argument});
  if (!status) {
    log::error(kLogTarget, "Failed to execute command: {}", status.error());
    // The cause stays in the log; the caller gets a fixed text.
    return std::unexpected(std::string("Failed to execute command"));
  }
  if (!status->success()) {
    std::string text = "Command failed with status: " + status->text();
    log::error(kLogTarget, "{}", text);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace pellam::integration
