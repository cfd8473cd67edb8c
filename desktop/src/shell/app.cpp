// The application and its loop: GTK's start, the single-instance and
// data-folder hand-overs, the main window, page bridge and tray put
// together, the session-end signals, and the exit a task or the window asks
// for.
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <glib-unix.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/signals.hpp"
#include "runtime/cpu_places.hpp"
#include "runtime/exit_files.hpp"
#include "runtime/fatal.hpp"
#include "shell/dialogs.hpp"
#include "shell/gtk_util.hpp"
#include "shell/page_bridge.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace pellam::shell {
namespace fs = std::filesystem;

namespace {

class GtkApp final : public Application, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(Builder b, context::Context c)
      : builder_(std::move(b)), ctx_(std::move(c)), bridge_(ctx_, builder_.command_handler, builder_.dialog_plugin) {}

  // ---- AppHandle ----
  // Payloads are rendered here, on the emitting thread; the main loop only
  // joins the texts.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    page_events().push(event, payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  }
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
    page_events().push(event, payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  }
  void request_exit(int code) override {
    auto self = shared_from_this();
    on_main([self, code] {
      // The set-up failure's dialog runs a loop of its own.
      end_setup_failure_dialog(code);
      if (self->exit_code_) return;
      self->exit_code_ = code;
      if (self->loop_) g_main_loop_quit(self->loop_);
    });
  }

  std::expected<bool, std::string> focus_window(std::string_view label) override;
  bool message_dialog(const MessageDialog& dialog) override {
    if (std::this_thread::get_id() == main_thread_) runtime::fatal("message dialog requested on the main thread");
    return wait_for_message_dialog(dialog);
  }

  // ---- Application ----
  AppHandlePtr handle() override { return shared_from_this(); }
  Window* get_webview_window(std::string_view label) override {
    return main_ && main_->label() == label ? main_.get() : nullptr;
  }
  const std::optional<context::IconImage>& default_window_icon() const override { return ctx_.default_window_icon; }
  std::expected<void, std::string> build_tray(const context::IconImage& icon, const std::vector<TrayMenuItem>& menu,
                                              std::function<void(const std::string&)> on_menu_event) override {
    return tray_.build(ctx_.config.identifier, ctx_.config.product_name, icon, menu, std::move(on_menu_event));
  }

  std::expected<int, std::string> run(const std::vector<std::string>& args, const LaunchIds& launch);

 private:
  // A session end held since the start of main, before the loop's own
  // handlers took the signals: nothing of the shell exists yet to wait for.
  bool end_held_session() {
    if (!platform::held_end_signal()) return false;
    if (builder_.session_end) builder_.session_end(*this);
    return true;
  }

  Builder builder_;
  context::Context ctx_;
  PageBridge bridge_;
  Tray tray_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  GMainLoop* loop_ = nullptr;
  std::optional<int> exit_code_;
  std::unique_ptr<MainWindow> main_;
};

std::expected<bool, std::string> GtkApp::focus_window(std::string_view label) {
  auto focus = [self = shared_from_this(), label = std::string(label)]() -> std::expected<bool, std::string> {
    Window* w = self->get_webview_window(label);
    if (!w) return false;
    if (auto r = w->set_focus(); !r) return std::unexpected(r.error());
    return true;
  };
  if (std::this_thread::get_id() == main_thread_) return focus();
  auto h = std::make_shared<Handoff<std::expected<bool, std::string>>>();
  on_main([h, focus] { h->set(focus()); });
  std::unique_lock lk(h->mu);
  // The loop may be ending; the caller goes on without the focus then.
  if (!runtime::wait_until_off_cpu(h->cv, lk, runtime::deadline_in(std::chrono::seconds(10)), [&] { return h->value.has_value(); }))
    return std::unexpected("the window shell did not answer");
  return *h->value;
}

std::expected<int, std::string> GtkApp::run(const std::vector<std::string>& args, const LaunchIds& launch) {
  int argc = 0;
  char** argv = nullptr;
  main_thread_ = std::this_thread::get_id();
  // Desktops match a window to its launcher entry by this id: the Wayland
  // app_id and the instance part of X11's WM_CLASS are the program name.
  g_set_prgname(ctx_.config.identifier.c_str());
  if (end_held_session()) return 0;
  if (!gtk_init_check(&argc, &argv)) return std::unexpected("Failed to initialize GTK: cannot open the display");
  // The ids left the environment at the start of main; the display gets
  // them as GTK would have taken them from there.
  set_display_launch_ids(launch);
  // WM_CLASS's class part, what StartupWMClass names. After GTK's start,
  // which sets it from the program name.
  gdk_set_program_class("Pellam");

  // The session's end is taken from here on: a signal that comes while the
  // window is being made waits for the loop instead of killing the process.
  for (int sig : {SIGTERM, SIGHUP, SIGINT})
    g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
      auto* app = static_cast<GtkApp*>(self);
      if (app->builder_.session_end) app->builder_.session_end(*app);
      else app->request_exit(0);
      return G_SOURCE_CONTINUE;
    }, this);
  if (end_held_session()) return 0;

  // One copy per user: a second start hands over and ends.
  std::unique_ptr<InstanceServer> instance;
  SecondStart self;
  self.args = args;
  self.launch = launch;
  std::error_code ec;
  self.cwd = fs::current_path(ec).string();
  if (builder_.single_instance) {
    auto dir = instance_dir();
    if (!dir) return std::unexpected("single instance: " + dir.error());
    auto weak = weak_from_this();
    auto got = acquire_single_instance(*dir, ctx_.config.identifier, self, [weak](SecondStart s) {
      on_main([weak, s = std::move(s)]() mutable {
        if (auto app = weak.lock(); app && app->builder_.single_instance)
          app->builder_.single_instance(app, std::move(s));
      });
    });
    if (!got) return std::unexpected("single instance: " + got.error());
    if (std::holds_alternative<Secondary>(*got)) return 0;
    instance = std::move(std::get<Primary>(*got).server);
    runtime::remove_at_exit(instance->socket_path());
  }
  // One process per data folder too, whatever its runtime folder.
  std::unique_ptr<DataLock> data_lock;
  if (auto file = builder_.data_lock ? builder_.data_lock() : std::nullopt) {
    auto got = acquire_data_lock(*file, instance ? instance->socket_path() : fs::path(), self);
    if (!got) return std::unexpected(got.error());
    if (std::holds_alternative<Secondary>(*got)) return 0;
    data_lock = std::move(std::get<std::unique_ptr<DataLock>>(*got));
  }

  loop_ = g_main_loop_new(nullptr, FALSE);
  bridge_.start(weak_from_this());
  ctx_.assets->setup(*this);
  main_ = MainWindow::create(ctx_, bridge_, {builder_.window_event, [this] { request_exit(0); }});

  if (builder_.setup) {
    if (auto r = builder_.setup(*this); !r) {
      // A desktop program: the reason is shown, not only written to a
      // terminal nobody has open.
      (void)main_->hide();
      // A signal whose holding handler was still running when the loop's
      // handlers replaced it ends the dialog too.
      if (platform::held_end_signal() && !exit_code_ && builder_.session_end) builder_.session_end(*this);
      stop_after_setup_failure(r.error());
    }
  }

  const std::string start = std::string(kPageOrigin) + "/" + ctx_.config.app.windows.front().url;
  webkit_web_view_load_uri(main_->view(), start.c_str());

  // A signal whose holding handler was still running when the loop's
  // handlers replaced it.
  if (platform::held_end_signal() && !exit_code_ && builder_.session_end) builder_.session_end(*this);
  if (!exit_code_) g_main_loop_run(loop_);
  if (builder_.before_exit) builder_.before_exit(*this);
  return exit_code_.value_or(0);
}

}  // namespace

std::expected<int, std::string> run_application(Builder builder, context::Context ctx,
                                                const std::vector<std::string>& args, const LaunchIds& launch) {
  if (!ctx.assets) runtime::fatal("the application context has no assets");
  // The application lives until the process ends: tasks may still hold it.
  auto app = std::make_shared<GtkApp>(std::move(builder), std::move(ctx));
  static std::shared_ptr<GtkApp> keep;
  keep = app;
  return app->run(args, launch);
}

}  // namespace pellam::shell
