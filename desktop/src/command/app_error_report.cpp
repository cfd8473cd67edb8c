/*
 * Splits an error in two: the log gets the message with its causes, while the returned report, and
 * so its JSON, carries the message alone.
 */
#include "command/app_error_report.hpp"

#include <fmt/format.h>

#include "command/json_text.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace pellam::command {

nlohmann::json AppErrorReport::to_json() const {
  return nlohmann::json{{"kind", kind}, {"message", clean_string(message)}};
}

AppErrorReport make_app_error_report(std::string_view message, std::span<const std::string> causes) {
  std::string full(message);
  if (!causes.empty()) {
    full += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      // The number is right-aligned in five columns, so 0 to 9 follow four blanks and 10 follows
      // three.
      if (causes.size() >= 2)
        full += fmt::format("\n{:>5}: {}", i, causes[i]);
      else
        full += fmt::format("\n    {}", causes[i]);
    }
  }
  log::error(log::targets::kLib, "{}", full);
  return AppErrorReport{"error", std::string(message)};
}

}  // namespace pellam::command
