/*
 * Turns notification texts from the service into page events. A spawned task receives each text
 * from the broadcast channel and passes it to handle, which tells a new case, a project id and a
 * reset apart by the form of the text. The last two use the project table that the hand-over calls
 * fill, under its lock.
 */
#include <cctype>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "model/page_records.hpp"
#include "projectmanagerservice/projectmanagerservice.hpp"

namespace pellam::projectmanagerservice {

namespace {

// False when the run would pass the end, so callers may ask for a range without checking the
// length first. The cast is needed because isxdigit is undefined for negative char values.
bool hex_run(std::string_view s, std::size_t from, std::size_t n) {
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The groups of 8, 4, 4, 4 and 12 digits start at 0, 9, 14, 19 and 24, with hyphens between them:
// 32 digits and 4 hyphens make 36.
bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  return hex_run(s, 0, 8) && s[8] == '-' && hex_run(s, 9, 4) && s[13] == '-' && hex_run(s, 14, 4) && s[18] == '-' &&
         hex_run(s, 19, 4) && s[23] == '-' && hex_run(s, 24, 12);
}

// Keeps empty pieces: "a||b" gives "a", "" and "b", and an empty text gives one empty piece. The
// views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_bars(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    auto bar = text.find('|');
    out.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    text = text.substr(bar + 1);
  }
}

void handle(const AppHandlePtr& app, const std::string& text) {
  if (text.starts_with("NEW_CASE_")) {
    const auto fields = split_bars(text);
    // The first field is the tag itself, so "NEW_CASE_1|Ann|red" carries its values in fields 1
    // and 2. Further fields are ignored.
    if (fields.size() < 3) {
      log::warn(kLogTarget, "Malformed NEW_CASE notification: {}", text);
    } else {
      const model::NewCasePayload payload{std::string(fields[1]), std::string(fields[2])};
      log::info(kLogTarget, "🔔 ON_NOTIFY Received NEW_CASE notification: {}", text);
      // Members in the payload's own order (name, then color).
      app->emit_ordered("create_new_case_intraoral",
                        nlohmann::ordered_json::parse(model::serialize_new_case_payload(payload)));
      log::info(kLogTarget, "✅ Emitted create_new_case_intraoral event");
    }
  }
  if (is_uuid_text(text)) {
    auto& table = projects();
    std::lock_guard lk(table.mu);
    auto it = table.map.find(text);
    // An entry added without a project has no id to report, so it emits nothing.
    if (it != table.map.end() && it->second.project) {
      // The project's own id goes to the page, not the table key, so it keeps any parentheses the
      // key has lost.
      const std::string id = it->second.project->id;
      log::info(kLogTarget, "📡 Emitting dynamic_scan_project for: {}", id);
      app->emit("dynamic_scan_project", nlohmann::json(id));
    }
    return;
  }
  if (text == "0") {
    log::info(kLogTarget, "🔄 Reset signal received");
    {
      auto& table = projects();
      std::lock_guard lk(table.mu);
      table.map.clear();
    }
    app->emit("dynamic_scan_reset", nlohmann::json("0"));
  }
}

// Runs until the receiver reports an error other than lagging, blocking in recv between texts.
void on_notify_listener(AppHandlePtr app, runtime::BroadcastReceiver<std::string> rx) {
  log::info(kLogTarget, "🔔 Notification listener ON_NOTIFY started");
  for (;;) {
    auto text = rx.recv();
    if (!text) {
      if (text.error().kind == runtime::BroadcastRecvError::Kind::Lagged) {
        // Fell behind: the oldest texts are gone; go on with what is kept.
        log::warn(kLogTarget, "⚠️ Notification listener lagged behind, skipped {} notifications",
                  text.error().skipped);
        continue;
      }
      log::warn(kLogTarget, "⚠️ Notification receiver closed");
      return;
    }
    handle(app, *text);
  }
}

}  // namespace

bool is_uuid_text(std::string_view s) {
  // The length picks the form: 32 is digits alone and 38 is 36 plus two braces. A "urn:uuid:"
  // prefix takes 9 characters, and the 36 after it must be hyphenated.
  if (s.size() == 32) return hex_run(s, 0, 32);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
  if (s.starts_with("urn:uuid:")) return hyphenated(s.substr(9));
  return hyphenated(s);
}

void register_on_notify(GrpcClient& client, AppHandlePtr app) {
  log::warn(kLogTarget, "REGISTERED on_notify LISTENER");
  // Subscribes before the task is spawned, so a text sent before the task first runs is already
  // queued for it.
  auto rx = std::make_shared<runtime::BroadcastReceiver<std::string>>(client.notify_sender.subscribe());
  runtime::spawn([app = std::move(app), rx]() mutable { on_notify_listener(std::move(app), std::move(*rx)); });
  log::info(kLogTarget, "✅ on_notify listener registered");
}

}  // namespace pellam::projectmanagerservice
