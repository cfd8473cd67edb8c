// APP_MODE: the application mode from the first "mode=" argument ("s3" by
// default), set once at start-up and read by the file transfers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellam::env {

// The value of the first argument (program path included) that begins with
// "mode=", else "s3".
std::string app_mode_from_args(const std::vector<std::string>& args);

// Stores the mode once; a second call is ignored and returns false.
bool set_app_mode(std::string mode);
// Fatal "App mode is not initialized!" before set_app_mode.
const std::string& app_mode();

}  // namespace pellam::env
