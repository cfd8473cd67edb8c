// Every body slot filled with a stub that records what it received and
// answers a fixed success.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apphandle/managed_state.hpp"
#include "command/bodies.hpp"
#include "command/project_sync_queue.hpp"
#include "harness.hpp"

namespace pellam::command::test {

// The log that every stub writes to. Bodies may run on several threads while the test reads, so
// both methods take the mutex. The fields are public, and code that touches entries directly must
// lock mu itself.
struct BodyLog {
  struct Entry {
    std::string body;
    json args;  // what the body received, as JSON for comparison
    // Taken inside add, so it names the thread that ran the body and not the one that sent the
    // command. A test can compare it with its own id.
    std::thread::id thread;
  };
  std::mutex mu;
  std::vector<Entry> entries;

  void add(std::string body, json args) {
    std::lock_guard lk(mu);
    entries.push_back({std::move(body), std::move(args), std::this_thread::get_id()});
  }
  // Returns a copy made under the lock, so the caller can walk it while bodies go on adding.
  // Entries added later do not appear in it.
  std::vector<Entry> all() {
    std::lock_guard lk(mu);
    return entries;
  }
};

// An absent value becomes JSON null, which keeps it apart from a present but empty string.
inline json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Every lambda holds its own shared_ptr to the log, so the log lives as long as any copy of the
// bodies, even after the fixture that made it is gone.
inline CommandBodies stub_bodies(std::shared_ptr<BodyLog> log) {
  CommandBodies b;
  b.cancel_scan = [log](AppHandlePtr, std::string id) { log->add("cancel_scan", {id}); };
  b.open_project_folder = [log](AppHandlePtr, model::Project p, std::optional<std::string> uc) -> BodyResult<void> {
    // Only the project's id is logged, not the whole project: id "p1" without the optional string
    // gives ["p1", null].
    log->add("open_project_folder", {p.id, opt(uc)});
    return {};
  };
  b.get_tooth_implants_info = [log](AppHandlePtr, std::uint32_t fdi, model::Project p,
                                    std::optional<std::string> uc) -> BodyResult<JsonText> {
    log->add("get_tooth_implants_info", {fdi, p.id, opt(uc)});
    return JsonText{R"({"number":11,"reconstructionType":"Crown"})"};
  };
  b.scan = [log](AppHandlePtr, model::AuthProjectMsg m) -> BodyResult<std::int32_t> {
    // Here the project id comes before the token, while the file commands below log the token
    // first. Expected arrays in tests must follow each stub's own order.
    log->add("scan", {m.project.id, m.token});
    return 0;
  };
  b.design = [log](AppHandlePtr, model::AuthProjectMsg m) -> BodyResult<std::int32_t> {
    log->add("design", {m.project.id, m.token});
    return 0;
  };
  b.list_scanner = [log](AppHandlePtr, std::optional<std::string> t) {
    log->add("list_scanner", {opt(t)});
    return std::vector<model::Scanner>{};
  };
  b.manual_upload_files = [log](AppHandlePtr, std::string token, std::vector<std::string> paths, model::Project p,
                                std::shared_ptr<UploadProgressState> st) -> BodyResult<void> {
    // The state pointer has no JSON form, so only its presence is logged; true means the managed
    // state reached the body.
    log->add("manual_upload_files", {token, paths, p.id, st != nullptr});
    return {};
  };
  b.get_file_content = [log](AppHandlePtr, std::string token, std::string folder,
                             model::File f) -> BodyResult<std::vector<std::uint8_t>> {
    log->add("get_file_content", {token, folder, f.id, f.name});
    // A zero byte, an ASCII letter and a byte that is never valid in UTF-8: a path that handled
    // the content as a C string or as text would change it.
    return std::vector<std::uint8_t>{0x00, 0x41, 0xFF};
  };
  b.delete_project_files = [log](AppHandlePtr, std::string token, std::vector<std::string> names,
                                 model::Project p) -> BodyResult<void> {
    log->add("delete_project_files", {token, names, p.id});
    return {};
  };
  // Calls without arguments pass json::array() because empty braces would build a null value, and
  // the log would show null instead of [].
  b.check_for_updates = [log](AppHandlePtr) { log->add("check_for_updates", json::array()); };
  b.connect_dynamic_scan = [log](AppHandlePtr, std::string address) -> BodyResult<void> {
    log->add("connect_dynamic_scan", {address});
    return {};
  };
  b.set_dynamic_scan_project = [log](AppHandlePtr, model::DynamicScanParams p) {
    // Logs only which optional parts were present: a request without a colors event gives [true,
    // false].
    log->add("set_dynamic_scan_project", {p.request.has_value(), p.colors_event.has_value()});
    return model::DynamicScanResponse{true, std::nullopt};
  };
  b.disconnect_dynamic_scan = [log](AppHandlePtr) { log->add("disconnect_dynamic_scan", json::array()); };
  b.save_offline_profile = [log](AppHandlePtr, json profile) -> BodyResult<void> {
    log->add("save_offline_profile", {profile});
    return {};
  };
  b.get_offline_profile = [log](AppHandlePtr) -> BodyResult<json> {
    log->add("get_offline_profile", json::array());
    return json{{"firstname", "Ann"}};
  };
  b.clear_offline_profile_data = [log](AppHandlePtr) -> BodyResult<void> {
    log->add("clear_offline_profile_data", json::array());
    return {};
  };
  b.create_offline_company = [log](AppHandlePtr, json company) -> BodyResult<void> {
    log->add("create_offline_company", {company});
    return {};
  };
  b.get_offline_company = [log](AppHandlePtr, std::string id) -> BodyResult<json> {
    log->add("get_offline_company", {id});
    return json{{"companyId", id}};
  };
  b.clear_offline_company_data = [log](AppHandlePtr, std::string id) -> BodyResult<void> {
    log->add("clear_offline_company_data", {id});
    return {};
  };
  b.create_offline_project = [log](AppHandlePtr, json project) -> BodyResult<std::string> {
    log->add("create_offline_project", {project});
    return std::string("new-id");
  };
  b.update_offline_project = [log](AppHandlePtr, json project) -> BodyResult<void> {
    log->add("update_offline_project", {project});
    return {};
  };
  b.update_offline_project_state = [log](AppHandlePtr, std::string id, std::int32_t state) -> BodyResult<void> {
    log->add("update_offline_project_state", {id, state});
    return {};
  };
  b.list_offline_projects = [log](AppHandlePtr) -> BodyResult<JsonText> {
    log->add("list_offline_projects", json::array());
    // The ids are out of alphabetical order, so a caller that sorted the list would be noticed.
    return JsonText{R"([{"id":"b"},{"id":"a"}])"};
  };
  b.get_offline_project = [log](AppHandlePtr, std::string id) -> BodyResult<JsonText> {
    log->add("get_offline_project", {id});
    return JsonText{json{{"id", id}}.dump()};
  };
  b.delete_offline_project = [log](AppHandlePtr, std::string id) -> BodyResult<void> {
    log->add("delete_offline_project", {id});
    return {};
  };
  b.clear_offline_project_data = [log](AppHandlePtr) -> BodyResult<void> {
    log->add("clear_offline_project_data", json::array());
    return {};
  };
  b.has_pending_sync_items = [log](AppHandlePtr) -> BodyResult<bool> {
    log->add("has_pending_sync_items", json::array());
    return true;
  };
  return b;
}

// The bridge with its managed state and the stub bodies, the settings
// folder in a private temp folder.
class StubBridge : public ::testing::Test {
 protected:
  // The environment variable belongs to the whole process, so it is set before the state and the
  // bodies are put in place.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
    app->manage(std::make_shared<SyncTokenCache>());
    app->manage(std::make_shared<SyncWakeSignal>());
    app->manage(std::make_shared<UploadProgressState>());
    auto [queue, rx] = make_project_sync_queue();
    receiver = std::move(rx);
    app->manage(std::make_shared<ProjectSyncQueue>(std::move(queue)));
    set_command_bodies(stub_bodies(log));
  }
  TempDir dir;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<BodyLog> log = std::make_shared<BodyLog>();
  // Keeps the receiving end of the queue open during the test; once it is closed, sync_project
  // answers "Err".
  ProjectSyncReceiver receiver;
};

}  // namespace pellam::command::test
