// AppErrorReport: the error form of set_settings and get_tooth_implants_info,
// the JSON object {"kind":"error","message":<text>}.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellam::command {

struct AppErrorReport {
  std::string kind = "error";
  std::string message;

  nlohmann::json to_json() const;
};

// Builds the report of an error whose own message is `message`, caused by
// `causes` (outermost first). Logs the full form at ERROR: the message and,
// with causes, a blank line, "Caused by:" and one line per cause indented by
// four blanks (numbered from 0 when there are two or more). The page sees the
// message alone. Cannot fail.
AppErrorReport make_app_error_report(std::string_view message, std::span<const std::string> causes = {});

}  // namespace pellam::command
