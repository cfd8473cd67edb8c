// dispatch_command and the command wrappers: argument reading in each
// command's order, the body call and the reply form.
#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "apphandle/managed_state.hpp"
#include "command/app_error_report.hpp"
#include "command/args.hpp"
#include "command/bodies.hpp"
#include "command/invocation.hpp"
#include "command/json_text.hpp"
#include "command/project_sync_queue.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "model/page_records.hpp"
#include "model/records.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

namespace pellam::command {
namespace {

constexpr std::string_view kTarget = log::targets::kCommand;

// Forwards the first reply only, so a body that throws after replying, or a
// reply path taken twice, never reaches the page twice.
class OnceReply final : public ReplyChannel {
 public:
  explicit OnceReply(ReplyChannelPtr inner) : inner_(std::move(inner)) {}
  void resolve_json(std::string json_text) override {
    if (take()) inner_->resolve_json(std::move(json_text));
  }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    if (take()) inner_->resolve_bytes(std::move(bytes));
  }
  void reject(nlohmann::json error) override {
    if (take()) inner_->reject(std::move(error));
  }
 private:
  bool take() {
    std::lock_guard lk(mu_);
    if (replied_) return false;
    replied_ = true;
    return true;
  }
  ReplyChannelPtr inner_;
  std::mutex mu_;
  bool replied_ = false;
};

struct Ctx {
  Invocation& inv;
  const CommandBodies& bodies;
  ArgReader args;
  ReplyChannel& reply;
  const AppHandlePtr& app;

  Ctx(Invocation& i, const CommandBodies& b)
      : inv(i), bodies(b), args(i.name, i.body), reply(*i.reply), app(i.app) {}
};

void reply_null(ReplyChannel& r) { r.resolve_json("null"); }
void reply_bool(ReplyChannel& r, bool v) { r.resolve_json(v ? "true" : "false"); }
void reply_text_error(ReplyChannel& r, std::string_view text) { r.reject(clean_string(text)); }

void reply_unit(ReplyChannel& r, const BodyResult<void>& res) {
  if (res)
    reply_null(r);
  else
    reply_text_error(r, res.error());
}

void reply_value(ReplyChannel& r, const BodyResult<nlohmann::json>& res) {
  if (res)
    r.resolve_json(dump_compact(*res));
  else
    reply_text_error(r, res.error());
}

void reply_number(ReplyChannel& r, const BodyResult<std::int32_t>& res) {
  if (res)
    r.resolve_json(std::to_string(*res));
  else
    reply_text_error(r, res.error());
}

void reply_report(ReplyChannel& r, std::string_view message, std::span<const std::string> causes = {}) {
  r.reject(make_app_error_report(message, causes).to_json());
}

// Reads one argument into `var`, or replies its failure and ends the wrapper.
#define PELLAM_ARG(var, expr)                                         \
  auto var##_read = (expr);                                           \
  if (!var##_read) return reply_text_error(c.reply, var##_read.error()); \
  auto var = std::move(*var##_read)

// ---- inline commands ----------------------------------------------------------

void run_cancel_scan(Ctx& c) {
  PELLAM_ARG(project_id, c.args.text("projectId"));
  c.bodies.cancel_scan(c.app, std::move(project_id));
  reply_null(c.reply);
}

void reply_settings(Ctx& c, const settings::ReadAsked& asked) {
  c.reply.resolve_json(dump_compact(settings::to_page_json(settings::read_settings_or_default(asked))));
}

void reply_saved(Ctx& c, const settings::SaveAsked& asked) {
  auto saved = asked.wait();
  if (saved) return reply_null(c.reply);
  std::vector<std::string> causes;
  if (saved.error().cause) causes.push_back(*saved.error().cause);
  reply_report(c.reply, saved.error().text(), causes);
}

// The settings commands take their place among the saves where the page's
// order is still known: here, on the dispatching thread, before their tasks
// go to a pool that starts them in an order of its own. A save is asked
// here and written whatever becomes of its task; a read answers the newest
// save asked before it while that is not yet in the file.
using AtDispatch = std::function<void(Ctx&)>;

AtDispatch get_settings_at_dispatch(Invocation&) {
  return [asked = settings::ask_to_read()](Ctx& c) { reply_settings(c, asked); };
}

AtDispatch set_settings_at_dispatch(Invocation& inv) {
  auto s = read_settings_arg(inv.name, inv.body);
  if (!s) return [error = std::move(s.error())](Ctx& c) { reply_text_error(c.reply, error); };
  return [asked = settings::ask_to_save(std::move(*s))](Ctx& c) { reply_saved(c, asked); };
}

void run_trigger_sync(Ctx& c) {
  c.app->state<SyncWakeSignal>()->signal();
  reply_null(c.reply);
}

void run_set_sync_token(Ctx& c) {
  PELLAM_ARG(token, c.args.text("token"));
  c.app->state<SyncTokenCache>()->set(std::move(token));
  reply_null(c.reply);
}

void run_connect_scanner(Ctx& c) {
  PELLAM_ARG(device_id, c.args.text("deviceId"));
  reply_bool(c.reply, device_id.size() % 2 == 0);
}

// ---- task commands ------------------------------------------------------------

void run_open_project_folder(Ctx& c) {
  PELLAM_ARG(project, read_project_arg(c.inv.name, c.inv.body));
  PELLAM_ARG(user_company_id, c.args.optional_text("userCompanyId"));
  reply_unit(c.reply, c.bodies.open_project_folder(c.app, std::move(project), std::move(user_company_id)));
}

void run_get_tooth_implants_info(Ctx& c) {
  PELLAM_ARG(fdi_code, c.args.u32("fdiCode"));
  PELLAM_ARG(project, read_project_arg(c.inv.name, c.inv.body));
  PELLAM_ARG(user_company_id, c.args.optional_text("userCompanyId"));
  auto tooth = c.bodies.get_tooth_implants_info(c.app, fdi_code, std::move(project), std::move(user_company_id));
  if (tooth) return c.reply.resolve_json(std::move(tooth->text));
  reply_report(c.reply, tooth.error());
}

void run_scan(Ctx& c) {
  PELLAM_ARG(msg, read_auth_project_msg_arg(c.inv.name, c.inv.body));
  reply_number(c.reply, c.bodies.scan(c.app, std::move(msg)));
}

void run_design(Ctx& c) {
  PELLAM_ARG(msg, read_auth_project_msg_arg(c.inv.name, c.inv.body));
  reply_number(c.reply, c.bodies.design(c.app, std::move(msg)));
}

void run_sync_project(Ctx& c) {
  PELLAM_ARG(msg, read_auth_project_msg_arg(c.inv.name, c.inv.body));
  auto queue = c.app->state<ProjectSyncQueue>();
  // Waits while 100 messages are queued; fails once the download task is gone.
  if (queue->sender.send(std::move(msg))) return c.reply.resolve_json("\"Ok\"");
  reply_text_error(c.reply, "Err");
}

void run_list_scanner(Ctx& c) {
  PELLAM_ARG(scanner_type, c.args.optional_text("scannerType"));
  auto scanners = c.bodies.list_scanner(c.app, std::move(scanner_type));
  c.reply.resolve_json(model::serialize_scanner_list(scanners));
}

void run_manual_upload_files(Ctx& c) {
  PELLAM_ARG(token, c.args.text("token"));
  PELLAM_ARG(filepaths, c.args.text_list("filepaths"));
  PELLAM_ARG(project, read_project_arg(c.inv.name, c.inv.body));
  auto state = c.app->state<UploadProgressState>();
  reply_unit(c.reply, c.bodies.manual_upload_files(c.app, std::move(token), std::move(filepaths), std::move(project),
                                                   std::move(state)));
}

void run_get_file_content(Ctx& c) {
  PELLAM_ARG(token, c.args.text("token"));
  PELLAM_ARG(folder_path, c.args.text("folderPath"));
  PELLAM_ARG(file, read_file_arg(c.inv.name, c.inv.body));
  auto bytes = c.bodies.get_file_content(c.app, std::move(token), std::move(folder_path), std::move(file));
  if (bytes) return c.reply.resolve_bytes(std::move(*bytes));
  reply_text_error(c.reply, bytes.error());
}

void run_delete_project_files(Ctx& c) {
  PELLAM_ARG(token, c.args.text("token"));
  PELLAM_ARG(filenames, c.args.text_list("filenames"));
  PELLAM_ARG(project, read_project_arg(c.inv.name, c.inv.body));
  reply_unit(c.reply, c.bodies.delete_project_files(c.app, std::move(token), std::move(filenames), std::move(project)));
}

void run_check_for_updates(Ctx& c) {
  c.bodies.check_for_updates(c.app);
  reply_null(c.reply);
}

void run_connect_dynamic_scan(Ctx& c) {
  PELLAM_ARG(address, c.args.text("address"));
  reply_unit(c.reply, c.bodies.connect_dynamic_scan(c.app, std::move(address)));
}

void run_set_dynamic_scan_project(Ctx& c) {
  PELLAM_ARG(msg, read_dynamic_scan_params_arg(c.inv.name, c.inv.body));
  c.reply.resolve_json(model::serialize_dynamic_scan_response(c.bodies.set_dynamic_scan_project(c.app, std::move(msg))));
}

void run_disconnect_dynamic_scan(Ctx& c) {
  c.bodies.disconnect_dynamic_scan(c.app);
  reply_null(c.reply);
}

void run_save_offline_profile(Ctx& c) {
  PELLAM_ARG(profile, c.args.any("profile"));
  reply_unit(c.reply, c.bodies.save_offline_profile(c.app, std::move(profile)));
}
void run_get_offline_profile(Ctx& c) { reply_value(c.reply, c.bodies.get_offline_profile(c.app)); }
void run_clear_offline_profile_data(Ctx& c) { reply_unit(c.reply, c.bodies.clear_offline_profile_data(c.app)); }
void run_create_offline_company(Ctx& c) {
  PELLAM_ARG(company, c.args.any("company"));
  reply_unit(c.reply, c.bodies.create_offline_company(c.app, std::move(company)));
}
void run_get_offline_company(Ctx& c) {
  PELLAM_ARG(company_id, c.args.text("companyId"));
  reply_value(c.reply, c.bodies.get_offline_company(c.app, std::move(company_id)));
}
void run_clear_offline_company_data(Ctx& c) {
  PELLAM_ARG(company_id, c.args.text("companyId"));
  reply_unit(c.reply, c.bodies.clear_offline_company_data(c.app, std::move(company_id)));
}
void run_create_offline_project(Ctx& c) {
  PELLAM_ARG(project, c.args.any("project"));
  auto id = c.bodies.create_offline_project(c.app, std::move(project));
  if (id) return c.reply.resolve_json(json_string_text(*id));
  reply_text_error(c.reply, id.error());
}
void run_update_offline_project(Ctx& c) {
  PELLAM_ARG(project, c.args.any("project"));
  reply_unit(c.reply, c.bodies.update_offline_project(c.app, std::move(project)));
}
void run_update_offline_project_state(Ctx& c) {
  PELLAM_ARG(project_id, c.args.text("projectId"));
  PELLAM_ARG(state, c.args.i32("state"));
  reply_unit(c.reply, c.bodies.update_offline_project_state(c.app, std::move(project_id), state));
}
void reply_text(ReplyChannel& r, BodyResult<JsonText> res) {
  if (res) return r.resolve_json(std::move(res->text));
  reply_text_error(r, res.error());
}
void run_list_offline_projects(Ctx& c) { reply_text(c.reply, c.bodies.list_offline_projects(c.app)); }
void run_get_offline_project(Ctx& c) {
  PELLAM_ARG(project_id, c.args.text("projectId"));
  reply_text(c.reply, c.bodies.get_offline_project(c.app, std::move(project_id)));
}
void run_delete_offline_project(Ctx& c) {
  PELLAM_ARG(project_id, c.args.text("projectId"));
  reply_unit(c.reply, c.bodies.delete_offline_project(c.app, std::move(project_id)));
}
void run_clear_offline_project_data(Ctx& c) { reply_unit(c.reply, c.bodies.clear_offline_project_data(c.app)); }
void run_has_pending_sync_items(Ctx& c) {
  auto pending = c.bodies.has_pending_sync_items(c.app);
  if (!pending) return reply_text_error(c.reply, pending.error());
  reply_bool(c.reply, *pending);
}

#undef PELLAM_ARG

// ---- the command table ----------------------------------------------------------

struct CommandEntry {
  std::string_view name;
  bool inline_run;
  bool (*registered)(const CommandBodies&);
  void (*run)(Ctx&);  // or, for a command that takes something at dispatch:
  // what it takes on the dispatching thread, which gives what its task runs.
  AtDispatch (*at_dispatch)(Invocation&) = nullptr;
};

constexpr bool always(const CommandBodies&) { return true; }

#define PELLAM_SLOT(slot) [](const CommandBodies& b) { return static_cast<bool>(b.slot); }

const std::array<CommandEntry, 33> kCommands{{
    {"cancel_scan", true, PELLAM_SLOT(cancel_scan), run_cancel_scan},
    // The settings file, like the projects folder below, may be on a share
    // that stalls for as long as its server sleeps: the window never waits
    // on it.
    {"get_settings", false, always, nullptr, get_settings_at_dispatch},
    {"set_settings", false, always, nullptr, set_settings_at_dispatch},
    {"trigger_sync", true, always, run_trigger_sync},
    {"set_sync_token", true, always, run_set_sync_token},
    {"connect_scanner", true, always, run_connect_scanner},
    // These two read the projects folder.
    {"open_project_folder", false, PELLAM_SLOT(open_project_folder), run_open_project_folder},
    {"get_tooth_implants_info", false, PELLAM_SLOT(get_tooth_implants_info), run_get_tooth_implants_info},
    {"scan", false, PELLAM_SLOT(scan), run_scan},
    {"design", false, PELLAM_SLOT(design), run_design},
    {"sync_project", false, always, run_sync_project},
    {"list_scanner", false, PELLAM_SLOT(list_scanner), run_list_scanner},
    {"manual_upload_files", false, PELLAM_SLOT(manual_upload_files), run_manual_upload_files},
    {"get_file_content", false, PELLAM_SLOT(get_file_content), run_get_file_content},
    {"delete_project_files", false, PELLAM_SLOT(delete_project_files), run_delete_project_files},
    {"check_for_updates", false, PELLAM_SLOT(check_for_updates), run_check_for_updates},
    {"connect_dynamic_scan", false, PELLAM_SLOT(connect_dynamic_scan), run_connect_dynamic_scan},
    {"set_dynamic_scan_project", false, PELLAM_SLOT(set_dynamic_scan_project), run_set_dynamic_scan_project},
    {"disconnect_dynamic_scan", false, PELLAM_SLOT(disconnect_dynamic_scan), run_disconnect_dynamic_scan},
    {"save_offline_profile", false, PELLAM_SLOT(save_offline_profile), run_save_offline_profile},
    {"get_offline_profile", false, PELLAM_SLOT(get_offline_profile), run_get_offline_profile},
    {"clear_offline_profile_data", false, PELLAM_SLOT(clear_offline_profile_data), run_clear_offline_profile_data},
    {"create_offline_company", false, PELLAM_SLOT(create_offline_company), run_create_offline_company},
    {"get_offline_company", false, PELLAM_SLOT(get_offline_company), run_get_offline_company},
    {"clear_offline_company_data", false, PELLAM_SLOT(clear_offline_company_data), run_clear_offline_company_data},
    {"create_offline_project", false, PELLAM_SLOT(create_offline_project), run_create_offline_project},
    {"update_offline_project", false, PELLAM_SLOT(update_offline_project), run_update_offline_project},
    {"update_offline_project_state", false, PELLAM_SLOT(update_offline_project_state),
     run_update_offline_project_state},
    {"list_offline_projects", false, PELLAM_SLOT(list_offline_projects), run_list_offline_projects},
    {"get_offline_project", false, PELLAM_SLOT(get_offline_project), run_get_offline_project},
    {"delete_offline_project", false, PELLAM_SLOT(delete_offline_project), run_delete_offline_project},
    {"clear_offline_project_data", false, PELLAM_SLOT(clear_offline_project_data), run_clear_offline_project_data},
    {"has_pending_sync_items", false, PELLAM_SLOT(has_pending_sync_items), run_has_pending_sync_items},
}};

#undef PELLAM_SLOT

const std::array<std::string_view, 33> kNames = [] {
  std::array<std::string_view, 33> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// Whole-name, byte-for-byte match; the length settles most names.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : kCommands)
    if (e.name.size() == name.size() && e.name == name) return &e;
  return nullptr;
}

// Runs a wrapper to its single reply. A body that throws is answered with the
// exception's text rather than leaving the page's call open.
void run_entry(const CommandEntry& entry, Invocation& inv, const CommandBodies& bodies,
               const AtDispatch& taken = {}) {
  auto once = std::make_shared<OnceReply>(inv.reply);
  inv.reply = once;
  try {
    Ctx c(inv, bodies);
    if (taken)
      taken(c);
    else
      entry.run(c);
  } catch (const std::exception& e) {
    log::error(kTarget, "Command {} failed: {}", entry.name, e.what());
    once->reject(clean_string(e.what()));
  } catch (...) {
    log::error(kTarget, "Command {} failed", entry.name);
    once->reject(clean_string("background task failed"));
  }
}

// The process-wide bodies.
std::mutex g_bodies_mu;
std::shared_ptr<const CommandBodies> g_bodies = std::make_shared<const CommandBodies>();

}  // namespace

void set_command_bodies(CommandBodies bodies) {
  auto next = std::make_shared<const CommandBodies>(std::move(bodies));
  std::lock_guard lk(g_bodies_mu);
  g_bodies = std::move(next);
}

std::shared_ptr<const CommandBodies> command_bodies() {
  std::lock_guard lk(g_bodies_mu);
  return g_bodies;
}

bool PageLoad::begin_call(std::string_view command) {
  std::lock_guard lk(mu_);
  if (ended_) {
    log::debug(kTarget, "Command {} of page load {} dropped: the page has gone", command, id_);
    return false;
  }
  log::debug(kTarget, "Command {} of page load {} starts", command, id_);
  return true;
}

void PageLoad::end() {
  std::lock_guard lk(mu_);
  if (ended_) return;
  ended_ = true;
  log::debug(kTarget, "Page load {} ended", id_);
}

bool PageLoad::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::span<const std::string_view> command_names() { return kNames; }

bool is_inline_command(std::string_view name) {
  const auto* e = find_command(name);
  return e != nullptr && e->inline_run;
}

namespace {
// A test's pool and places in the stead of the process's own; set together
// under the mutex, read once per dispatch.
std::mutex g_call_pool_mu;
runtime::TaskPool* g_call_pool = nullptr;
runtime::CpuPlaces* g_call_places = nullptr;
}  // namespace

void detail::use_call_pool(runtime::TaskPool* pool, runtime::CpuPlaces* places) {
  std::lock_guard lk(g_call_pool_mu);
  g_call_pool = pool;
  g_call_places = places;
}

bool dispatch_command(Invocation inv) {
  const CommandEntry* entry = find_command(inv.name);
  if (entry == nullptr) return false;
  auto bodies = command_bodies();
  if (!entry->registered(*bodies)) return false;
  if (entry->inline_run) {
    run_entry(*entry, inv, *bodies);
    return true;
  }
  // The task reads the arguments; nothing of them is looked at here but
  // what a command takes at dispatch (the settings commands' order). Each
  // call runs on a thread of its own, apart from the program's own tasks,
  // and works on the CPU only in one of the page calls' places: it leaves
  // its place while it waits.
  // The ticket puts a call made during a burst near the head of the line.
  // The page load is checked once the body has its place, the last wait
  // before it starts.
  auto reply = inv.reply;
  const auto ticket = runtime::next_call_ticket();
  AtDispatch taken = entry->at_dispatch ? entry->at_dispatch(inv) : AtDispatch{};
  runtime::TaskPool* pool = &runtime::page_calls();
  runtime::CpuPlaces* places = &runtime::cpu_places();
  {
    std::lock_guard lk(g_call_pool_mu);
    if (g_call_pool) pool = g_call_pool;
    if (g_call_places) places = g_call_places;
  }
  bool spawned = pool->spawn(
      [entry, ticket, places, inv = std::move(inv), bodies = std::move(bodies), taken = std::move(taken)]() mutable {
        runtime::OnCpu on(ticket, *places);
        if (inv.load && !inv.load->begin_call(entry->name)) return;
        run_entry(*entry, inv, *bodies, taken);
      });
  if (!spawned) reply->reject(clean_string("background task failed"));
  return true;
}

}  // namespace pellam::command
