/*
 * Answers requests under the program's URI scheme and refuses navigation away from its page.
 * serve() sends a path under the kept-reply prefix to serve_reply_body(), which takes the body out
 * of the reply store, and looks other paths up in the assets; finish() builds the response for
 * both. The reply path and decide_policy() share one origin test, is_own_page_uri().
 * register_page_scheme() installs the handler on a web context, keep_on_own_page() the navigation
 * check on a view.
 */
#include "shell/scheme.hpp"

#include <string>
#include <vector>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "shell/gtk_util.hpp"
#include "shell/reply_bodies.hpp"
#include "shell/shell.hpp"

namespace pellam::shell {
namespace {

constexpr std::string_view kTarget = log::targets::kShell;

// Answers the request with `body` (taken), from memory.
void finish(WebKitURISchemeRequest* request, GBytes* body, guint status, const char* reason, const char* type,
            bool no_store = false) {
  const gint64 size = gint64(g_bytes_get_size(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  // The stream holds its own reference to the bytes, so the one handed in can go now.
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, type);
  // The page's fetch() sees only these headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  if (no_store) soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, so they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A kept answer, once, to the program's own page only: a request from a
// frame of any other origin (which sends its Origin) or from a view that has
// left the page is refused without spending the body. Every refusal looks
// the same as an unknown id.
void serve_reply_body(WebKitURISchemeRequest* request, std::string_view id) {
  auto not_found = [&] {
    finish(request, g_bytes_new_static("", 0), 404, "Not Found", "text/plain", true);
  };
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // The checks stand before take() because take() removes the body for good. A missing method
  // counts as GET, and a request without an Origin header goes on.
  if (method && std::string_view(method) != "GET") return not_found();
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!page || !is_own_page_uri(page)) return not_found();
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    const char* origin = soup_message_headers_get_one(h, "Origin");
    if (origin && std::string_view(origin) != kPageOrigin) return not_found();
  }
  auto body = reply_bodies().take(id);
  if (!body) return not_found();
  // The reference in body->bytes passes to finish(); the type string lives in body until the call
  // returns.
  finish(request, body->bytes, 200, "OK", body->content_type.c_str(), true);
}

void serve(WebKitURISchemeRequest* request, const context::Assets& assets) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw_path ? raw_path : "/";
  // Tested first, so an asset stored under this prefix is not looked up. The rest of the path is
  // the id: "/.pellam-reply/ab12" asks for "ab12".
  if (path.starts_with(kReplyBodyPath)) return serve_reply_body(request, path.substr(kReplyBodyPath.size()));
  auto served = context::serve_asset(assets, path);
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes move to a heap vector that GBytes points into without copying; the free function
  // deletes the vector with the last reference.
  auto* bytes = new std::vector<unsigned char>(std::move(served->bytes));
  GBytes* gb = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                          [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, bytes);
  finish(request, gb, 200, "OK", served->mime_type.c_str());
}

// Returns true when the decision is settled here, false to let WebKit go on as usual. A response
// decision carries no navigation action and is left alone. A missing address counts as empty and
// is refused, and a new window is refused even for the own page.
bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string_view u = uri ? uri : "";
  if (!is_own_page_uri(u) || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    log::warn(kTarget, "Refused navigation to {}", u);
    webkit_policy_decision_ignore(decision);
    return true;
  }
  return false;
}

}  // namespace

// The character after the prefix must be a slash. With an origin ending in "host", "host/a" passes
// and "hostile" does not, though both begin with it.
bool is_own_page_uri(std::string_view u) {
  return u.starts_with(kPageOrigin) && (u.size() == kPageOrigin.size() || u[kPageOrigin.size()] == '/');
}

void register_page_scheme(WebKitWebContext* web_context, const context::Assets& assets) {
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kScheme).c_str(),
      +[](WebKitURISchemeRequest* r, gpointer a) { serve(r, *static_cast<const context::Assets*>(a)); },
      const_cast<context::Assets*>(&assets), nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());
}

void keep_on_own_page(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy",
                   to_cb(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                             gpointer) -> gboolean { return decide_policy(d, t); }),
                   nullptr);
}

}  // namespace pellam::shell
