// Where the page comes from and where it may go: the "pellam" URI scheme
// that serves the asset store, and the navigation policy that refuses every
// other address and every new window.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "context/assets.hpp"

namespace pellam::shell {

// The origin itself or a path below it.
bool is_own_page_uri(std::string_view uri);

// Serves `assets` (which must outlive the context) under the scheme,
// registered as secure and CORS-enabled.
void register_page_scheme(WebKitWebContext* web_context, const context::Assets& assets);

// Keeps `view` on the program's own page.
void keep_on_own_page(WebKitWebView* view);

}  // namespace pellam::shell
