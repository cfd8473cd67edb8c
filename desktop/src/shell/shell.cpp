/*
 * Runs the program's window around a WebKit view and carries calls, answers and events between the
 * page and the program. run() settles which process may go on, creates the window and runs the
 * main loop. A page message is checked in on_message(), queued, run by run_call() and answered
 * through a PageReply, whose text joins the same queue as events; deliver() turns a batch of both
 * into one script. GTK objects, listeners and queued calls belong to the main thread, so other
 * threads hand their work over with on_main() or the event queue.
 */
#include "shell/shell.hpp"

#include "shell/page_events.hpp"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "context/acl.hpp"
#include "context/assets.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "pellam_bootstrap_script.hpp"
#include "platform/folders.hpp"
#include "platform/path_check.hpp"
#include "runtime/exit_files.hpp"
#include "runtime/fatal.hpp"

namespace pellam::gtk {
namespace fs = std::filesystem;

std::string_view bootstrap_script() noexcept {
  auto b = pellam_bootstrap_script();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

namespace {

constexpr std::string_view kTarget = log::targets::kShell;
constexpr std::string_view kHandlerName = "pellam";
// The page's path check (pellamInternals.checkPath), apart from the commands.
constexpr std::string_view kPathHandlerName = "pellamPath";

// Queues `f` for the main thread's loop. Always queued (never
// g_main_context_invoke, which may run it on a worker thread that happens to
// acquire the idle context), in call order.
void on_main(std::function<void()> f) {
  // The function lives on the heap because GLib's C interface carries only a pointer. The destroy
  // notifier deletes it, not the call itself, so it is freed too when the source goes away without
  // having run.
  auto* heap = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Never destroyed: worker threads may still emit while the process exits.
PageEvents& page_events() {
  static auto* q = new PageEvents;
  return *q;
}

// A callback for g_signal_connect (a function, not the macro, so lambda
// bodies may hold commas).
template <class F>
GCallback to_cb(F* f) {
  // GLib calls the function with the signal's own arguments, so F must match that signature
  // exactly; the cast hides a mismatch from the compiler.
  return reinterpret_cast<GCallback>(f);
}

// The origin itself or a path below it.
bool is_own_page_uri(std::string_view u) {
  // A prefix match alone would also accept a longer host name, so the next character must be a
  // slash or the end.
  return u.starts_with(kPageOrigin) && (u.size() == kPageOrigin.size() || u[kPageOrigin.size()] == '/');
}

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace); }

// Returns a new reference the caller must release, or null when a side is zero or the bytes do not
// fit the size. At four bytes a pixel, a 32 by 32 icon must have exactly 4096 bytes.
GdkPixbuf* pixbuf_from(const context::IconImage& icon) {
  auto bytes = icon.bytes();
  if (icon.width == 0 || icon.height == 0 || bytes.size() != std::size_t(icon.width) * icon.height * 4) return nullptr;
  GBytes* b = g_bytes_new(bytes.data(), bytes.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height),
                                           int(icon.width) * 4);
  g_bytes_unref(b);
  return p;
}

// A tray host: a StatusNotifier watcher on the session bus, or else an
// XEmbed system tray on the display (the indicator's fall-back).
bool tray_host_present() {
  // A failed connection or query counts as no watcher and falls through to the X11 test. The query
  // waits at most 1000 ms; the window's close handler makes it on the main thread, so the wait
  // holds up the loop.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    g_object_unref(bus);
    gboolean owned = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    if (owned) return true;
  }
  // Only an X11 display has this second kind of host. The tray owns a selection named after its
  // screen, so screen 0 is asked about _NET_SYSTEM_TRAY_S0, and no owner means no tray.
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(d);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(d), gdk_x11_get_xatom_by_name_for_display(d, name.c_str())) != None;
}

class GtkApp;

// One page call's answer, queued for the page's callback behind the events
// sent before it. Answers once; a channel dropped without an answer fails the
// call instead of leaving it hanging. The text is made a JSON string here, on
// the answering thread, so the main loop only joins texts and a bad answer
// fails only its own call (the page parses each).
class PageReply final : public command::ReplyChannel {
 public:
  PageReply(std::uint64_t callback, std::uint64_t page) : callback_(callback), page_(page) {}
  ~PageReply() override {
    // The text must itself be JSON, hence the quotes inside the raw string. The flag is read
    // without the lock because the last reference is going away and no other thread can be
    // answering.
    if (!answered_) send(false, R"("the command ended without a reply")");
  }
  void resolve_json(std::string json_text) override { send(true, std::move(json_text)); }
  void reject(nlohmann::json error) override { send(false, dump(error)); }

 private:
  void send(bool ok, std::string text) {
    {
      // When two threads answer the same call, the first to set the flag wins and the later answer
      // is dropped. The push comes after the lock is released.
      std::lock_guard lk(mu_);
      if (answered_) return;
      answered_ = true;
    }
    // The answer is JSON already and is wrapped once more as a JSON string: the result {"a":1} is
    // queued as "{\"a\":1}".
    page_events().push_reply(callback_, page_, ok, dump(nlohmann::json(std::move(text))));
  }
  std::mutex mu_;
  bool answered_ = false;
  const std::uint64_t callback_;
  const std::uint64_t page_;
};

// Wraps the GTK window without owning it. The methods call GTK directly, so they belong on the
// main thread, and they report success in each case because these GTK calls return nothing.
class MainWindow final : public Window {
 public:
  MainWindow(std::string label, GtkWidget* window) : label_(std::move(label)), window_(window) {}
  const std::string& label() const override { return label_; }
  std::expected<void, std::string> show() override {
    gtk_widget_show_all(window_);
    return {};
  }
  std::expected<void, std::string> hide() override {
    gtk_widget_hide(window_);
    return {};
  }
  std::expected<void, std::string> set_focus() override {
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  GtkWidget* widget() const { return window_; }

 private:
  std::string label_;
  GtkWidget* window_;
};

// handler is the page's own callback number; the key in listeners_ is the id the page gives back
// to unlisten.
struct Listener {
  std::string event;
  std::uint64_t handler;
};

// Must be owned by a shared_ptr, since handle(), request_exit() and run_call() take
// shared_from_this(). GLib signal handlers and idle sources hold a plain pointer instead and rely
// on run_application() keeping the object for good.
class GtkApp final : public Application, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(Builder b, context::Context c) : builder_(std::move(b)), ctx_(std::move(c)) {}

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
      // The first exit code stands; a later request finds it set and does nothing. Without a loop
      // yet only the code is recorded, and run() looks at it before starting the loop.
      if (self->exit_code_) return;
      self->exit_code_ = code;
      if (self->loop_) g_main_loop_quit(self->loop_);
    });
  }

  std::expected<bool, std::string> focus_window(std::string_view label) override;
  bool message_dialog(const MessageDialog& dialog) override;

  // ---- Application ----
  AppHandlePtr handle() override { return shared_from_this(); }
  // Null for another label and until create_window() has made the window. The application keeps
  // ownership.
  Window* get_webview_window(std::string_view label) override {
    return main_ && main_->label() == label ? main_.get() : nullptr;
  }
  const std::optional<context::IconImage>& default_window_icon() const override { return ctx_.default_window_icon; }
  std::expected<void, std::string> build_tray(const context::IconImage& icon, const std::vector<TrayMenuItem>& menu,
                                              std::function<void(const std::string&)> on_menu_event) override;

  std::expected<int, std::string> run(const std::vector<std::string>& args);

 private:
  void create_window();
  void deliver(std::vector<PendingEvent>& batch);
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  // A page call taken from its message, run later on the main loop.
  struct QueuedCall {
    nlohmann::json msg;
    context::CallOrigin origin;
  };
  bool run_calls();
  void run_call(QueuedCall call);
  void on_path_check(JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_plugin(const context::PluginCommand& pc, const nlohmann::json& args, command::ReplyChannelPtr reply);
  void handle_event_plugin(const std::string& cmd, const nlohmann::json& args, const command::ReplyChannelPtr& reply);
  void handle_dialog_plugin(const std::string& cmd, const nlohmann::json& args, command::ReplyChannelPtr reply);
  void serve(WebKitURISchemeRequest* request);
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool page_is_local() const;

  Builder builder_;
  context::Context ctx_;
  // Set again in run(). focus_window() and message_dialog() compare with it to tell whether
  // waiting for the loop would block the loop itself.
  std::thread::id main_thread_ = std::this_thread::get_id();
  GMainLoop* loop_ = nullptr;
  std::optional<int> exit_code_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<MainWindow> main_;
  // Emptied when a new document is committed, while next_listener_ keeps counting, so an id from
  // an earlier document does not name a listener of the present one.
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_listener_ = 1;
  AppIndicator* indicator_ = nullptr;
  bool tray_off_ = false;
  std::function<void(const std::string&)> on_tray_;
  std::vector<std::pair<GtkWidget*, std::string>> tray_items_;
  std::deque<QueuedCall> calls_;
  // True while the idle source for run_calls() is installed, which keeps a second one from being
  // added. Between slices it also means that calls_ is not empty.
  bool calls_armed_ = false;
};

// ---------------------------------------------------------------------------
// Events

// One script per batch: every listener's message of every event and every
// reply, in order. The messages are JSON literals (ASCII only), never page
// text spliced in.
void GtkApp::deliver(std::vector<PendingEvent>& batch) {
  if (!view_) return;
  std::string js = "window.pellamInternals.deliverEvents([";
  // Length of the bare opening. A longer text means an item is already there, which decides both
  // the comma and, at the end, whether there is anything to send.
  const std::size_t empty = js.size();
  std::size_t size = js.size() + 3;
  for (const auto& e : batch) size += e.payload_json.size() + 64;
  js.reserve(size);
  for (const auto& e : batch) {
    // A non-zero callback marks a reply, zero an event. on_message() refuses calls with callback
    // 0, so a reply cannot be taken for an event.
    if (e.callback) {
      if (js.size() > empty) js += ',';
      js += "{\"reply\":";
      js += std::to_string(e.callback);
      js += ",\"page\":";
      js += std::to_string(e.page);
      js += e.ok ? ",\"ok\":true,\"text\":" : ",\"ok\":false,\"text\":";
      js += e.payload_json;
      js += '}';
      continue;
    }
    // An event is written once for each matching listener and not at all when none matches. For
    // "tick" with payload 1, listener 3 and handler 7, the item is
    // {"event":"tick","handler":7,"id":3,"payload":1}.
    for (auto& [id, l] : listeners_) {
      if (l.event != e.event) continue;
      if (js.size() > empty) js += ',';
      js += "{\"event\":" + dump(e.event) + ",\"handler\":" + std::to_string(l.handler) + ",\"id\":" +
            std::to_string(id) + ",\"payload\":" + e.payload_json + "}";
    }
  }
  // Events nobody listens to need no script. This return stands before on_the_way() because
  // without a script no completion would follow to call arrived().
  if (js.size() == empty) return;
  js += "]);";
  // What comes in while the page runs this gathers into the next script.
  page_events().on_the_way();
  webkit_web_view_evaluate_javascript(
      view_, js.c_str(), gssize(js.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        // The script's value is not used, but finish must be called to collect it, and the value
        // or the error released. arrived() is called on failure too, as the counterpart of
        // on_the_way().
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(v);
        if (error) g_error_free(error);
        page_events().arrived();
      },
      nullptr);
}

// ---------------------------------------------------------------------------
// Page calls

bool GtkApp::page_is_local() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && is_own_page_uri(uri);
}

void GtkApp::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The message is one call or the calls the page made in one turn, in
  // order. It is answered at once, with null, or with the error when it
  // holds no call that could be answered (then none of it runs); each call's
  // answer goes to its callback.
  auto refuse = [&](const char* why) { webkit_script_message_reply_return_error_message(reply, dump(why).c_str()); };
  if (!jsc_value_is_string(value)) return refuse("malformed page call");
  char* raw = jsc_value_to_string(value);
  // The parser is told not to throw: bad JSON gives a discarded value, which is neither an array
  // nor an object and so fails answerable().
  auto msg = nlohmann::json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  // A call needs non-zero unsigned numbers for callback and page, and a string cmd. run_call()
  // reads these without checking again, so a looser test here would let its conversions throw, or
  // let a reply pass for an event.
  auto answerable = [](const nlohmann::json& m) {
    auto number = [&](const char* key) -> std::uint64_t {
      auto it = m.find(key);
      const auto* v = it != m.end() ? it->get_ptr<const nlohmann::json::number_unsigned_t*>() : nullptr;
      return v ? *v : 0;
    };
    if (!m.is_object() || !number("callback") || !number("page")) return false;
    auto cmd = m.find("cmd");
    return cmd != m.end() && cmd->is_string();
  };
  // One bad entry refuses the entire array, and an empty array is refused too: a message is queued
  // whole or not at all.
  if (msg.is_array() ? msg.empty() || !std::all_of(msg.begin(), msg.end(), answerable) : !answerable(msg))
    return refuse("malformed page call");
  {
    JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
  }
  // Who asked is fixed now: the page may have moved on by the time it runs.
  const auto origin = page_is_local() ? context::CallOrigin::own_page()
                                      : context::CallOrigin::remote(webkit_web_view_get_uri(view_) ?: "");
  if (msg.is_array()) {
    for (auto& m : msg) calls_.push_back({std::move(m), origin});
  } else {
    calls_.push_back({std::move(msg), origin});
  }
  // The calls run a slice at a time, below redraws: a page that makes
  // thousands of calls at once must not hold the main loop meanwhile.
  if (calls_armed_) return;
  // One idle source serves the queue however many messages arrive; calls added while it is
  // installed are picked up by the run_calls() already due.
  calls_armed_ = true;
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer self) -> gboolean {
    return static_cast<GtkApp*>(self)->run_calls() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }, this, nullptr);
}

bool GtkApp::run_calls() {
  constexpr gint64 kSliceMicros = 2000;
  const gint64 until = g_get_monotonic_time() + kSliceMicros;
  // At least one call runs per slice. front() needs a non-empty queue, which holds because the
  // source is installed only after a push and kept only while calls remain. The clock is read
  // between calls: calls of 0.5 ms run about four to a slice, while a single call of 50 ms runs to
  // its end.
  do {
    QueuedCall call = std::move(calls_.front());
    calls_.pop_front();
    run_call(std::move(call));
  } while (!calls_.empty() && g_get_monotonic_time() < until);
  // The flag and the source go together: returning false removes the source, and the next message
  // installs a new one.
  calls_armed_ = !calls_.empty();
  return calls_armed_;
}

void GtkApp::run_call(QueuedCall call) {
  auto& msg = call.msg;
  // Made before anything can fail, so each early return below still answers the page, by reject()
  // or at the latest by the channel's destructor.
  auto channel = std::make_shared<PageReply>(msg["callback"].get<std::uint64_t>(), msg["page"].get<std::uint64_t>());
  const std::string name = msg["cmd"].get_ref<const std::string&>();
  command::InvokeBody body = nlohmann::json::object();
  // Bytes travel as an array of numbers under raw, which goes before args. If raw is present but
  // not an array, args is used; with neither, the body stays an empty object.
  if (auto it = msg.find("raw"); it != msg.end() && it->is_array()) {
    command::RawBody bytes;
    bytes.reserve(it->size());
    for (auto& b : *it) {
      // Each element must be an unsigned integer up to 255; 256, -1 or 1.5 rejects the call
      // instead of being cut to a byte.
      const auto* v = b.get_ptr<const nlohmann::json::number_unsigned_t*>();
      if (!v || *v > 255) return channel->reject("malformed page call");
      bytes.push_back(static_cast<std::uint8_t>(*v));
    }
    body = std::move(bytes);
  } else if (auto a = msg.find("args"); a != msg.end()) {
    body = std::move(*a);
  }

  // The origin is the one recorded when the message came in, not the view's present address. No
  // command runs before the route is settled, and a routing error goes to the page as the
  // rejection.
  auto route = context::route_command(ctx_.authority, context::registered_plugins(), name, main_->label(),
                                      main_->label(), call.origin);
  if (!route) {
    channel->reject(route.error());
    return;
  }
  if (auto* pc = std::get_if<context::PluginCommand>(&*route)) {
    // Plugin commands take JSON only; a call with raw bytes reaches them as an empty object.
    const nlohmann::json* args = std::get_if<nlohmann::json>(&body);
    handle_plugin(*pc, args ? *args : nlohmann::json::object(), channel);
    return;
  }
  // False from the handler is answered as an unknown command. The channel is shared, so a command
  // may keep it after run_call() returns and answer later from another thread; the rejection here
  // has no effect if an answer was already given.
  if (!builder_.command_handler ||
      !builder_.command_handler(command::Invocation{name, std::move(body), channel, shared_from_this()}))
    channel->reject(command::command_not_found_error(name));
}

// Only the program's own page may ask; the answer is the JSON text of the
// check, or null for anything else.
void GtkApp::on_path_check(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Answered at once instead of being queued with the calls. The page gets a string holding JSON
  // text in both cases: "null" here is four characters, not a JavaScript null.
  std::string answer = "null";
  if (page_is_local() && jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    answer = dump(platform::to_json(platform::check_path(raw ? raw : "")));
    g_free(raw);
  }
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// For key "handler" and command "listen" the text reads: invalid args `handler` for command
// `listen`: expected a callback id.
std::string arg_error(std::string_view key, std::string_view cmd, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, cause);
}

// The dialog commands exist only when the builder enables them; otherwise they end in the
// not-found rejection, like a plugin or command not named here.
void GtkApp::handle_plugin(const context::PluginCommand& pc, const nlohmann::json& args,
                           command::ReplyChannelPtr reply) {
  if (pc.plugin == "event") return handle_event_plugin(pc.command, args, reply);
  if (pc.plugin == "dialog" && builder_.dialog_plugin) return handle_dialog_plugin(pc.command, args, reply);
  if (pc.plugin == "app" && pc.command == "name") return reply->resolve_json(dump(ctx_.package.name));
  if (pc.plugin == "app" && pc.command == "version")
    return reply->resolve_json(dump(context::to_string(ctx_.package.version)));
  reply->reject(context::command_not_found(pc.command));
}

void GtkApp::handle_event_plugin(const std::string& cmd, const nlohmann::json& args,
                                 const command::ReplyChannelPtr& reply) {
  auto text_arg = [&](const char* key) -> const std::string* {
    // For arguments that are not an object the iterator is end(), which the next line turns into
    // null. The pointer refers into args and is good only while args lives.
    auto it = args.is_object() ? args.find(key) : args.end();
    return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  // Required for each command here, even unlisten, which then goes by the id alone.
  const std::string* event = text_arg("event");
  if (!event) return reply->reject(arg_error("event", cmd, "expected an event name"));
  if (cmd == "listen") {
    auto h = args.find("handler");
    if (h == args.end() || !h->is_number_unsigned()) return reply->reject(arg_error("handler", cmd, "expected a callback id"));
    // The id goes back as a bare number in JSON text. Listening twice with the same event and
    // handler makes two listeners, and the event is delivered to both.
    const std::uint64_t id = next_listener_++;
    listeners_[id] = Listener{*event, *h->get_ptr<const nlohmann::json::number_unsigned_t*>()};
    return reply->resolve_json(std::to_string(id));
  }
  if (cmd == "unlisten") {
    auto e = args.find("eventId");
    if (e == args.end() || !e->is_number_unsigned()) return reply->reject(arg_error("eventId", cmd, "expected a listener id"));
    // An unknown or already removed id erases nothing and still succeeds.
    listeners_.erase(*e->get_ptr<const nlohmann::json::number_unsigned_t*>());
    return reply->resolve_json("null");
  }
  if (cmd == "emit" || cmd == "emit_to") {
    auto p = args.find("payload");
    // A missing payload is sent as null. The event is pushed before the answer, so the page's own
    // event is queued ahead of the reply to its call.
    page_events().push(*event, p == args.end() ? std::string("null") : dump(*p));
    page_events().flush();
    return reply->resolve_json("null");
  }
  reply->reject(context::command_not_found(cmd));
}

// ---------------------------------------------------------------------------
// Dialogs: shown without a nested loop; the answer goes through the reply.

// "stl" -> "*.[sS][tT][lL]": extensions match in any case, as on Windows.
std::string extension_pattern(const std::string& ext) {
  std::string p = "*.";
  // unsigned char, because std::isalpha is undefined for negative values. Digits and dots pass
  // unchanged, so "3mf" gives "*.3[mM][fF]"; the glob characters are put in brackets so that they
  // match themselves.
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

// Handed to a dialog's response handler as a plain pointer; the handler owns it and frees it after
// answering.
struct DialogCall {
  command::ReplyChannelPtr reply;
  bool multiple = false;
  std::string kind;  // ask, confirm, message
};

// A matching branch builds a dialog, moves the reply into a DialogCall and returns at once; the
// response handler answers later from the main loop. reply is moved only after a command has
// matched, so the rejection at the end still has it.
void GtkApp::handle_dialog_plugin(const std::string& cmd, const nlohmann::json& args, command::ReplyChannelPtr reply) {
  GtkWindow* parent = main_ ? GTK_WINDOW(main_->widget()) : nullptr;
  // Both readers treat a missing key, a wrong type and a non-object as not given, so a malformed
  // option falls back to its default instead of failing the call.
  auto str = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.is_object() ? o.find(key) : o.end();
    if (it != o.end() && it->is_string()) return it->get_ref<const std::string&>();
    return std::nullopt;
  };
  auto flag = [](const nlohmann::json& o, const char* key) {
    auto it = o.is_object() ? o.find(key) : o.end();
    return it != o.end() && it->is_boolean() && *it->get_ptr<const nlohmann::json::boolean_t*>();
  };

  if (cmd == "open" || cmd == "save") {
    const nlohmann::json opts = args.is_object() && args.contains("options") ? args["options"] : nlohmann::json::object();
    const bool save = cmd == "save";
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
    // An existing folder is opened. Otherwise a save dialog takes the last part as the suggested
    // name, so "parts/lid.stl" gives "lid.stl", and an open dialog is pointed at the file. The
    // error_code form keeps an unreadable path from throwing.
    if (auto def = str(opts, "defaultPath")) {
      std::error_code ec;
      if (fs::is_directory(*def, ec)) gtk_file_chooser_set_current_folder(chooser, def->c_str());
      else if (save) gtk_file_chooser_set_current_name(chooser, fs::path(*def).filename().c_str());
      else gtk_file_chooser_set_filename(chooser, def->c_str());
    }
    if (auto f = opts.find("filters"); f != opts.end() && f->is_array()) {
      for (auto& filter : *f) {
        GtkFileFilter* ff = gtk_file_filter_new();
        gtk_file_filter_set_name(ff, str(filter, "name").value_or("").c_str());
        if (auto ex = filter.find("extensions"); ex != filter.end() && ex->is_array())
          for (auto& e : *ex)
            if (e.is_string()) gtk_file_filter_add_pattern(ff, extension_pattern(e.get_ref<const std::string&>()).c_str());
        gtk_file_chooser_add_filter(chooser, ff);
      }
    }
    g_signal_connect(dlg, "response", to_cb(+[](GtkDialog* d, int response, gpointer p) {
                       // Ownership is taken back first, so the call data is freed on each way out.
                       // Closing the dialog without a button also arrives here as a response, so
                       // the page gets its answer then too.
                       std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(p));
                       nlohmann::json result;  // null: nothing chosen
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GtkFileChooser* c = GTK_FILE_CHOOSER(d);
                         // With multiple set the answer is an array even for one file; a cancelled
                         // dialog gives null in both modes.
                         if (call->multiple) {
                           result = nlohmann::json::array();
                           GSList* files = gtk_file_chooser_get_filenames(c);
                           for (GSList* i = files; i; i = i->next) {
                             result.push_back(static_cast<char*>(i->data));
                             // GTK hands over the names and the list separately: each name is
                             // released here, the list cells after the loop.
                             g_free(i->data);
                           }
                           g_slist_free(files);
                         } else if (char* f = gtk_file_chooser_get_filename(c)) {
                           result = f;
                           g_free(f);
                         }
                       }
                       gtk_widget_destroy(GTK_WIDGET(d));
                       call->reply->resolve_json(dump(result));
                     }),
                     call);
    gtk_widget_show_all(dlg);
    return;
  }

  if (cmd == "ask" || cmd == "confirm" || cmd == "message") {
    const std::string message = str(args, "message").value_or("");
    const std::string kind = str(args, "kind").value_or("info");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR
                                                                                     : GTK_MESSAGE_INFO;
    // The "%s" keeps percent signs in the page's text from being read as format directives. A kind
    // other than warning or error is shown as information.
    GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                            message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), str(args, "title").value_or(ctx_.package.name).c_str());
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
                       // No, Cancel and the dialog's close button, which arrives as
                       // GTK_RESPONSE_DELETE_EVENT, give false.
                       const bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
                       call->reply->resolve_json(yes ? "true" : "false");
                     }),
                     call);
    gtk_widget_show_all(dlg);
    return;
  }
  reply->reject(context::command_not_found(cmd));
}

// ---------------------------------------------------------------------------
// Focus and the native message dialog asked for by tasks

namespace {
// One answer handed from the main thread to a waiting worker.
template <class T>
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  void set(T v) {
    // Written under the lock the waiter tests it with, so a wake-up cannot be missed. A waiter
    // must test the value, since set() may run before the wait begins.
    std::lock_guard lk(mu);
    value = std::move(v);
    cv.notify_all();
  }
};
}  // namespace

std::expected<bool, std::string> GtkApp::focus_window(std::string_view label) {
  // The label is copied because the text behind the view may be gone when the queued function
  // runs. An unknown window gives false, a failed focus the error.
  auto focus = [self = shared_from_this(), label = std::string(label)]() -> std::expected<bool, std::string> {
    Window* w = self->get_webview_window(label);
    if (!w) return false;
    if (auto r = w->set_focus(); !r) return std::unexpected(r.error());
    return true;
  };
  // On the main thread the work is done directly: queueing it and waiting would block the very
  // loop that has to run it.
  if (std::this_thread::get_id() == main_thread_) return focus();
  // Shared, not on the stack: after the ten-second limit this function returns, and a late set()
  // must still find the object alive.
  auto h = std::make_shared<Handoff<std::expected<bool, std::string>>>();
  on_main([h, focus] { h->set(focus()); });
  std::unique_lock lk(h->mu);
  // The loop may be ending; the caller goes on without the focus then.
  if (!h->cv.wait_for(lk, std::chrono::seconds(10), [&] { return h->value.has_value(); }))
    return std::unexpected("the window shell did not answer");
  return *h->value;
}

bool GtkApp::message_dialog(const MessageDialog& d) {
  // The wait below would keep the loop from showing the dialog it waits for.
  if (std::this_thread::get_id() == main_thread_) fatal("message dialog requested on the main thread");
  auto h = std::make_shared<Handoff<bool>>();
  on_main([h, d] {
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                            d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dlg), d.button.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
    // The signal carries only a plain pointer, so a shared_ptr on the heap holds the handoff until
    // the response, when the handler frees it.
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
  // No time limit, unlike focus_window(): the user may take as long as they like to answer.
  h->cv.wait(lk, [&] { return h->value.has_value(); });
  return *h->value;
}

// ---------------------------------------------------------------------------
// Assets and navigation

void GtkApp::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = context::serve_asset(*ctx_.assets, path ? path : "/");
  // A failed lookup must finish the request as well, or the page's load would stay open. WebKit
  // copies the error, so it is freed here.
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The asset's bytes are moved, not copied: GBytes points into the heap vector, and the free
  // function deletes it when the last reference is dropped.
  auto* bytes = new std::vector<unsigned char>(std::move(served->bytes));
  GBytes* gb = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                          [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, bytes);
  const gint64 size = gint64(g_bytes_get_size(gb));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  g_bytes_unref(gb);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  // The page's fetch() sees only these headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  // This call takes ownership of the headers, which is why only the response and the stream are
  // released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// True tells WebKit the decision is settled; false leaves it to the default handling. The cast
// below holds only for the two types let through here, as a response decision is another class.
bool GtkApp::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string_view u = uri ? uri : "";
  // A request without an address is refused as an empty string, and a new window is refused even
  // for the program's own page.
  if (!is_own_page_uri(u) || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    log::warn(kTarget, "Refused navigation to {}", u);
    webkit_policy_decision_ignore(decision);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Tray

std::expected<void, std::string> GtkApp::build_tray(const context::IconImage& icon,
                                                    const std::vector<TrayMenuItem>& menu,
                                                    std::function<void(const std::string&)> on_menu_event) {
  // Only a finished build or a missing session bus counts as built. After a bad icon or a failed
  // write neither is set, and the caller may try again.
  if (indicator_ || tray_off_) return std::unexpected("the tray is already built");
  // The indicator speaks to the desktop over the session bus and crashes
  // without one; the program then runs without a tray.
  GError* bus_err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_err);
  if (!bus) {
    log::warn(kTarget, "No session bus, the tray is not shown: {}", bus_err ? bus_err->message : "unknown error");
    if (bus_err) g_error_free(bus_err);
    tray_off_ = true;
    return {};
  }
  g_object_unref(bus);
  GdkPixbuf* pix = pixbuf_from(icon);
  if (!pix) return std::unexpected("the tray icon is not a valid RGBA picture");
  // The indicator takes its icon from a file; keep it in the private runtime folder.
  auto dir = instance_dir();
  if (!dir) {
    g_object_unref(pix);
    return std::unexpected(dir.error());
  }
  // The process id keeps two running copies from writing the same file.
  const std::string name = ctx_.config.identifier + "-tray-" + std::to_string(::getpid());
  const fs::path file = *dir / (name + ".png");
  GError* err = nullptr;
  const bool saved = gdk_pixbuf_save(pix, file.c_str(), "png", &err, nullptr);
  g_object_unref(pix);
  if (!saved) {
    std::string e = err ? err->message : "cannot write the tray icon";
    if (err) g_error_free(err);
    return std::unexpected(e);
  }
  remove_at_exit(file);
  GtkWidget* gmenu = gtk_menu_new();
  on_tray_ = std::move(on_menu_event);
  tray_items_.clear();
  for (auto& item : menu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(mi, item.enabled);
    tray_items_.emplace_back(mi, item.id);
    gtk_menu_shell_append(GTK_MENU_SHELL(gmenu), mi);
  }
  // The handlers get the application, not the item's id, so an activation searches tray_items_ for
  // the widget. The list must stay as it is while the menu exists; the test at the top of
  // build_tray() keeps it from being replaced.
  for (auto& [mi, id] : tray_items_)
    g_signal_connect(mi, "activate", to_cb(+[](GtkMenuItem* w, gpointer self) {
                       auto* app = static_cast<GtkApp*>(self);
                       for (auto& [m, id] : app->tray_items_)
                         if (m == GTK_WIDGET(w) && app->on_tray_) app->on_tray_(id);
                     }),
                     this);
  gtk_widget_show_all(gmenu);
  // The icon is named by its absolute path: setting an icon theme path
  // makes the indicator read past the end of GTK's search-path array.
  indicator_ = app_indicator_new(ctx_.config.identifier.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_menu(indicator_, GTK_MENU(gmenu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// ---------------------------------------------------------------------------
// Window and run

void GtkApp::create_window() {
  // Only the first configured window is created. run() reads front() again for the start address
  // and relies on this check.
  if (ctx_.config.app.windows.empty()) fatal("the configuration has no window");
  const context::WindowConfig& wc = ctx_.config.app.windows.front();

  const bool automation = [] {
    const char* a = std::getenv("PELLAM_AUTOMATION");
    return a && std::string_view(a) == "1";
  }();

  std::string data_dir, cache_dir;
  if (auto d = platform::local_app_data_dir()) data_dir = (*d / ctx_.config.identifier).string();
  if (const char* c = g_get_user_cache_dir()) cache_dir = (fs::path(c) / ctx_.config.identifier).string();
  // An empty string stands for a folder that could not be determined and is passed as null, which
  // leaves the choice to WebKit.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
      cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  // The scheme has to be registered before run() loads the start address, which this handler
  // serves.
  webkit_web_context_register_uri_scheme(
      web_context_, std::string(kScheme).c_str(),
      +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkApp*>(self)->serve(r); }, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());

  if (automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     to_cb(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* app = static_cast<GtkApp*>(self);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, app->ctx_.package.name.c_str());
                       webkit_application_info_set_version(info, guint64(app->ctx_.package.version.major),
                                                           guint64(app->ctx_.package.version.minor),
                                                           guint64(app->ctx_.package.version.patch));
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // The existing view is handed out, so an automation session drives the
                       // program's own window. view_ is created further down, which is why the
                       // handler reads it when the signal comes and not here.
                       g_signal_connect(session, "create-web-view",
                                        to_cb(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          return static_cast<GtkApp*>(self)->view_;
                                        }),
                                        self);
                     }),
                     this);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Scripts run in the order added, before the page's own, and in the top frame only. The string
  // copy gives WebKit the closing NUL that a string_view does not promise.
  auto add_script = [&](std::string_view source) {
    std::string s(source);
    WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  };
  add_script(bootstrap_script());
  if (ctx_.page_scripts)
    for (auto s : *ctx_.page_scripts) add_script(s);
  // Page calls, and the Linux layer's path check beside them.
  struct ReplyHandler {
    GtkApp* app;
    void (GtkApp::*fn)(JSCValue*, WebKitScriptMessageReply*);
  };
  // Both handlers share one callback; the ReplyHandler passed with it says which method to call
  // and is deleted by GLib with the closure. The signal is connected before the name is
  // registered, so that no message arrives unheard.
  for (auto [name, fn] : {std::pair{kHandlerName, &GtkApp::on_message}, std::pair{kPathHandlerName, &GtkApp::on_path_check}}) {
    g_signal_connect_data(ucm, (std::string("script-message-with-reply-received::") + std::string(name)).c_str(),
                          to_cb(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r,
                                    gpointer p) -> gboolean {
                            auto* h = static_cast<ReplyHandler*>(p);
                            (h->app->*h->fn)(v, r);
                            // TRUE says the reply is taken care of; both methods answer it before
                            // they return.
                            return TRUE;
                          }),
                          new ReplyHandler{this, fn},
                          +[](gpointer p, GClosure*) { delete static_cast<ReplyHandler*>(p); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, std::string(name).c_str(), nullptr);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference to the content manager. The view itself starts as a floating
  // reference, which the window takes over in gtk_container_add().
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, wc.devtools.value_or(false));
  g_signal_connect(view_, "decide-policy",
                   to_cb(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer self) -> gboolean { return static_cast<GtkApp*>(self)->decide_policy(d, t); }),
                   this);
  // A new document starts with no listeners.
  g_signal_connect(view_, "load-changed", to_cb(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     if (e == WEBKIT_LOAD_COMMITTED) static_cast<GtkApp*>(self)->listeners_.clear();
                   }),
                   this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), int(wc.width), int(wc.height));
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), wc.skip_taskbar);
  gtk_window_set_keep_above(GTK_WINDOW(window), wc.always_on_top);
  if (ctx_.default_window_icon) {
    // A bad icon leaves the window without one instead of failing the start. The default icon also
    // covers windows opened later, such as dialogs.
    if (GdkPixbuf* pix = pixbuf_from(*ctx_.default_window_icon)) {
      gtk_window_set_icon(GTK_WINDOW(window), pix);
      gtk_window_set_default_icon(pix);
      g_object_unref(pix);
    }
  }
  if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  g_signal_connect(window, "delete-event", to_cb(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* app = static_cast<GtkApp*>(self);
                     // Tray presence is looked up at each close request, as a host may come or go
                     // while the program runs.
                     WindowEvent ev{WindowEventKind::CloseRequested, false, tray_host_present()};
                     if (app->builder_.window_event) app->builder_.window_event(*app->main_, ev);
                     if (ev.prevent_close) return TRUE;
                     // TRUE in both cases keeps GTK from destroying the window, to which main_ and
                     // view_ hold plain pointers. The program ends through the loop instead.
                     app->request_exit(0);
                     return TRUE;
                   }),
                   this);
  // Set before the window is shown, because the close handler dereferences main_.
  main_ = std::make_unique<MainWindow>(wc.label, window);
  if (wc.visible) gtk_widget_show_all(window);
  else gtk_widget_realize(window);
}

std::expected<int, std::string> GtkApp::run(const std::vector<std::string>& args) {
  int argc = 0;
  char** argv = nullptr;
  main_thread_ = std::this_thread::get_id();
  // The window's class (WM_CLASS "pellam", "Pellam") is what the launcher
  // entry's StartupWMClass names.
  g_set_prgname("pellam");
  gdk_set_program_class("Pellam");
  if (!gtk_init_check(&argc, &argv)) return std::unexpected("Failed to initialize GTK: cannot open the display");

  // One copy per user: a second start hands over and ends.
  std::unique_ptr<InstanceServer> instance;
  // What this start hands to a copy already running. The error_code form leaves cwd empty instead
  // of throwing when the folder cannot be read.
  SecondStart self;
  self.args = args;
  std::error_code ec;
  self.cwd = fs::current_path(ec).string();
  if (builder_.single_instance) {
    auto dir = instance_dir();
    if (!dir) return std::unexpected("single instance: " + dir.error());
    // Weak, and locked only on the main thread, so a queued second start does not by itself keep
    // the application alive.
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
    remove_at_exit(instance->socket_path());
  }
  // One process per data folder too, whatever its runtime folder.
  std::unique_ptr<DataLock> data_lock;
  if (auto file = builder_.data_lock ? builder_.data_lock() : std::nullopt) {
    // instance and data_lock are locals of run(), so they are held through the main loop and let
    // go when it returns. The path is empty when single_instance is off.
    auto got = acquire_data_lock(*file, instance ? instance->socket_path() : fs::path(), self);
    if (!got) return std::unexpected(got.error());
    if (std::holds_alternative<Secondary>(*got)) return 0;
    data_lock = std::move(std::get<std::unique_ptr<DataLock>>(*got));
  }

  // The order matters: request_exit() needs the loop to quit it, events need the sink, and the
  // builder's setup may ask for the window, so it runs after create_window().
  loop_ = g_main_loop_new(nullptr, FALSE);
  page_events().set_sink([this](std::vector<PendingEvent>& batch) { deliver(batch); });
  ctx_.assets->setup(*this);
  create_window();

  // These callbacks run from the main loop, not in signal context, so they may call ordinary code.
  // The sources stay installed and handle a repeated signal again. With a session_end callback the
  // exit is left to it.
  for (int sig : {SIGTERM, SIGHUP, SIGINT})
    g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
      auto* app = static_cast<GtkApp*>(self);
      if (app->builder_.session_end) app->builder_.session_end(*app);
      else app->request_exit(0);
      return G_SOURCE_CONTINUE;
    }, this);

  // Setup ends before the start address is loaded, so no call of that page can reach a program
  // that is half set up.
  if (builder_.setup) {
    if (auto r = builder_.setup(*this); !r) fatal("failed to set up the application: " + r.error());
  }

  const std::string start = std::string(kPageOrigin) + "/" + ctx_.config.app.windows.front().url;
  webkit_web_view_load_uri(view_, start.c_str());

  // Skipped when an exit has already been handled: request_exit() acts only once, so nothing would
  // quit a loop started after it.
  if (!exit_code_) g_main_loop_run(loop_);
  return exit_code_.value_or(0);
}

}  // namespace

std::expected<int, std::string> run_application(Builder builder, context::Context ctx,
                                                const std::vector<std::string>& args) {
  // run() and serve() use the assets without a test of their own.
  if (!ctx.assets) fatal("the application context has no assets");
  // The application lives until the process ends: tasks may still hold it.
  auto app = std::make_shared<GtkApp>(std::move(builder), std::move(ctx));
  static std::shared_ptr<GtkApp> keep;
  keep = app;
  return app->run(args);
}

}  // namespace pellam::gtk
