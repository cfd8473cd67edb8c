// The invocation interface between the window shell and the command bridge.
//
// The shell turns every page call that is not one of its own plug-in
// commands into an Invocation and hands it to dispatch_command on the main
// thread:
//
//   command::Invocation inv{name, std::move(args_json), reply, app};
//   if (!command::dispatch_command(std::move(inv)))
//     reply->reject(command::command_not_found_error(name));
//
// Contract:
//   - `name` is the command name exactly as the page sent it.
//   - `body` is the page's argument value (as a rule an object of named
//     arguments) or, for a call made with raw bytes, those bytes. Objects must
//     keep one value per key (the later of two equal keys) and yield members
//     in byte order of their keys: nlohmann::json's default std::map does.
//   - `reply` is answered exactly once for every recognised command: inline
//     commands before dispatch_command returns, task commands later from a
//     worker thread. Implementations must therefore be callable from any
//     thread. For an unrecognised name nothing is sent; the shell answers.
//   - `app` gives events to the page and the managed state registered at
//     set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "apphandle/app_handle.hpp"

namespace pellam::runtime {
class CpuPlaces;
class TaskPool;
}  // namespace pellam::runtime

namespace pellam::command {

// The one-shot reply channel of an invocation.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;

  // Success: a JSON text that the page receives as a value (compact).
  virtual void resolve_json(std::string json_text) = 0;

  // Success of a bytes reply (get_file_content): the page receives a JSON
  // array of the byte values, e.g. [0,65,255]. The bytes are taken over, so
  // a large reply (a scan of many MiB) is not copied again on its way. The
  // default renders it with bytes_to_json_array (one pass) and hands that
  // string on to resolve_json, which must take it over without copying it
  // again.
  virtual void resolve_bytes(std::vector<std::uint8_t> bytes);

  // Failure: a JSON value that the page receives as the failure of its call
  // (a string with the error text, or an AppErrorReport object).
  virtual void reject(nlohmann::json error) = 0;
};

using ReplyChannelPtr = std::shared_ptr<ReplyChannel>;

// Raw bytes sent by the page instead of a JSON value.
using RawBody = std::vector<std::uint8_t>;
using InvokeBody = std::variant<nlohmann::json, RawBody>;

// One load of the page. A reload or a move to another page ends it: its calls
// whose bodies have not started never start them, and answers of bodies
// still running go nowhere.
class PageLoad {
 public:
  explicit PageLoad(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const { return id_; }
  // Before a body starts: true, and the start is logged, while the load
  // lasts; false (and the drop logged) once it has ended. The check and the
  // record are one step with end(), so the log never shows a start after
  // the end.
  bool begin_call(std::string_view command);
  void end();
  bool ended() const;

 private:
  const std::uint64_t id_;
  mutable std::mutex mu_;
  bool ended_ = false;
};

using PageLoadPtr = std::shared_ptr<PageLoad>;

struct Invocation {
  std::string name;
  InvokeBody body;
  ReplyChannelPtr reply;
  AppHandlePtr app;
  PageLoadPtr load;
};

// True when `inv.name` is one of the 33 commands: an inline command has then
// been answered, a task command will be answered by its task. False for any
// other name; nothing is sent then and the shell answers with
// command_not_found_error(name).
bool dispatch_command(Invocation inv);

namespace detail {
// Runs the calls dispatched from now on on `pool`, in the places of
// `places`, instead of runtime::page_calls() and runtime::cpu_places(); two
// nullptrs give those back. A test's own pool and places: the pool is shut
// down before the places go. For tests.
void use_call_pool(runtime::TaskPool* pool, runtime::CpuPlaces* places);
}  // namespace detail

// "Command <name> not found", the name exactly as sent.
std::string command_not_found_text(std::string_view name);
inline nlohmann::json command_not_found_error(std::string_view name) {
  return nlohmann::json(command_not_found_text(name));
}

// The 33 command names, and whether a name runs inline on the calling thread.
std::span<const std::string_view> command_names();
bool is_inline_command(std::string_view name);

// Bytes as a JSON array of decimal numbers, "," between them, no blanks.
// bytes_json_array_size gives the exact length of that text and
// bytes_json_array_max_size the longest it can be for n bytes; the writer
// fills exactly the exact length at `out` (which must hold the longest) and
// returns one past the end.
std::size_t bytes_json_array_size(std::span<const std::uint8_t> bytes);
std::size_t bytes_json_array_max_size(std::size_t n);
char* write_bytes_json_array(std::span<const std::uint8_t> bytes, char* out);
std::string bytes_to_json_array(std::span<const std::uint8_t> bytes);

}  // namespace pellam::command
