#include "shell/scheme.hpp"

#include <string>
#include <vector>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "shell/gtk_util.hpp"
#include "shell/shell.hpp"

namespace pellam::gtk {
namespace {

constexpr std::string_view kTarget = log::targets::kShell;

void serve(WebKitURISchemeRequest* request, const context::Assets& assets) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = context::serve_asset(assets, path ? path : "/");
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* bytes = new std::vector<unsigned char>(std::move(served->bytes));
  GBytes* gb = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                          [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, bytes);
  const gint64 size = gint64(g_bytes_get_size(gb));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  g_bytes_unref(gb);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  // The page's fetch() sees only these headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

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

}  // namespace pellam::gtk
