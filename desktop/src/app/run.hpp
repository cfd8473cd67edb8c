// The windowed application: built and run once start-up is done.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "command/project_sync_queue.hpp"
#include "shell/shell.hpp"

namespace pellam::app {

struct StartupContext {
  std::vector<std::string> args;  // the program path first
  shell::LaunchIds launch;        // taken out of the environment by main
};

// Runs the application until it quits; the process's exit code (1 when the
// window system cannot be reached).
int run(const StartupContext& context);

// The set-up hook: tray, long-running tasks, managed state, offline store.
std::expected<void, std::string> setup_app(shell::Application& app, command::ProjectSyncQueue queue,
                                           command::ProjectSyncReceiver receiver);

}  // namespace pellam::app
