/*
 * Shows GTK dialogs and carries their answers to whoever asked. A page command opens its dialog
 * and returns at once; a heap record goes to the dialog's response handler, which frees it and
 * answers the reply. A chooser with a default path first has that path looked at on a pool thread,
 * then comes back to the main loop to be shown. A worker's message dialog blocks the worker on a
 * shared hand-over until the main loop has the answer. The set-up failure dialog runs its own loop
 * and shares two main-thread variables with exit requests, which close it and decide the exit
 * code.
 */
#include "shell/dialogs.hpp"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "context/acl.hpp"
#include "platform/path_check.hpp"
#include "runtime/cpu_places.hpp"
#include "runtime/pool.hpp"
#include "runtime/fatal.hpp"
#include "shell/gtk_util.hpp"

namespace pellam::shell {
namespace fs = std::filesystem;

namespace {

// "stl" -> "*.[sS][tT][lL]": extensions match in any case, as on Windows.
std::string extension_pattern(const std::string& ext) {
  // Glob characters in the extension are put in brackets so that they match only themselves: "a*"
  // gives "*.[aA][*]". Digits and other characters pass through unchanged.
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += char(std::tolower(c));
      p += char(std::toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      p += '[';
      p += char(c);
      p += ']';
    } else {
      p += char(c);
    }
  }
  return p;
}

// What a response handler needs once the function that opened the dialog has returned. The
// handlers are plain function pointers and capture nothing, so this travels as their user data,
// and the handler that receives it deletes it.
struct DialogCall {
  command::ReplyChannelPtr reply;
  bool multiple = false;
  std::string kind;  // ask, confirm, message
};

// A text or a true member of the page's options; none when absent or of
// another kind.
std::optional<std::string> str(const nlohmann::json& o, const char* key) {
  auto it = o.is_object() ? o.find(key) : o.end();
  if (it != o.end() && it->is_string()) return it->get_ref<const std::string&>();
  return std::nullopt;
}
// Only a real JSON true counts: the text "true", the number 1 and a missing member all give false.
bool flag(const nlohmann::json& o, const char* key) {
  auto it = o.is_object() ? o.find(key) : o.end();
  return it != o.end() && it->is_boolean() && *it->get_ptr<const nlohmann::json::boolean_t*>();
}

// Where a chooser opens: the page's default path and what it names.
struct StartAt {
  std::string path;
  platform::PathCheck check;
};

void show_file_chooser(bool save, const nlohmann::json& opts, std::optional<StartAt> start,
                       command::ReplyChannelPtr reply, GtkWindow* parent) {
  // Folder and multiple selection apply to opening only; a save ignores both options.
  const bool directory = !save && flag(opts, "directory");
  auto* call = new DialogCall{std::move(reply), !save && flag(opts, "multiple"), {}};
  const std::string title = str(opts, "title").value_or(save ? "Save File" : directory ? "Select Folder" : "Open File");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dlg = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                               save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
  gtk_file_chooser_set_select_multiple(chooser, call->multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // A path that could not be looked at is not pointed at: the chooser would
  // go and list its share.
  if (start && start->check.unchecked.empty()) {
    // A folder is opened itself. Otherwise a save only gets the name filled in, so "/work/a.stl"
    // offers "a.stl" without going to /work, while an open points at the file in its folder.
    if (start->check.kind == "folder") gtk_file_chooser_set_current_folder(chooser, start->path.c_str());
    else if (save) gtk_file_chooser_set_current_name(chooser, fs::path(start->path).filename().c_str());
    else gtk_file_chooser_set_filename(chooser, start->path.c_str());
  } else if (start && save) {
    // Taking the last part of the path is text work and touches no disk, so the suggested name
    // survives even when the path could not be looked at.
    gtk_file_chooser_set_current_name(chooser, fs::path(start->path).filename().c_str());
  }
  if (auto f = opts.find("filters"); f != opts.end() && f->is_array()) {
    // A malformed entry is tolerated: a missing name becomes empty, and extensions that are not
    // texts are skipped.
    for (auto& filter : *f) {
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, str(filter, "name").value_or("").c_str());
      if (auto ex = filter.find("extensions"); ex != filter.end() && ex->is_array())
        for (auto& e : *ex)
          if (e.is_string()) gtk_file_filter_add_pattern(ff, extension_pattern(e.get_ref<const std::string&>()).c_str());
      // The chooser takes over the new filter's floating reference, so there is nothing to release
      // here.
      gtk_file_chooser_add_filter(chooser, ff);
    }
  }
  g_signal_connect(dlg, "response", to_cb(+[](GtkDialog* d, int response, gpointer p) {
                     // Takes back ownership of the record, so it is freed on each way out. The
                     // dialog is destroyed below, so this runs once per dialog.
                     std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(p));
                     nlohmann::json result;  // null: nothing chosen
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GtkFileChooser* c = GTK_FILE_CHOOSER(d);
                       if (call->multiple) {
                         result = nlohmann::json::array();
                         GSList* files = gtk_file_chooser_get_filenames(c);
                         // GTK hands over both the list and its strings: each string is freed
                         // after the JSON has copied it, and the list's own nodes after the loop.
                         for (GSList* i = files; i; i = i->next) {
                           result.push_back(static_cast<char*>(i->data));
                           g_free(i->data);
                         }
                         g_slist_free(files);
                       } else if (char* f = gtk_file_chooser_get_filename(c)) {
                         result = f;
                         g_free(f);
                       }
                     }
                     // The chosen names have to be read before this, as the chooser is the dialog
                     // itself.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     call->reply->resolve_json(dump(result));
                   }),
                   call);
  gtk_widget_show_all(dlg);
}

}  // namespace

void run_dialog_command(const std::string& cmd, const nlohmann::json& args, command::ReplyChannelPtr reply,
                        GtkWindow* parent, const std::string& app_name) {
  if (cmd == "open" || cmd == "save") {
    // The choosers' members sit one level down, under "options"; the message commands further on
    // read theirs from the arguments directly.
    const nlohmann::json opts = args.is_object() && args.contains("options") ? args["options"] : nlohmann::json::object();
    auto def = str(opts, "defaultPath");
    if (!def) return show_file_chooser(cmd == "save", opts, std::nullopt, std::move(reply), parent);
    // Whether the path is a folder is asked off the main loop: it may be on
    // a share that does not answer, and then the chooser opens where it
    // would without one.
    if (parent) g_object_ref(parent);
    // Drawn at the time of the call on the main thread, not when a pool thread gets round to the
    // job.
    const auto ticket = runtime::next_call_ticket();
    // The reply is copied into the job, not moved, because it is still needed below to reject the
    // call if the pool refuses the job. The extra reference on the parent keeps the window object
    // valid until the chooser has been made, even if the window is closed meanwhile.
    auto job = [ticket, save = cmd == "save", opts, path = std::move(*def), reply, parent]() mutable {
      runtime::OnCpu on(ticket);
      auto check = platform::check_path_within(path, runtime::Bound::within(platform::kPathCheckTime));
      // GTK may only be used from the main thread, so the result of the check goes back there
      // before a widget is made.
      on_main([save, opts = std::move(opts), start = StartAt{std::move(path), std::move(check)},
               reply = std::move(reply), parent]() mutable {
        show_file_chooser(save, opts, std::move(start), std::move(reply), parent);
        // Released only after the chooser has used the parent, and on the main thread, where the
        // last release may tear down the widget.
        if (parent) g_object_unref(parent);
      });
    };
    if (!runtime::page_calls().spawn(std::move(job))) {
      // The refused job will not reach its own release, so the reference is given back here.
      if (parent) g_object_unref(parent);
      reply->reject("background task failed");
    }
    return;
  }

  if (cmd == "ask" || cmd == "confirm" || cmd == "message") {
    const std::string message = str(args, "message").value_or("");
    // A kind other than "warning" or "error" is shown as plain information.
    const std::string kind = str(args, "kind").value_or("info");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR
                                                                                     : GTK_MESSAGE_INFO;
    // The page's text goes in as an argument to "%s", never as the format, so a message such as
    // "100% done" appears as written. No stock buttons are used because the labels can come from
    // the page.
    GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                            message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), str(args, "title").value_or(app_name).c_str());
    if (cmd == "ask") {
      gtk_dialog_add_button(GTK_DIALOG(dlg), str(args, "noButtonLabel").value_or("No").c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(GTK_DIALOG(dlg), str(args, "yesButtonLabel").value_or("Yes").c_str(), GTK_RESPONSE_YES);
    } else if (cmd == "confirm") {
      gtk_dialog_add_button(GTK_DIALOG(dlg), str(args, "cancelButtonLabel").value_or("Cancel").c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dlg), str(args, "okButtonLabel").value_or("Ok").c_str(), GTK_RESPONSE_OK);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(dlg), str(args, "okButtonLabel").value_or("Ok").c_str(), GTK_RESPONSE_OK);
    }
    auto* call = new DialogCall{std::move(reply), false, cmd};
    g_signal_connect(dlg, "response", to_cb(+[](GtkDialog* d, int response, gpointer p) {
                       std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(p));
                       gtk_widget_destroy(GTK_WIDGET(d));
                       if (call->kind == "message") return call->reply->resolve_json("null");
                       // Escape and the window's close button send GTK's delete response, which is
                       // neither of these, so dismissing an ask or a confirm answers false.
                       const bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
                       call->reply->resolve_json(yes ? "true" : "false");
                     }),
                     call);
    gtk_widget_show_all(dlg);
    return;
  }
  reply->reject(context::command_not_found(cmd));
}

bool wait_for_message_dialog(const AppHandle::MessageDialog& d) {
  // Shared by the waiting worker and the dialog's handler, so it lives until both have let go of
  // it.
  auto h = std::make_shared<Handoff<bool>>();
  on_main([h, d] {
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                            d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dlg), d.button.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
    // A signal's user data is a bare pointer, so a counted reference is placed on the heap for it;
    // the handler deletes that copy when the dialog is answered.
    auto* heap = new std::shared_ptr<Handoff<bool>>(h);
    g_signal_connect(dlg, "response", to_cb(+[](GtkDialog* dd, int response, gpointer p) {
                       std::unique_ptr<std::shared_ptr<Handoff<bool>>> hp(
                           static_cast<std::shared_ptr<Handoff<bool>>*>(p));
                       gtk_widget_destroy(GTK_WIDGET(dd));
                       // Only the button is consent; its close button and Escape are not.
                       (*hp)->set(response == GTK_RESPONSE_ACCEPT);
                     }),
                     heap);
    gtk_widget_show_all(dlg);
    gtk_window_present(GTK_WINDOW(dlg));
  });
  std::unique_lock lk(h->mu);
  // There is no time limit, as the user may take as long as they like. The condition is tested
  // under the lock, so an answer given before the wait begins is not missed. On the main thread
  // this would block the very loop that must show the dialog.
  runtime::wait_off_cpu(h->cv, lk, [&] { return h->value.has_value(); });
  return *h->value;
}

namespace {
// Main thread only: the failure dialog while it is open, and the exit asked
// for meanwhile.
GtkWidget* g_failure_dialog = nullptr;
// Set once and not cleared: the first code asked for stands.
std::optional<int> g_failure_exit;
// Past GTK's own responses, which are negative.
constexpr int kExitRequested = 1;
}  // namespace

void end_setup_failure_dialog(int code) {
  // With exits asked for with 0 and then 3, the second returns here and the process ends with 0.
  // Ordinary exit requests pass through here too; with no failure dialog open they just leave
  // their code behind.
  if (g_failure_exit) return;
  g_failure_exit = code;
  // Makes gtk_dialog_run return in stop_after_setup_failure, which then reads the code stored
  // above.
  if (g_failure_dialog) gtk_dialog_response(GTK_DIALOG(g_failure_dialog), kExitRequested);
}

void stop_after_setup_failure(const std::string& error) {
  // Written and flushed before the dialog opens, so the reason is on standard error even if the
  // process is ended while the dialog is up.
  const std::string line = "failed to set up the application: " + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  GtkWidget* dlg = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                          "Pellam could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", error.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), "Pellam");
  gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_CLOSE);
  // The text can be selected and copied into a message to support.
  if (GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dlg))) {
    // The list is a fresh copy that must be freed, but the labels in it still belong to the area.
    GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* l = labels; l; l = l->next)
      if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
    g_list_free(labels);
  }
  gtk_widget_show_all(dlg);
  // Return closes it, whatever label took the focus.
  if (GtkWidget* close = gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), GTK_RESPONSE_CLOSE))
    gtk_widget_grab_focus(close);
  gtk_window_present(GTK_WINDOW(dlg));
  // If an exit was already asked for, running the dialog would hold it up until someone closed it,
  // so that step is skipped. While it runs, its nested loop still serves main-loop tasks and
  // signals, which is how an exit request gets through to close it.
  if (!g_failure_exit) {
    g_failure_dialog = dlg;
    gtk_dialog_run(GTK_DIALOG(dlg));
    g_failure_dialog = nullptr;
  }
  // The dialog's own response is not looked at; only a stored exit code changes the result from 1.
  runtime::stop_process(g_failure_exit.value_or(1));
}

}  // namespace pellam::shell
