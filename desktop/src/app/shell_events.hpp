// Tray menu, window close, session end, second start and quit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "apphandle/app_handle.hpp"
#include "shell/shell.hpp"

namespace pellam::app {

// The application handle recorded once at set-up for the session end; a
// second offer is dropped.
void set_app_handle(AppHandlePtr handle);
AppHandlePtr app_handle();

void show_and_focus_main(shell::Application& app);
void handle_tray_menu_event(shell::Application& app, const std::string& id);
void handle_window_event(shell::Window& window, shell::WindowEvent& event);
// SIGTERM / SIGHUP / SIGINT: the session is ending.
void handle_session_end(shell::Application& app);
void focus_main_window(const AppHandlePtr& app, const shell::SecondStart& second_start);

// Starts the desktop scanner program of the settings with the one argument
// `arg` in its own folder, without waiting for the program; nothing when its
// path does not exist. A path without a parent folder is logged under
// `log_target`. Reads the settings on the calling thread.
void start_scanner_application(std::string_view arg, std::string_view log_target);

// The same on a task, after the starts asked for before it; returns at once.
void start_scanner_application_soon(std::string_view arg, std::string_view log_target);

// Asks the desktop scanner program of the settings to quit ("--quit"), after
// the starts asked for before; returns once it is started (or found
// missing).
void quit_scanner_application();

// Returns once every start asked for so far is done (each read of the
// settings is bounded): nothing the exit frees is then in use by one.
void wait_for_scanner_starts();

// The update check the tray runs (the update checker's run_update_check);
// none until that module is wired in.
using UpdateCheck = std::function<void(const AppHandlePtr&)>;
void set_update_check(UpdateCheck check);

// Whether the check's update question is on screen (the update checker's
// update_prompt_open); none until that module is wired in.
void set_update_prompt_probe(std::function<bool()> probe);

// Quitting waits this long at most for its update check to reach its
// question, so a stalled feed cannot keep the program from ending; a question
// on screen is waited for until the user answers.
inline constexpr std::chrono::seconds kQuitUpdateCheckLimit{120};

// Tasks of the tray items.
void check_updates_from_tray(AppHandlePtr app);
void quit_from_tray(AppHandlePtr app, std::chrono::milliseconds check_limit = kQuitUpdateCheckLimit);

}  // namespace pellam::app
