// The update check: the feed against components.xml, the user's consent,
// the maintenance tool, and the hourly task that runs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apphandle/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "update_checker/installer_config.hpp"

namespace pellam::command {
struct CommandBodies;
}

namespace pellam::update_checker {

inline constexpr std::string_view kUpdateTarget = "desktop_lib::update_checker::update";

// A stalled or hostile feed must not hold a check for good.
struct FeedLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds request{60'000};
  std::size_t max_body = 8 * 1024 * 1024;
};

// Where a check looks; unset members mean the running program's path
// (/proc/self/exe) and Config's app_update_server_url.
struct CheckSettings {
  std::optional<std::filesystem::path> exe_path;
  std::optional<std::string> feed_url;
  FeedLimits limits;
};

// One whole check; failures end up in the log, nothing is returned (the
// first form never throws either).
void run_update_check(const AppHandlePtr& app);
void run_update_check(AppHandle& app, const CheckSettings& settings);

std::expected<bool, std::string> is_update_available(const std::filesystem::path& maintenance_dir,
                                                     const std::string& url, const FeedLimits& limits = {});
std::expected<std::vector<PackageInfo>, std::string> fetch_server_packages(const std::string& url,
                                                                           const FeedLimits& limits = {});
// The decision on two lists, with its log lines.
bool decide_update(const std::vector<PackageInfo>& server, const std::vector<PackageInfo>& local);

// Starts "<maintenance>/maintenancetool --updater --script <exe dir>/update.js"
// without waiting for it.
std::expected<void, std::string> launch_updater(const std::filesystem::path& maintenance_dir,
                                                const std::filesystem::path& exe_dir);

// The hourly task: a check at once, then one per hour of the steady clock.
void run_periodic_update_check(AppHandlePtr app);
// The same loop with its period, check and clock given, until `stop` is
// cancelled. A check that fails does not end it.
void run_periodic_update_check(const AppHandlePtr& app, runtime::Clock::duration period,
                               const std::function<void(const AppHandlePtr&)>& check,
                               const runtime::CancellationToken& stop,
                               runtime::TimerClock& clock = runtime::steady_timer_clock());

// True while an update question is on screen.
bool update_prompt_open();

namespace detail {
// Lets one test process start the tool more than once.
void forget_tool_start_for_tests();
}  // namespace detail

// The body of the page command check_for_updates.
void register_update_commands(command::CommandBodies& bodies);

}  // namespace pellam::update_checker
