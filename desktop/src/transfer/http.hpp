// The object-storage HTTP client: one libcurl handle (and its connection
// pool) per operation. Only http and https are allowed, redirects included,
// and a request made over https follows redirects to https only; transfer
// logging stays off, and error texts name URLs without their query (it
// carries the presigned signature). Redirects are followed here, not by
// libcurl, so that every hop takes the proxy decision for its own URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/proxy.hpp"

namespace pellam::runtime {
class CancellationToken;
}

namespace pellam::transfer {

// "404 Not Found", "599 <unknown status code>".
std::string status_text(long code);

// The proxy of one libcurl request, from the program's one proxy decision:
// libcurl reads no proxy variable of its own, so every client agrees.
class CurlProxy {
 public:
  // Sets the proxy options of the handle for `url` alone, replacing those of
  // an earlier hop (libcurl applies no rule of its own on top); the error is
  // the decision's text, or says that `url` (named without its query) is not
  // an absolute http or https URL, which must then not be sent at all.
  static std::expected<CurlProxy, std::string> apply(void* curl, const std::string& url);
  // When a failed request failed at the proxy (unreachable, refused, no
  // tunnel), the reason in a text that names the proxy; otherwise none.
  std::optional<std::string> failure(void* curl, int curl_code, std::string_view reason) const;

 private:
  std::optional<util::ProxyServer> proxy_;
  bool tunnel_ = false;  // https through an http(s) proxy: CONNECT first
};

// A GET on a handle whose other options are set, with its redirects
// followed hop by hop as libcurl would follow them (any 3xx answer that
// names a target, at most kMaxRedirects of them, the later hops by
// `redirect_protocols` only), each hop through CurlProxy::apply for its own
// URL, all of them within `timeout` from the start. A write callback sees
// the bodies of 3xx answers too and should drop them. The outcome is the
// last hop's libcurl code and proxy; `errbuf` (the handle's error buffer)
// holds the text of a hop limit reached. The error is a hop's proxy
// decision that failed. A hop's proxy gets that proxy's own credentials
// only: curl 7.88 sends an earlier hop's proxy credentials on to the next
// proxy, which would hand them to another host.
inline constexpr long kMaxRedirects = 10;
struct LastHop {
  int curl_code = 0;
  CurlProxy proxy;
};
std::expected<LastHop, std::string> perform_following_redirects(void* curl, const std::string& url,
                                                                const char* redirect_protocols,
                                                                std::chrono::milliseconds timeout, char* errbuf);

class HttpClient {
 public:
  // The client error's text when libcurl cannot give a handle.
  static std::expected<HttpClient, std::string> build();
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) = delete;
  HttpClient(const HttpClient&) = delete;

  // PUT with a body of exactly `length` bytes pulled from `read` (which
  // returns the bytes it put in the buffer, 0 at the end, or an error text).
  // Gives the status, or the client's description of the failure.
  using ReadFn = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t>)>;
  struct PutError {
    std::string text;
    // Failed here, not at the peer: the URL (or its proxy decision) was
    // refused before any connection, or `read` failed, or it was cancelled.
    bool local = false;
  };
  // A cancelled `token` ends the PUT within about a second whatever the
  // peer does (a storage that stops reading the body, or never answers),
  // failing as a `read` that gave `text` would.
  struct Cancel {
    const runtime::CancellationToken* token;
    std::string text;
  };
  std::expected<long, PutError> put(const std::string& url,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::uint64_t length, const ReadFn& read, const Cancel& cancel = {nullptr, {}});

  // GET; `chunk` receives the body piece by piece once the head has a 2xx
  // status, and may stop the transfer with an error text.
  struct GetError {
    enum class Kind { Request, Status, Chunk, Sink } kind;
    std::string text;  // Request/Chunk: client description; Sink: the sink's text
    long status = 0;
  };
  using ChunkFn = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;
  // `head`, when given, sees the declared body length (none when the answer
  // declares none) before the first chunk, and may stop the transfer too.
  using HeadFn = std::function<std::expected<void, std::string>(std::optional<std::uint64_t>)>;
  // A cancelled `cancel` ends the transfer within about a second, also while
  // no byte arrives ("Request error" or "Chunk error").
  std::expected<long, GetError> get(const std::string& url, const ChunkFn& chunk, const HeadFn& head = {},
                                    const runtime::CancellationToken* cancel = nullptr);

 private:
  explicit HttpClient(void* easy) : easy_(easy) {}
  void* easy_;
};

// The failure text of a download: "Request error: ...", "Failed to download
// file: HTTP status: ...", "Chunk error: ..." or "Write error: ...".
std::string get_error_text(const HttpClient::GetError& e);

}  // namespace pellam::transfer
