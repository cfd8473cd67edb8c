// The page bridge: page calls taken from the page's messages, queued and run
// a slice at a time on the main loop, each answered through a reply channel
// of its own; events and answers delivered to the page in batched scripts
// (page_events.hpp); the event plugin's listeners and the page's path check.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apphandle/app_handle.hpp"
#include "command/invocation.hpp"
#include "context/context.hpp"
#include "shell/page_events.hpp"

namespace pellam::shell {

// The events and answers on their way to the page. Never destroyed: worker
// threads may still emit while the process exits.
PageEvents& page_events();

class PageBridge {
 public:
  // The program's own commands; false: not recognised.
  using CommandHandler = std::function<bool(command::Invocation)>;
  // `ctx` outlives the bridge.
  PageBridge(const context::Context& ctx, CommandHandler commands, bool dialog_plugin);

  // Main thread, before the window: the application the commands run for;
  // events start flowing to the page.
  void start(std::weak_ptr<AppHandle> app);
  // The page's message handlers, on the content manager of the view to be.
  void add_handlers(WebKitUserContentManager* ucm);
  // The view the page lives in, and the window (labelled `label`) its
  // dialogs belong to.
  void attach(WebKitWebView* view, GtkWindow* window, std::string label);

 private:
  // A page call taken from its message, run later on the main loop.
  struct QueuedCall {
    nlohmann::json msg;
    context::CallOrigin origin;
    command::PageLoadPtr load;
  };
  struct Listener {
    std::string event;
    std::uint64_t handler;
    std::uint64_t page;  // the page load that listens: its events carry the mark
  };

  void deliver(std::vector<PendingEvent>& batch);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  bool run_calls();
  void run_call(QueuedCall call);
  void on_path_check(JSCValue* value, WebKitScriptMessageReply* reply);
  // `page`: the mark of the page load that made the call.
  void handle_plugin(const context::PluginCommand& pc, const nlohmann::json& args, command::ReplyChannelPtr reply,
                     std::uint64_t page);
  void handle_event_plugin(const std::string& cmd, const nlohmann::json& args, const command::ReplyChannelPtr& reply,
                           std::uint64_t page);
  bool page_is_local() const;

  const context::Context& ctx_;
  CommandHandler commands_;
  bool dialog_plugin_;
  std::weak_ptr<AppHandle> app_;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::string label_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_listener_ = 1;
  std::deque<QueuedCall> calls_;
  bool calls_armed_ = false;
  // The page load the calls that come in now belong to.
  command::PageLoadPtr load_ = std::make_shared<command::PageLoad>(1);
};

}  // namespace pellam::shell
