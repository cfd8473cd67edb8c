/*
 * Runs uploads and downloads on a reusable libcurl handle and turns each outcome into a status
 * code or a described error. A request first resets the handle, picks the proxy for its exact URL,
 * then installs callbacks that move the body between libcurl and the caller's functions. A
 * download walks its redirects hop by hop under one deadline, while an upload takes the first
 * answer as final. Callbacks can hand libcurl only a number, so they leave the real error in a
 * struct on the requesting function's stack, which is read once the transfer ends. The handle
 * holds pointers to those locals, so one client can serve only one request at a time.
 */
#include "transfer/http.hpp"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <curl/curl.h>

#include "cloud/calls.hpp"
#include "runtime/runtime.hpp"
#include "transfer/transfer.hpp"

namespace pellam::transfer {
namespace {

// In milliseconds, so ten minutes. An upload spends it on its single transfer, a download on its
// whole redirect chain.
std::atomic<long long> g_timeout_ms{600'000};

// Must run before the first handle is created. The once_flag keeps clients built on several
// threads from initialising libcurl twice or concurrently.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The flag lets ordinary requests skip the mutex. It is stored after the path, under the same
// lock, so a request that sees it set and then locks finds a complete path.
std::atomic<bool> g_has_trust_file{false};
std::mutex g_trust_mu;
std::string g_trust_file;

// Any URL in a text (a redirect's target, say) loses its query.
std::string without_url_queries(std::string text) {
  for (auto at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    auto end = text.find_first_of(" \t\r\n\"'()<>", at);
    if (end == std::string::npos) end = text.size();
    // A '?' past the end of the URL belongs to the surrounding text and stays. A fragment behind
    // the query goes with it, as the cut runs to the URL's end.
    const auto q = text.find('?', at);
    if (q != std::string::npos && q < end) text.erase(q, end - q);
  }
  return text;
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https:";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

// The description of a failed request, without the URL's query.
std::string describe(const char* what, const std::string& url, CURLcode rc, const char* errbuf,
                     const std::optional<std::string>& cause, CURL* h = nullptr, const CurlProxy* proxy = nullptr) {
  // The most specific reason wins: the caller's own cause, then libcurl's message for this
  // transfer, then the generic text of the code. A cause is also kept free of the time-out and
  // proxy wording below, since neither explains it.
  std::string reason = cause ? *cause : (errbuf && *errbuf ? std::string(errbuf) : curl_easy_strerror(rc));
  if (rc == CURLE_OPERATION_TIMEDOUT && !cause) reason = "operation timed out (" + reason + ")";
  if (proxy && !cause) reason = proxy->failure(h, rc, reason).value_or(reason);
  // libcurl does not quote URLs in its messages, but make sure no query leaks.
  const auto q = url.find('?');
  if (q != std::string::npos) {
    // The exact query is removed first because it may be quoted without a "://" in front, as in
    // "bad path /f?k=1", which the URL pass below would not find. The query holds at least the
    // '?', so each erase shortens the text and the loop ends.
    const std::string query = url.substr(q);
    for (auto p = reason.find(query); p != std::string::npos; p = reason.find(query)) reason.erase(p, query.size());
  }
  reason = without_url_queries(std::move(reason));
  return std::string(what) + " for url (" + cloud::url_without_query(url) + "): " + reason;
}

// Starts each request from a blank handle, which also drops the pointers to the previous request's
// locals. The reset keeps open connections, so reuse still works. The errbuf must outlive the
// transfer, as libcurl writes into it and does not copy it.
void common_options(CURL* h, const std::string& url, char* errbuf) {
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  // Without this libcurl may use signals for time-outs while resolving names, which does not work
  // in a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (g_has_trust_file.load()) {
    // libcurl copies string options, so the lock need only cover this call and not the transfer.
    std::lock_guard lk(g_trust_mu);
    curl_easy_setopt(h, CURLOPT_CAINFO, g_trust_file.c_str());
  }
  // Limits the whole transfer, body included, not just the connect. The redirect loop of a
  // download replaces it with the time left before each hop.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(g_timeout_ms.load()));
  // Idle pooled connections stay until the client goes.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(INT_MAX));
  // Zero sets no limit on a connection's age since it was created; the option above concerns only
  // the time it has sat idle.
  curl_easy_setopt(h, CURLOPT_MAXLIFETIME_CONN, 0L);
  // Larger socket reads and writes than libcurl's defaults, as its own tool uses.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 100L * 1024);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
}

// libcurl calls its progress callback at least about once a second, also
// while the socket takes or brings nothing, so a cancel is seen there
// whatever the peer does; the body's own callbacks run only as it moves.
void stop_on_cancel(CURL* h, const runtime::CancellationToken* cancel) {
  // Without a token the progress callback stays off, as common_options left it. With one, the
  // handle keeps the bare pointer, so the token must live until the transfer ends. A nonzero
  // return ends it with CURLE_ABORTED_BY_CALLBACK.
  if (!cancel) return;
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancel);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, +[](void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    return static_cast<const runtime::CancellationToken*>(ud)->is_cancelled() ? 1 : 0;
  });
}

}  // namespace

// Has to run again for every hop, since the decision depends on scheme, host and port. An error
// means the URL or the decision was refused and nothing may be sent; a result without a proxy
// means a direct connection. Keep the result, as failure() needs it to tell whose fault an error
// is.
std::expected<CurlProxy, std::string> CurlProxy::apply(void* curl, const std::string& url) {
  CURL* h = static_cast<CURL*>(curl);
  CurlProxy out;
  // Nothing of an earlier hop stays, and libcurl reads no variable and
  // applies no no_proxy rule of its own ("" for both, never null).
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, nullptr);
  std::string scheme, host;
  long port = 0;
  {
    // No scheme is guessed here, while the transfer would guess http for
    // "host:port/path" (even "mailto:x@host") and go there directly.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // These start as null because the chain of calls below stops at the first failure, and
    // curl_free accepts the ones never filled.
    char *s = nullptr, *hs = nullptr, *ps = nullptr;
    if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &hs, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_PORT, &ps, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      scheme = s;
      host = hs;
      port = std::strtol(ps, nullptr, 10);
    }
    curl_free(s);
    curl_free(hs);
    curl_free(ps);
  }
  // The range check comes before the narrowing to 16 bits, where 70000 would wrap to 4464.
  if ((scheme != "http" && scheme != "https") || host.empty() || port <= 0 || port > 65535)
    return std::unexpected("not an absolute http or https URL: " + cloud::url_without_query(url));
  auto decision = util::decide_proxy(scheme, host, static_cast<std::uint16_t>(port));
  if (!decision) return std::unexpected(decision.error());
  const util::ProxyServer* proxy = decision->proxy();
  if (!proxy) return out;
  out.proxy_ = *proxy;
  // Only an https target behind an http or https proxy goes through CONNECT. A plain http target
  // is requested from the proxy itself, and a SOCKS proxy has no CONNECT answer to look at.
  out.tunnel_ = scheme == "https" && proxy->scheme.starts_with("http");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->url().c_str());
  if (proxy->user) curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->user->c_str());
  if (proxy->password) curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password->c_str());
  return out;
}

// Gives a text only when the failure lies with the proxy, otherwise nullopt, and the caller keeps
// its own reason. It reads the CONNECT status from the handle, so it must be called before the
// handle is reset or used again.
std::optional<std::string> CurlProxy::failure(void* curl, int curl_code, std::string_view reason) const {
  if (!proxy_ || curl_code == CURLE_OK) return std::nullopt;
  const auto rc = static_cast<CURLcode>(curl_code);
  bool at_proxy = rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT || rc == CURLE_PROXY;
  if (!at_proxy && tunnel_) {
    // Until the proxy answers CONNECT with 2xx nothing reached the peer.
    long code = 0;
    // The code stays 0 when no answer came, which also counts as the proxy's failure. A 407 is the
    // proxy's too, while a 200 followed by a failed TLS handshake is not.
    curl_easy_getinfo(static_cast<CURL*>(curl), CURLINFO_HTTP_CONNECTCODE, &code);
    at_proxy = code < 200 || code > 299;
  }
  if (!at_proxy) return std::nullopt;
  return proxy_->failure(reason);
}

// libcurl's own redirect following is off because it would keep the first hop's proxy for all of
// them. The error branch holds only a URL or proxy decision that was refused; a failed transfer
// comes back as a LastHop with its curl code, for the caller to check.
std::expected<LastHop, std::string> perform_following_redirects(void* curl, const std::string& url,
                                                                const char* redirect_protocols,
                                                                std::chrono::milliseconds timeout, char* errbuf) {
  CURL* h = static_cast<CURL*>(curl);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string hop = url;
  for (long redirects = 0;; ++redirects) {
    curl_easy_setopt(h, CURLOPT_URL, hop.c_str());
    auto proxy = CurlProxy::apply(h, hop);
    if (!proxy) return std::unexpected(proxy.error());
    // One time-out for the whole chain, as libcurl's own for its redirects.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1, because libcurl takes 0 as no time-out at all. With 600000 ms in total and
    // 590000 spent on the first hop, the second gets 10000.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
    const CURLcode rc = [h] {
      runtime::OffCpu off;  // the transfer waits on the network
      return curl_easy_perform(h);
    }();
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    char* target = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
    // A 3xx without a target, such as 304, ends the chain as an ordinary result.
    if (rc != CURLE_OK || code < 300 || code > 399 || !target) return LastHop{rc, std::move(*proxy)};
    // Checked after the answer, so kMaxRedirects redirects are followed and one more ends the
    // chain. libcurl saw no error here, so the message is written to errbuf by hand, which must
    // hold CURL_ERROR_SIZE bytes.
    if (redirects == kMaxRedirects) {
      std::snprintf(errbuf, CURL_ERROR_SIZE, "Maximum (%ld) redirects followed", kMaxRedirects);
      return LastHop{CURLE_TOO_MANY_REDIRECTS, std::move(*proxy)};
    }
    // The target string belongs to the handle and is gone with the next transfer, hence the copy.
    // The narrower protocol list applies from the second hop on.
    hop = target;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, redirect_protocols);
  }
}

namespace detail {
void set_request_timeout_for_tests(std::chrono::milliseconds limit) { g_timeout_ms.store(limit.count()); }
void set_trust_file_for_tests(const std::string& pem_file) {
  std::lock_guard lk(g_trust_mu);
  g_trust_file = pem_file;
  g_has_trust_file.store(!pem_file.empty());
}
}  // namespace detail

std::string get_error_text(const HttpClient::GetError& e) {
  switch (e.kind) {
    case HttpClient::GetError::Kind::Request: return "Request error: " + e.text;
    case HttpClient::GetError::Kind::Status: return "Failed to download file: HTTP status: " + status_text(e.status);
    case HttpClient::GetError::Kind::Chunk: return "Chunk error: " + e.text;
    case HttpClient::GetError::Kind::Sink: return "Write error: " + e.text;
  }
  // Reached only for a kind outside the enumerators above.
  return "Chunk error: " + e.text;
}

// Gives "404 Not Found", or "299 <unknown status code>" for a code not in the table.
std::string status_text(long code) {
  const char* r = nullptr;
  switch (code) {
    case 100: r = "Continue"; break;
    case 101: r = "Switching Protocols"; break;
    case 102: r = "Processing"; break;
    case 200: r = "OK"; break;
    case 201: r = "Created"; break;
    case 202: r = "Accepted"; break;
    case 203: r = "Non Authoritative Information"; break;
    case 204: r = "No Content"; break;
    case 205: r = "Reset Content"; break;
    case 206: r = "Partial Content"; break;
    case 207: r = "Multi-Status"; break;
    case 208: r = "Already Reported"; break;
    case 226: r = "IM Used"; break;
    case 300: r = "Multiple Choices"; break;
    case 301: r = "Moved Permanently"; break;
    case 302: r = "Found"; break;
    case 303: r = "See Other"; break;
    case 304: r = "Not Modified"; break;
    case 305: r = "Use Proxy"; break;
    case 307: r = "Temporary Redirect"; break;
    case 308: r = "Permanent Redirect"; break;
    case 400: r = "Bad Request"; break;
    case 401: r = "Unauthorized"; break;
    case 402: r = "Payment Required"; break;
    case 403: r = "Forbidden"; break;
    case 404: r = "Not Found"; break;
    case 405: r = "Method Not Allowed"; break;
    case 406: r = "Not Acceptable"; break;
    case 407: r = "Proxy Authentication Required"; break;
    case 408: r = "Request Timeout"; break;
    case 409: r = "Conflict"; break;
    case 410: r = "Gone"; break;
    case 411: r = "Length Required"; break;
    case 412: r = "Precondition Failed"; break;
    case 413: r = "Payload Too Large"; break;
    case 414: r = "URI Too Long"; break;
    case 415: r = "Unsupported Media Type"; break;
    case 416: r = "Range Not Satisfiable"; break;
    case 417: r = "Expectation Failed"; break;
    case 418: r = "I'm a teapot"; break;
    case 421: r = "Misdirected Request"; break;
    case 422: r = "Unprocessable Entity"; break;
    case 423: r = "Locked"; break;
    case 424: r = "Failed Dependency"; break;
    case 426: r = "Upgrade Required"; break;
    case 428: r = "Precondition Required"; break;
    case 429: r = "Too Many Requests"; break;
    case 431: r = "Request Header Fields Too Large"; break;
    case 451: r = "Unavailable For Legal Reasons"; break;
    case 500: r = "Internal Server Error"; break;
    case 501: r = "Not Implemented"; break;
    case 502: r = "Bad Gateway"; break;
    case 503: r = "Service Unavailable"; break;
    case 504: r = "Gateway Timeout"; break;
    case 505: r = "HTTP Version Not Supported"; break;
    case 506: r = "Variant Also Negotiates"; break;
    case 507: r = "Insufficient Storage"; break;
    case 508: r = "Loop Detected"; break;
    case 510: r = "Not Extended"; break;
    case 511: r = "Network Authentication Required"; break;
    default: break;
  }
  return std::to_string(code) + " " + (r ? r : "<unknown status code>");
}

std::expected<HttpClient, std::string> HttpClient::build() {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(std::string("builder error: libcurl could not create a client"));
  return HttpClient(h);
}

HttpClient::~HttpClient() {
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

// The source gives up the handle, so only one destructor closes it. A client that was moved from
// can no longer send requests.
HttpClient::HttpClient(HttpClient&& o) noexcept : easy_(o.easy_) { o.easy_ = nullptr; }

// Any HTTP status is a success here, 4xx and 3xx included; the caller has to judge it. PutError is
// only for a transfer that failed, and its flag says that the cause was on this side.
std::expected<long, HttpClient::PutError> HttpClient::put(const std::string& url,
                                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                                          std::uint64_t length, const ReadFn& read,
                                                          const Cancel& cancel) {
  CURL* h = static_cast<CURL*>(easy_);
  char errbuf[CURL_ERROR_SIZE] = {0};
  common_options(h, url, errbuf);
  const auto proxy = CurlProxy::apply(h, url);
  if (!proxy) return std::unexpected(PutError{describe("error sending request", url, CURLE_OK, errbuf, proxy.error()), true});
  struct Body {
    const ReadFn* read;
    std::optional<std::string> error;
  } body{&read, std::nullopt};
  curl_slist* hl = nullptr;
  for (auto& [k, v] : headers) {
    // content-length comes from the declared size (curl writes it itself).
    if (k == "content-length") continue;
    hl = curl_slist_append(hl, (k + ": " + v).c_str());
  }
  hl = curl_slist_append(hl, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  // libcurl does not copy the list, so it must live through the transfer, and it is detached from
  // the handle before it is freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  // A streamed body cannot be sent twice: a redirect answer is the result.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_READDATA, &body);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* ud) -> size_t {
    // The body is pulled in steps of at most 4096 bytes; several steps may
    // fill libcurl's send buffer at once so the socket sees large writes.
    auto* b = static_cast<Body*>(ud);
    const std::size_t room = size * n;
    std::size_t filled = 0;
    // With room for 10000 bytes, a reader that fills its spans is called for 4096, 4096 and 1808.
    // A return of 0 ends the body, and what was gathered before it is still sent.
    while (filled < room) {
      const std::size_t step = std::min<std::size_t>(room - filled, cloud::kUploadChunkSize);
      auto r = (*b->read)(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf) + filled, step));
      if (!r) {
        b->error = r.error();
        return CURL_READFUNC_ABORT;
      }
      if (*r == 0) break;
      filled += *r;
    }
    return filled;
  });
  // The answer's body is never read.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  stop_on_cancel(h, cancel.token);
  const CURLcode rc = [h] {
    // The transfer waits on the network, and hashes the body as it pulls
    // it on this thread: the place goes only while the thread sleeps.
    runtime::WatchedWait watched;
    return curl_easy_perform(h);
  }();
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(hl);
  // A reader that fails ends the transfer with this same code, but it has left its error already.
  // An empty error therefore means the cancel token stopped it.
  if (rc == CURLE_ABORTED_BY_CALLBACK && !body.error) body.error = cancel.text;
  if (rc != CURLE_OK) {
    // A URL libcurl itself will not take never left the machine either.
    const bool local = body.error || rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL;
    return std::unexpected(PutError{describe("error sending request", url, rc, errbuf, body.error, h, &*proxy), local});
  }
  return code;
}

// The head function runs before the first chunk of a 2xx body, and not at all when that body is
// empty, since libcurl then never calls the write callback. Spans given to the chunk function are
// valid only during the call.
std::expected<long, HttpClient::GetError> HttpClient::get(const std::string& url, const ChunkFn& chunk,
                                                          const HeadFn& head, const runtime::CancellationToken* cancel) {
  CURL* h = static_cast<CURL*>(easy_);
  char errbuf[CURL_ERROR_SIZE] = {0};
  common_options(h, url, errbuf);
  struct Sink {
    CURL* h;
    const ChunkFn* chunk;
    const HeadFn* head;
    long bad_status = 0;
    std::optional<std::string> error;
  } sink{h, &chunk, head ? &head : nullptr};
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* ud) -> size_t {
    auto* s = static_cast<Sink*>(ud);
    long code = 0;
    curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &code);
    // A redirect's body is dropped; one without a target ends as its status.
    if (code >= 300 && code <= 399) return size * n;
    if (code < 200 || code > 299) {
      // Stops at the first bytes of an error page, so its body never reaches the caller's chunk
      // function.
      s->bad_status = code;
      return CURL_WRITEFUNC_ERROR;
    }
    if (s->head) {
      curl_off_t length = -1;
      curl_easy_getinfo(s->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // The exchange clears the pointer before the call, so later chunks skip this block. libcurl
      // reports an unknown length as -1, which becomes nullopt.
      auto h = (*std::exchange(s->head, nullptr))(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
      if (!h) {
        s->error = h.error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
    auto r = (*s->chunk)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), size * n));
    if (!r) {
      s->error = r.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
  });
  stop_on_cancel(h, cancel);
  // A request made over https never goes on in plain text; an http URL as
  // the cloud handed it out stays usable.
  const auto hops = perform_following_redirects(h, url, is_https(url) ? "https" : "http,https",
                                                std::chrono::milliseconds(g_timeout_ms.load()), errbuf);
  if (!hops)
    return std::unexpected(
        GetError{GetError::Kind::Request, describe("error sending request", url, CURLE_OK, errbuf, hops.error()), 0});
  const auto rc = static_cast<CURLcode>(hops->curl_code);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  // These two go before the curl code: the callback's refusal also ends the transfer with a write
  // error, which would otherwise be reported as a broken body.
  if (sink.bad_status) return std::unexpected(GetError{GetError::Kind::Status, {}, sink.bad_status});
  if (sink.error) return std::unexpected(GetError{GetError::Kind::Sink, *sink.error, code});
  if (rc != CURLE_OK) {
    // A failure after the head arrived is a body failure.
    if (code >= 200 && code <= 299)
      return std::unexpected(GetError{GetError::Kind::Chunk, describe("error decoding response body", url, rc, errbuf, {}), code});
    return std::unexpected(
        GetError{GetError::Kind::Request, describe("error sending request", url, rc, errbuf, {}, h, &hops->proxy), 0});
  }
  // Catches what the write callback never flagged: an error status with an empty body, and a 3xx
  // that named no target.
  if (code < 200 || code > 299) return std::unexpected(GetError{GetError::Kind::Status, {}, code});
  return code;
}

}  // namespace pellam::transfer
