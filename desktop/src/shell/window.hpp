// The main window: a web view with the program's own data folders, the
// page's URI scheme, its start-up scripts and the bridge's handlers, in a
// GTK window made from the configuration. A close request goes to the
// program's handler first, which may keep the window (hidden to the tray).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "context/context.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell.hpp"

namespace pellam::shell {

// This process's own launch, given to the display after GTK's start as GTK
// takes it from the environment when it is there: the first window to map
// completes the launcher's notification (X11), the first focus uses the
// token (Wayland).
void set_display_launch_ids(const LaunchIds& ids);

class MainWindow final : public Window {
 public:
  struct Hooks {
    // May keep the window (WindowEvent::prevent_close).
    std::function<void(Window&, WindowEvent&)> window_event;
    // A close request nobody kept.
    std::function<void()> closed;
  };
  // The configuration's first window (none stops the program); `ctx`
  // outlives it.
  static std::unique_ptr<MainWindow> create(const context::Context& ctx, PageBridge& bridge, Hooks hooks);

  const std::string& label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_focus() override;
  void set_launch_ids(const LaunchIds& ids) override;
  WebKitWebView* view() const { return view_; }

 private:
  MainWindow(const context::Context& ctx, Hooks hooks) : ctx_(ctx), hooks_(std::move(hooks)) {}
  void build(PageBridge& bridge);

  const context::Context& ctx_;
  Hooks hooks_;
  std::string label_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

}  // namespace pellam::shell
