// What every unit of the window shell uses: work handed to the main loop,
// signal callbacks from plain lambdas, JSON text for the page and pictures
// for GTK.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-object.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "context/icon.hpp"

namespace pellam::shell {

// Queues `f` for the main thread's loop. Always queued (never
// g_main_context_invoke, which may run it on a worker thread that happens to
// acquire the idle context), in call order.
void on_main(std::function<void()> f);

// A callback for g_signal_connect (a function, not the macro, so lambda
// bodies may hold commas).
template <class F>
GCallback to_cb(F* f) {
  return reinterpret_cast<GCallback>(f);
}

inline std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The picture as a new pixbuf; null when its bytes do not match its size.
GdkPixbuf* pixbuf_from(const context::IconImage& icon);

}  // namespace pellam::shell
