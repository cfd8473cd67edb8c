// The dialogs: the dialog plugin's file chooser and message dialogs for the
// page, shown without a nested loop and answered through the call's reply
// when they close; the native message dialog a task asks for; and the
// hand-over of an answer from the main thread to a waiting worker.
#pragma once

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "apphandle/app_handle.hpp"
#include "command/invocation.hpp"

namespace pellam::shell {

// One answer handed from the main thread to a waiting worker.
template <class T>
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void set(T v) {
    std::lock_guard lk(mu);
    value = std::move(v);
    cv.notify_all();
  }
};

// Main thread: the dialog plugin's command `cmd` (open, save, ask, confirm,
// message) over `parent` (may be null); a message dialog without a title of
// its own is titled `app_name`.
void run_dialog_command(const std::string& cmd, const nlohmann::json& args, command::ReplyChannelPtr reply,
                        GtkWindow* parent, const std::string& app_name);

// A worker thread: shows the dialog on the main loop and waits for it; true
// only when its button was pressed.
bool wait_for_message_dialog(const AppHandle::MessageDialog& dialog);

// Main thread, the loop not yet running: the set-up failed. Its text goes to
// standard error and into an error dialog; once that is closed the process
// ends with exit code 1, or with the code of an exit asked for meanwhile
// (a session end: 0).
[[noreturn]] void stop_after_setup_failure(const std::string& error);

// Main thread: an exit asked for while the failure dialog is up (or before it
// opens) closes it and ends the process with `code`.
void end_setup_failure_dialog(int code);

}  // namespace pellam::shell
