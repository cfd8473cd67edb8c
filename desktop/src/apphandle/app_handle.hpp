// The application handle: what tasks and command bodies may do to the
// running application (emit events to the page, ask it to exit) plus the
// managed state registered at set-up, looked up by type.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "runtime/fatal.hpp"

namespace pellam {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends the named event with its JSON payload to every page. Callable from
  // any thread; never blocks on the page.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Like emit, for a payload whose members must reach the page in their own
  // order (nlohmann::json sorts object keys).
  virtual void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
    emit(event, nlohmann::json::parse(payload.dump()));
  }

  // Asks the application to end with the given exit code.
  virtual void request_exit(int code) = 0;

  // Brings window `label` to the front with the input focus. False when no
  // such window exists; the shell's error text when it could not focus it.
  virtual std::expected<bool, std::string> focus_window(std::string_view label) {
    (void)label;
    return false;
  }

  // A message dialog of the information kind with one button and no parent
  // window.
  struct MessageDialog {
    std::string title;
    std::string message;
    std::string button;
  };
  // Shows the dialog and waits for the answer: true when its button was
  // pressed, false when it was closed any other way. Blocks the calling
  // thread, so it must not be called on the main (GTK) thread.
  virtual bool message_dialog(const MessageDialog& dialog) {
    (void)dialog;
    return false;
  }

  // Registers a managed value; a second value of the same type is ignored
  // (the first stays). Returns false then.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    return state_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }

  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lk(mu_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Managed state is registered before the first command; a lookup of
  // missing state is a programming error.
  template <class T>
  std::shared_ptr<T> state() const {
    auto v = try_state<T>();
    if (!v) runtime::fatal("state() called before manage() for given type");
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace pellam
