#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "app/download_worker.hpp"
#include "app/shell_events.hpp"
#include "apphandle/managed_state.hpp"
#include "cloud/channel.hpp"
#include "command/bodies.hpp"
#include "context/context.hpp"
#include "integration/integration.hpp"
#include "implants/implants.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "offline/commands.hpp"
#include "projectmanagerservice/projectmanagerservice.hpp"
#include "offline/db.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"
#include "scanners/scanners.hpp"
#include "transfer/transfer.hpp"
#include "update_checker/update.hpp"

namespace pellam::app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<context::Context> ctx;
};

void* build_context(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->ctx.emplace(context::generated_context());
  } catch (...) {
    job->ctx.reset();
  }
  return nullptr;
}

// The context is large to build; it gets a thread with a stack of its own.
context::Context generated_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  if (int err = pthread_create(&thread, &attr, build_context, &job); err != 0) {
    pthread_attr_destroy(&attr);
    runtime::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.ctx) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.ctx);
}

// The project-manager link's state exists before any command can run; its
// listener turns the service's notifications into page events.
void start_project_manager_link(const AppHandlePtr& handle) {
  auto client = projectmanagerservice::GrpcClient::init();
  projectmanagerservice::register_on_notify(*client, handle);
}

// The tray's items and quit run the same check as the hourly task.
void spawn_periodic_update_check(const AppHandlePtr& handle) {
  set_update_check([](const AppHandlePtr& app) { update_checker::run_update_check(app); });
  set_update_prompt_probe(update_checker::update_prompt_open);
  runtime::spawn([handle] { update_checker::run_periodic_update_check(handle); });
}

void register_command_bodies() {
  command::CommandBodies bodies;
  offline::register_offline_commands(bodies);
  transfer::register_transfer_commands(bodies);
  projectmanagerservice::register_projectmanager_commands(bodies);
  update_checker::register_update_commands(bodies);
  // Local tools: one line per module.
  integration::register_local_tool_commands(bodies);
  scanners::register_scanner_commands(bodies);
  // The folder of a project is the one the download task fills.
  implants::register_implants_commands(bodies, default_download_services().project_folder_path);
  command::set_command_bodies(std::move(bodies));
}

}  // namespace

std::expected<void, std::string> setup_app(shell::Application& app, command::ProjectSyncQueue queue,
                                           command::ProjectSyncReceiver receiver) {
  if (!app.get_webview_window("main")) runtime::fatal("no window labelled main");
  const AppHandlePtr handle = app.handle();
  start_project_manager_link(handle);
  set_app_handle(handle);
  // Session end arrives as SIGTERM / SIGHUP, handled by the shell on the main loop.

  const std::vector<shell::TrayMenuItem> menu = {
      {"show", "Show", true}, {"update", "Check for Updates", true}, {"quit", "Quit", true}};
  const auto& icon = app.default_window_icon();
  if (!icon) runtime::fatal("the application has no default window icon");
  context::IconImage tray_icon = *icon;
  auto* appp = &app;
  if (auto r = app.build_tray(tray_icon, menu, [appp](const std::string& id) { handle_tray_menu_event(*appp, id); });
      !r)
    return std::unexpected(r.error());

  runtime::spawn([rx = std::make_shared<command::ProjectSyncReceiver>(std::move(receiver)), handle]() mutable {
    run_project_download_worker(std::move(*rx), handle, default_download_services());
  });
  handle->manage(std::make_shared<command::ProjectSyncQueue>(std::move(queue)));
  handle->manage(std::make_shared<UploadProgressState>());
  spawn_periodic_update_check(handle);
  runtime::spawn([] { cloud::prepare_channels(); });

  // The user reads this in the set-up failure's dialog: what failed, where
  // the store is, and what to do.
  if (auto r = offline::start_offline_store(handle); !r)
    return std::unexpected("Failed to initialize Offline sqlite database: " + r.error().to_string() + "\n\n" +
                           offline::store_failure_help(r.error()));
  return {};
}

int run(const StartupContext& startup) {
  // Traces that window mode reached the application run.
  log::debug(log::targets::kLib, "Application run reached");
  auto [queue, receiver] = command::make_project_sync_queue();
  auto ends = std::make_shared<std::pair<command::ProjectSyncQueue, command::ProjectSyncReceiver>>(
      std::move(queue), std::move(receiver));

  shell::Builder builder;
  builder.single_instance = [](const AppHandlePtr& app, shell::SecondStart s) { focus_main_window(app, s); };
  builder.dialog_plugin = true;
  builder.command_handler = [](command::Invocation inv) { return command::dispatch_command(std::move(inv)); };
  builder.setup = [ends](shell::Application& app) {
    register_command_bodies();
    return setup_app(app, std::move(ends->first), std::move(ends->second));
  };
  builder.window_event = handle_window_event;
  builder.session_end = handle_session_end;
  // Held before the store opens (and its recovery runs) for the whole run.
  builder.data_lock = [] { return offline::prepare_store_lock(); };
  builder.before_exit = [](shell::Application& app) { offline::close_offline_store(app.handle()); };

  context::Context ctx = generated_context_on_big_stack();
  auto code = shell::run_application(std::move(builder), std::move(ctx), startup.args, startup.launch);
  // A live Subscribe call would otherwise outlive the application.
  projectmanagerservice::cancel_live_subscription();
  if (!code) {
    std::fprintf(stderr, "error while running the application: %s\n", code.error().c_str());
    log::error(log::targets::kLib, "error while running the application: {}", code.error());
    return 1;
  }
  return *code;
}

}  // namespace pellam::app
