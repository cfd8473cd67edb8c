#include "shell/page_bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "context/acl.hpp"
#include "pellam_bootstrap_script.hpp"
#include "platform/path_check.hpp"
#include "runtime/cpu_places.hpp"
#include "runtime/pool.hpp"
#include "shell/dialogs.hpp"
#include "shell/gtk_util.hpp"
#include "shell/reply_bodies.hpp"
#include "shell/scheme.hpp"
#include "shell/shell.hpp"

namespace pellam::shell {

std::string_view bootstrap_script() noexcept {
  auto b = pellam_bootstrap_script();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

PageEvents& page_events() {
  static auto* q = new PageEvents;
  return *q;
}

namespace {

constexpr std::string_view kHandlerName = "pellam";
// The page's path check (pellamInternals.checkPath), apart from the commands.
constexpr std::string_view kPathHandlerName = "pellamPath";

// The bytes' JSON array as a JSON string: digits and commas need no escapes.
std::string quoted_bytes_array(std::span<const std::uint8_t> bytes) {
  std::string out(command::bytes_json_array_max_size(bytes.size()) + 2, '"');
  char* end = command::write_bytes_json_array(bytes, out.data() + 1);
  *end++ = '"';
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// A GBytes over the value's own buffer, which it then owns: a large reply is
// not copied again. A copy would map, fault in and unmap as much memory
// again, under the process's memory-map lock, which the main loop waits on
// too.
template <class T>
GBytes* bytes_owning(T value) {
  auto* owned = new T(std::move(value));
  return g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<T*>(p); },
                                    owned);
}

// One page call's answer, queued for the page's callback behind the events
// sent before it. Answers once; a channel dropped without an answer fails the
// call instead of leaving it hanging. A small answer is made a JSON string
// here, on the answering thread, so the main loop only joins texts and a bad
// answer fails only its own call (the page parses each). A large one is kept
// in the reply bodies and only its reference travels in the script; the page
// fetches it through the URI scheme. A call whose page load has ended
// answers nowhere.
class PageReply final : public command::ReplyChannel {
 public:
  PageReply(std::uint64_t callback, std::uint64_t page, command::PageLoadPtr load)
      : callback_(callback), page_(page), load_(std::move(load)) {}
  ~PageReply() override {
    if (!answered_) send(false, R"("the command ended without a reply")");
  }
  void resolve_json(std::string json_text) override { send(true, std::move(json_text)); }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    if (!take()) return;
    if (bytes.size() < kReplyBodyThreshold || !load_) return push(true, quoted_bytes_array(bytes));
    push_kept(true, "bytes", bytes_owning(std::move(bytes)), "application/octet-stream");
  }
  void reject(nlohmann::json error) override { send(false, dump(error)); }

 private:
  bool take() {
    std::lock_guard lk(mu_);
    if (answered_) return false;
    answered_ = true;
    return !load_ || !load_->ended();
  }
  void send(bool ok, std::string text) {
    if (!take()) return;
    if (text.size() < kReplyBodyThreshold || !load_) return push(ok, dump(nlohmann::json(std::move(text))));
    push_kept(ok, "json", bytes_owning(std::move(text)), "application/json");
  }
  void push(bool ok, std::string payload) { page_events().push_reply(callback_, page_, ok, std::move(payload)); }
  void push_kept(bool ok, const char* kind, GBytes* body, const char* type) {
    auto id = reply_bodies().keep(load_, body, type);
    if (id) {
      return page_events().push_reply_ref(callback_, page_, ok,
                                          fmt::format(R"({{"id":"{}","kind":"{}"}})", *id, kind));
    }
    // No id: the page has gone, or none could be drawn.
    if (!load_->ended()) push(false, dump(nlohmann::json(dump("the reply could not be kept"))));
  }
  std::mutex mu_;
  bool answered_ = false;
  const std::uint64_t callback_;
  const std::uint64_t page_;
  const command::PageLoadPtr load_;
};

std::string arg_error(std::string_view key, std::string_view cmd, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, cause);
}

}  // namespace

PageBridge::PageBridge(const context::Context& ctx, CommandHandler commands, bool dialog_plugin)
    : ctx_(ctx), commands_(std::move(commands)), dialog_plugin_(dialog_plugin) {}

void PageBridge::start(std::weak_ptr<AppHandle> app) {
  app_ = std::move(app);
  page_events().set_sink([this](std::vector<PendingEvent>& batch) { deliver(batch); });
}

void PageBridge::add_handlers(WebKitUserContentManager* ucm) {
  // Page calls, and the Linux layer's path check beside them.
  struct ReplyHandler {
    PageBridge* bridge;
    void (PageBridge::*fn)(JSCValue*, WebKitScriptMessageReply*);
  };
  for (auto [name, fn] : {std::pair{kHandlerName, &PageBridge::on_message},
                          std::pair{kPathHandlerName, &PageBridge::on_path_check}}) {
    g_signal_connect_data(ucm, (std::string("script-message-with-reply-received::") + std::string(name)).c_str(),
                          to_cb(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r,
                                    gpointer p) -> gboolean {
                            auto* h = static_cast<ReplyHandler*>(p);
                            (h->bridge->*h->fn)(v, r);
                            return TRUE;
                          }),
                          new ReplyHandler{this, fn},
                          +[](gpointer p, GClosure*) { delete static_cast<ReplyHandler*>(p); }, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, std::string(name).c_str(), nullptr);
  }
}

void PageBridge::attach(WebKitWebView* view, GtkWindow* window, std::string label) {
  view_ = view;
  window_ = window;
  label_ = std::move(label);
  // A new document starts with no listeners, and what the document before
  // left queued runs for nobody: dropped unanswered.
  g_signal_connect(view_, "load-changed", to_cb(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     if (e != WEBKIT_LOAD_COMMITTED) return;
                     auto* bridge = static_cast<PageBridge*>(self);
                     bridge->listeners_.clear();
                     bridge->calls_.clear();
                     // Calls of the page before, wherever they wait, never start.
                     bridge->load_->end();
                     reply_bodies().drop_ended();
                     bridge->load_ = std::make_shared<command::PageLoad>(bridge->load_->id() + 1);
                   }),
                   this);
}

// One script per batch: every listener's message of every event and every
// reply, in order. The messages are JSON literals (ASCII only), never page
// text spliced in.
void PageBridge::deliver(std::vector<PendingEvent>& batch) {
  if (!view_) return;
  std::string js = "window.pellamInternals.deliverEvents([";
  const std::size_t empty = js.size();
  std::size_t size = js.size() + 3;
  for (const auto& e : batch) size += e.payload_json.size() + 64;
  js.reserve(size);
  for (const auto& e : batch) {
    if (e.callback) {
      if (js.size() > empty) js += ',';
      js += "{\"reply\":";
      js += std::to_string(e.callback);
      js += ",\"page\":";
      js += std::to_string(e.page);
      js += e.ok ? ",\"ok\":true," : ",\"ok\":false,";
      js += e.fetched ? "\"body\":" : "\"text\":";
      js += e.payload_json;
      js += '}';
      continue;
    }
    for (auto& [id, l] : listeners_) {
      if (l.event != e.event) continue;
      if (js.size() > empty) js += ',';
      js += "{\"event\":" + dump(e.event) + ",\"handler\":" + std::to_string(l.handler) + ",\"page\":" +
            std::to_string(l.page) + ",\"id\":" +
            std::to_string(id) + ",\"payload\":" + e.payload_json + "}";
    }
  }
  if (js.size() == empty) return;
  js += "]);";
  // What comes in while the page runs this gathers into the next script.
  page_events().on_the_way();
  webkit_web_view_evaluate_javascript(
      view_, js.c_str(), gssize(js.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(v);
        if (error) g_error_free(error);
        page_events().arrived();
      },
      nullptr);
}

bool PageBridge::page_is_local() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && is_own_page_uri(uri);
}

void PageBridge::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The message is one call or the calls the page made in one turn, in
  // order. It is answered at once, with null, or with the error when it
  // holds no call that could be answered (then none of it runs); each call's
  // answer goes to its callback.
  auto refuse = [&](const char* why) { webkit_script_message_reply_return_error_message(reply, dump(why).c_str()); };
  if (!jsc_value_is_string(value)) return refuse("malformed page call");
  char* raw = jsc_value_to_string(value);
  auto msg = nlohmann::json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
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
    for (auto& m : msg) calls_.push_back({std::move(m), origin, load_});
  } else {
    calls_.push_back({std::move(msg), origin, load_});
  }
  // The calls run a slice at a time, below redraws: a page that makes
  // thousands of calls at once must not hold the main loop meanwhile.
  if (calls_armed_) return;
  calls_armed_ = true;
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer self) -> gboolean {
    return static_cast<PageBridge*>(self)->run_calls() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }, this, nullptr);
}

bool PageBridge::run_calls() {
  constexpr gint64 kSliceMicros = 2000;
  const gint64 until = g_get_monotonic_time() + kSliceMicros;
  // The queue may have been dropped since the slice was armed.
  while (!calls_.empty()) {
    QueuedCall call = std::move(calls_.front());
    calls_.pop_front();
    run_call(std::move(call));
    if (g_get_monotonic_time() >= until) break;
  }
  calls_armed_ = !calls_.empty();
  return calls_armed_;
}

void PageBridge::run_call(QueuedCall call) {
  auto& msg = call.msg;
  auto channel =
      std::make_shared<PageReply>(msg["callback"].get<std::uint64_t>(), msg["page"].get<std::uint64_t>(), call.load);
  const std::string name = msg["cmd"].get_ref<const std::string&>();
  command::InvokeBody body = nlohmann::json::object();
  if (auto it = msg.find("raw"); it != msg.end() && it->is_array()) {
    command::RawBody bytes;
    bytes.reserve(it->size());
    for (auto& b : *it) {
      const auto* v = b.get_ptr<const nlohmann::json::number_unsigned_t*>();
      if (!v || *v > 255) return channel->reject("malformed page call");
      bytes.push_back(static_cast<std::uint8_t>(*v));
    }
    body = std::move(bytes);
  } else if (auto a = msg.find("args"); a != msg.end()) {
    body = std::move(*a);
  }

  auto route = context::route_command(ctx_.authority, context::registered_plugins(), name, label_,
                                      label_, call.origin);
  if (!route) {
    channel->reject(route.error());
    return;
  }
  if (auto* pc = std::get_if<context::PluginCommand>(&*route)) {
    const nlohmann::json* args = std::get_if<nlohmann::json>(&body);
    handle_plugin(*pc, args ? *args : nlohmann::json::object(), channel, msg["page"].get<std::uint64_t>());
    return;
  }
  if (!commands_ || !commands_(command::Invocation{name, std::move(body), channel, app_.lock(), call.load}))
    channel->reject(command::command_not_found_error(name));
}

// Only the program's own page may ask; the answer is the JSON text of the
// check, or null for anything else. The path may be on a share that does not
// answer, so it is looked at on a page call's thread within the check's bound
// and the page is answered from the main loop once that thread has the check.
void PageBridge::on_path_check(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto answer = [js, reply](const std::string& text) {
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  if (!page_is_local() || !jsc_value_is_string(value)) return answer("null");
  char* raw = jsc_value_to_string(value);
  std::string path = raw ? raw : "";
  g_free(raw);
  const bool absolute = !path.empty() && path.front() == '/';
  const auto ticket = runtime::next_call_ticket();
  const bool spawned = runtime::page_calls().spawn([ticket, path = std::move(path), answer] {
    runtime::OnCpu on(ticket);
    auto check = platform::check_path_within(path, runtime::Bound::within(platform::kPathCheckTime));
    on_main([answer, text = dump(platform::to_json(check))] { answer(text); });
  });
  if (!spawned) {
    platform::PathCheck c;
    c.absolute = absolute;
    c.unchecked = runtime::given_up_text(runtime::GivenUp::NoThread);
    answer(dump(platform::to_json(c)));
  }
}

void PageBridge::handle_plugin(const context::PluginCommand& pc, const nlohmann::json& args,
                               command::ReplyChannelPtr reply, std::uint64_t page) {
  if (pc.plugin == "event") return handle_event_plugin(pc.command, args, reply, page);
  if (pc.plugin == "dialog" && dialog_plugin_)
    return run_dialog_command(pc.command, args, std::move(reply), window_, ctx_.package.name);
  if (pc.plugin == "app" && pc.command == "name") return reply->resolve_json(dump(ctx_.package.name));
  if (pc.plugin == "app" && pc.command == "version")
    return reply->resolve_json(dump(context::to_string(ctx_.package.version)));
  reply->reject(context::command_not_found(pc.command));
}

void PageBridge::handle_event_plugin(const std::string& cmd, const nlohmann::json& args,
                                     const command::ReplyChannelPtr& reply, std::uint64_t page) {
  auto text_arg = [&](const char* key) -> const std::string* {
    auto it = args.is_object() ? args.find(key) : args.end();
    return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* event = text_arg("event");
  if (!event) return reply->reject(arg_error("event", cmd, "expected an event name"));
  if (cmd == "listen") {
    auto h = args.find("handler");
    if (h == args.end() || !h->is_number_unsigned()) return reply->reject(arg_error("handler", cmd, "expected a callback id"));
    const std::uint64_t id = next_listener_++;
    listeners_[id] = Listener{*event, *h->get_ptr<const nlohmann::json::number_unsigned_t*>(), page};
    return reply->resolve_json(std::to_string(id));
  }
  if (cmd == "unlisten") {
    auto e = args.find("eventId");
    if (e == args.end() || !e->is_number_unsigned()) return reply->reject(arg_error("eventId", cmd, "expected a listener id"));
    listeners_.erase(*e->get_ptr<const nlohmann::json::number_unsigned_t*>());
    return reply->resolve_json("null");
  }
  if (cmd == "emit" || cmd == "emit_to") {
    auto p = args.find("payload");
    page_events().push(*event, p == args.end() ? std::string("null") : dump(*p));
    page_events().flush();
    return reply->resolve_json("null");
  }
  reply->reject(context::command_not_found(cmd));
}

}  // namespace pellam::shell
