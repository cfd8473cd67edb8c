// The window shell on GTK 3 + WebKitGTK: window `main` from the context's
// configuration, the page served from the asset store through the "pellam"
// URI scheme, the page bridge (invoke with reply, events), the dialog plugin,
// the tray, session-end signals and the single-instance hand-over.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apphandle/app_handle.hpp"
#include "command/invocation.hpp"
#include "context/context.hpp"
#include "shell/single_instance.hpp"

namespace pellam::shell {

inline constexpr std::string_view kScheme = "pellam";
// The origin of the page: "pellam://localhost".
inline constexpr std::string_view kPageOrigin = "pellam://localhost";

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  // The launch a second start announced: the next show and focus use its
  // token and complete its start-up notification. Nothing where a window
  // cannot.
  virtual void set_launch_ids(const LaunchIds&) {}
};

enum class WindowEventKind { CloseRequested, Other };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  bool prevent_close = false;  // set by the handler to keep the window
  // Close requests only: whether a tray host (a StatusNotifier watcher or an
  // XEmbed system tray) can show the tray icon right now.
  bool tray_host = true;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

// The running application. The AppHandle side may be used from any thread;
// the operations below only on the main (GTK) thread.
class Application : public AppHandle {
 public:
  virtual AppHandlePtr handle() = 0;
  virtual Window* get_webview_window(std::string_view label) = 0;
  virtual const std::optional<context::IconImage>& default_window_icon() const = 0;
  // The tray menu is shown in the order given; menu events arrive on the
  // main thread.
  virtual std::expected<void, std::string> build_tray(const context::IconImage& icon,
                                                      const std::vector<TrayMenuItem>& menu,
                                                      std::function<void(const std::string& id)> on_menu_event) = 0;
};

struct Builder {
  // Called in the first process, on the main thread, for each second start.
  std::function<void(const AppHandlePtr&, SecondStart)> single_instance;
  bool dialog_plugin = false;
  // The program's own commands; false: not recognised.
  std::function<bool(command::Invocation)> command_handler;
  // Runs once on the main thread after window `main` exists and before any
  // page command; an error stops the program.
  std::function<std::expected<void, std::string>(Application&)> setup;
  std::function<void(Window&, WindowEvent&)> window_event;
  // SIGTERM / SIGHUP / SIGINT, on the main thread.
  std::function<void(Application&)> session_end;
  // The lock file of data that one process at a time may use (none: no
  // lock). Taken before the window and `setup`; a second process of the same
  // data hands over like a second start, or ends with an error after 5 s.
  std::function<std::optional<std::filesystem::path>()> data_lock;
  // Runs on the main thread once the loop has ended after an exit was
  // requested, while the data lock is still held.
  std::function<void(Application&)> before_exit;
};

// Runs the application until an exit is requested; its exit code. An error
// when the display cannot be opened. A second start hands over and gives 0.
// `launch` is this process's own launch (take_launch_ids_from_environment):
// the window answers it, or a second start hands it over.
std::expected<int, std::string> run_application(Builder builder, context::Context ctx,
                                                const std::vector<std::string>& args, const LaunchIds& launch = {});

// The page's start-up script: window.pellamInternals and window.pellam.
std::string_view bootstrap_script() noexcept;

}  // namespace pellam::shell
