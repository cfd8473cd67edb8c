// The command bodies the bridge hands the page's commands to.
//
// Each module that owns a command's work fills its slots at set-up, e.g.
//
//   command::CommandBodies bodies;
//   offline::register_offline_commands(bodies);
//   transfer::register_transfer_commands(bodies);
//   command::set_command_bodies(std::move(bodies));
//
// Contract:
//   - A slot that stays empty leaves its command unregistered:
//     dispatch_command returns false and the shell answers
//     "Command <name> not found".
//   - The bridge reads the page's arguments (in the command's order, with the
//     argument error texts) before calling a slot; a slot is only called with
//     arguments that were read. It receives them by value and owns them.
//   - Every slot gets the application handle first. Managed state whose type
//     lives in the body's own module (the offline store's pool) is looked up
//     by the body itself from the handle; managed state the bridge knows
//     (UploadProgressState) is passed in.
//   - The inline slot (cancel_scan) runs on the main thread and must do one
//     short, bounded piece of work. Every other slot runs as a page call on a
//     thread of its own and may block as long as its work lasts; several
//     calls of one slot may run at the same time. open_project_folder and
//     get_tooth_implants_info are page calls because the projects folder may
//     be on a network share that stops answering; they mark their file-system
//     work as a wait (runtime::OffCpu).
//   - A fallible slot returns std::expected<T, std::string>; the error text
//     becomes the reply (a JSON string, or for get_tooth_implants_info the
//     AppErrorReport of the text). Slots must not throw; an escaping
//     exception is caught at the bridge and replied as a text error.
//   - get_settings, set_settings, trigger_sync, set_sync_token,
//     connect_scanner and sync_project have no slot: the bridge completes
//     them itself and they are always registered.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apphandle/app_handle.hpp"
#include "apphandle/managed_state.hpp"
#include "command/model_types.hpp"

namespace pellam::command {

// A JSON text that goes to the page unchanged (a record whose members must
// keep their declaration order, such as the Tooth of a .constructionInfo).
struct JsonText {
  std::string text;
};

template <class T>
using BodyResult = std::expected<T, std::string>;

struct CommandBodies {
  // ---- inline (main thread) ----
  std::function<void(AppHandlePtr, std::string project_id)> cancel_scan;

  // ---- the projects folder (tasks) ----
  std::function<BodyResult<void>(AppHandlePtr, model::Project, std::optional<std::string> user_company_id)>
      open_project_folder;
  std::function<BodyResult<JsonText>(AppHandlePtr, std::uint32_t fdi_code, model::Project,
                                     std::optional<std::string> user_company_id)>
      get_tooth_implants_info;

  // ---- local tools, transfer, updates (tasks) ----
  std::function<BodyResult<std::int32_t>(AppHandlePtr, model::AuthProjectMsg)> scan;
  std::function<BodyResult<std::int32_t>(AppHandlePtr, model::AuthProjectMsg)> design;
  std::function<std::vector<model::Scanner>(AppHandlePtr, std::optional<std::string> scanner_type)> list_scanner;
  std::function<BodyResult<void>(AppHandlePtr, std::string token, std::vector<std::string> filepaths,
                                 model::Project, std::shared_ptr<UploadProgressState>)>
      manual_upload_files;
  std::function<BodyResult<std::vector<std::uint8_t>>(AppHandlePtr, std::string token, std::string folder_path,
                                                      model::File)>
      get_file_content;
  std::function<BodyResult<void>(AppHandlePtr, std::string token, std::vector<std::string> filenames,
                                 model::Project)>
      delete_project_files;
  std::function<void(AppHandlePtr)> check_for_updates;

  // ---- project-manager link (tasks) ----
  std::function<BodyResult<void>(AppHandlePtr, std::string address)> connect_dynamic_scan;
  std::function<model::DynamicScanResponse(AppHandlePtr, model::DynamicScanParams)> set_dynamic_scan_project;
  std::function<void(AppHandlePtr)> disconnect_dynamic_scan;

  // ---- offline store (tasks; the body takes the pool from the handle) ----
  std::function<BodyResult<void>(AppHandlePtr, nlohmann::json profile)> save_offline_profile;
  std::function<BodyResult<nlohmann::json>(AppHandlePtr)> get_offline_profile;
  std::function<BodyResult<void>(AppHandlePtr)> clear_offline_profile_data;
  std::function<BodyResult<void>(AppHandlePtr, nlohmann::json company)> create_offline_company;
  std::function<BodyResult<nlohmann::json>(AppHandlePtr, std::string company_id)> get_offline_company;
  std::function<BodyResult<void>(AppHandlePtr, std::string company_id)> clear_offline_company_data;
  std::function<BodyResult<std::string>(AppHandlePtr, nlohmann::json project)> create_offline_project;
  std::function<BodyResult<void>(AppHandlePtr, nlohmann::json project)> update_offline_project;
  std::function<BodyResult<void>(AppHandlePtr, std::string project_id, std::int32_t state)>
      update_offline_project_state;
  // The page's JSON texts of the stored projects (an array) and of one (or null).
  std::function<BodyResult<JsonText>(AppHandlePtr)> list_offline_projects;
  std::function<BodyResult<JsonText>(AppHandlePtr, std::string project_id)> get_offline_project;
  std::function<BodyResult<void>(AppHandlePtr, std::string project_id)> delete_offline_project;
  std::function<BodyResult<void>(AppHandlePtr)> clear_offline_project_data;
  std::function<BodyResult<bool>(AppHandlePtr)> has_pending_sync_items;
};

// The process-wide bodies. Set once at set-up, before the first command;
// a later call replaces them for invocations dispatched afterwards (tests).
void set_command_bodies(CommandBodies bodies);
// The current bodies (empty slots everywhere until set).
std::shared_ptr<const CommandBodies> command_bodies();

}  // namespace pellam::command
