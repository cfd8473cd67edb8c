/*
 * Calls the cloud service over gRPC with raw byte buffers, encoding requests and decoding replies
 * around one generic bidirectional stream. A client function that takes a token gets a channel,
 * builds metadata with the checked bearer value and calls a per-method function, which uses
 * unary() or drives a RawCall itself for upload and download. The order on a stream is write,
 * half-close, read, then Finish once. Errors travel as std::expected, first as a Status and then
 * wrapped in CloudError. A blocked call is cancelled from a second thread that polls the caller's
 * token.
 */
#include "cloud/calls.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>

#include "cloud/internal.hpp"
#include "cloud/raw.hpp"
#include "log/log.hpp"
#include "platform/regular_file.hpp"
#include "runtime/runtime.hpp"
#include "util/text.hpp"

namespace pellam::cloud {

namespace {

using grpc::ByteBuffer;
using RawStream = grpc::ClientReaderWriter<ByteBuffer, ByteBuffer>;

// The system's text with its number, so ENOENT (2) reads "No such file or directory (os error 2)"
// on Linux.
std::string io_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A received message may be spread over several slices. Dump hands them out in order and they are
// joined into one contiguous string, which the decoder needs.
std::string to_string(const ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  out.reserve(bb.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The slice takes its own copy of the bytes, so the buffer stays valid after a temporary such as
// the result of encode() is gone.
ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return ByteBuffer(&slice, 1);
}

// Initial metadata comes first, then the trailers; a key present in both appears twice. The
// entries are copied because gRPC's maps point into memory owned by the context, which dies with
// the call.
Metadata response_metadata(const grpc::ClientContext& ctx) {
  Metadata md;
  // Keys and values are views without a terminating zero, so each string is built from pointer and
  // length.
  for (const auto* map : {&ctx.GetServerInitialMetadata(), &ctx.GetServerTrailingMetadata()})
    for (const auto& [k, v] : *map) md.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return md;
}

// A template because the size arrives either as a number or as the digits cut out of gRPC's
// message, which are then printed without being parsed.
template <class N>
std::string too_large_text(const N& found) {
  return fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", found,
                     kMaxReceiveMessage);
}

// gRPC's own limit message is rewritten into the client's text.
Status from_grpc(const grpc::Status& s, const grpc::ClientContext& ctx) {
  // The cast keeps the number, so Code has to use gRPC's numbering of status codes.
  Status out{static_cast<Code>(s.error_code()), s.error_message(), s.error_details(), response_metadata(ctx)};
  if (s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
    // Only the first number is captured: from "Received message larger than max (5000 vs. 4000)"
    // the new text takes 5000, while the limit printed is kMaxReceiveMessage. Any other
    // RESOURCE_EXHAUSTED, such as a quota error from the server, doesn't match and keeps its code
    // and text.
    static const std::regex re(R"(Received message larger than max \((\d+) vs\. \d+\))");
    std::smatch m;
    if (std::regex_search(out.message, m, re)) {
      out.code = Code::OutOfRange;
      out.message = too_large_text(m[1].str());
    }
  }
  return out;
}

// Used when a message got past gRPC but is over the client's own limit; the result equals what
// from_grpc makes of gRPC's refusal, except that it carries no details or metadata.
Status too_large(std::size_t n) { return Status{Code::OutOfRange, too_large_text(n), {}, {}}; }

// An empty result means the call may go ahead. A null channel counts as not ready.
std::optional<Status> not_ready(const Channel& ch) {
  if (ch) {
    // Passing false only looks at the state and doesn't start a connection. Idle and connecting
    // channels pass, since the call itself will make them connect.
    const auto st = ch->GetState(false);
    if (st != GRPC_CHANNEL_TRANSIENT_FAILURE && st != GRPC_CHANNEL_SHUTDOWN) return std::nullopt;
  }
  return Status{Code::Unknown, "Service was not ready: transport error", {}, {}};
}

// gRPC's context is given a system_clock deadline here, while the callers count in steady_clock.
// The time left is carried over: a deadline 2 s ahead on one clock becomes now + 2 s on the other,
// and one already past stays past.
std::chrono::system_clock::time_point to_system(std::chrono::steady_clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - std::chrono::steady_clock::now());
}

// One call on a stream of its own; every method kind goes through it, so
// readiness, framing and the reply rules are the same for all.
struct RawCall {
  // The stream keeps a pointer to this context, so the context is declared first and is destroyed
  // last.
  grpc::ClientContext ctx;
  std::unique_ptr<RawStream> stream;
  // Set by finish(). Finish may run only once per stream, and the destructor relies on this flag
  // to know whether it still has to.
  bool finished = false;

  // Metadata and deadline must be on the context before Create, because creating the stream starts
  // the call.
  RawCall(const Channel& ch, const char* path, const Metadata& md, Deadline deadline) {
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    if (deadline) ctx.set_deadline(to_system(*deadline));
    // Unary and streaming methods have the same message framing on the wire, so declaring every
    // path as bidirectional lets one stream type serve them all. The number of messages is then
    // checked by single_reply instead of by gRPC.
    grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::BIDI_STREAMING);
    stream.reset(grpc::internal::ClientReaderWriterFactory<ByteBuffer, ByteBuffer>::Create(ch.get(), method, &ctx));
  }
  // Covers every early exit. Cancelling first makes the pending reads end soon instead of waiting
  // for the server; the stream is then read empty and finished, as gRPC wants before it is
  // destroyed.
  ~RawCall() {
    if (stream && !finished) {
      ctx.TryCancel();
      ByteBuffer ignored;
      while (stream->Read(&ignored)) {
      }
      (void)stream->Finish();
    }
  }
  // The flag is set before the blocking Finish, so the destructor leaves the stream alone
  // afterwards.
  grpc::Status finish() {
    finished = true;
    return stream->Finish();
  }

  // Unary and client streaming: the first message, then the trailers.
  std::expected<std::pair<std::string, Metadata>, Status> single_reply() {
    ByteBuffer bb;
    // A false read means either a normal end without a message or a failed call; the status from
    // finish() tells which.
    const bool got = stream->Read(&bb);
    std::string bytes;
    if (got) {
      bytes = to_string(bb);
      // Further messages are read and dropped so that the stream reaches its end before finish();
      // only the first one counts as the reply.
      ByteBuffer extra;
      while (stream->Read(&extra)) {
      }
    }
    // The status is looked at before the message: a server that sends a reply and then fails the
    // call yields the failure. The trailers are also complete only from here on.
    const auto st = finish();
    if (!st.ok()) return std::unexpected(from_grpc(st, ctx));
    // An OK status without any message is still an error, because a unary reply must have one. A
    // message of zero bytes is different: it sets got and goes on to the decoder.
    if (!got) return std::unexpected(Status{Code::Internal, "Missing response message.", {}, response_metadata(ctx)});
    if (bytes.size() > kMaxReceiveMessage) return std::unexpected(too_large(bytes.size()));
    return std::pair{std::move(bytes), response_metadata(ctx)};
  }

  template <class Reply>
  std::expected<Response<Reply>, Status> decoded_reply() {
    // The transport result is settled first, so a decoding error is reported only for a call that
    // ended with OK. It becomes Internal and keeps the response metadata.
    auto raw = single_reply();
    if (!raw) return std::unexpected(raw.error());
    auto decoded = decode<Reply>(raw->first);
    if (!decoded) return std::unexpected(Status{Code::Internal, decoded.error().display(), {}, raw->second});
    return Response<Reply>{std::move(*decoded), std::move(raw->second)};
  }
};

// Runs on_cancel once the token is cancelled, while it lives. The token has
// no hook of its own, so a thread waits on it in short steps until the call
// is over.
class CancelWatch {
 public:
  // A null token starts no thread, and the destructor then has nothing to join. What on_cancel
  // refers to must outlive the watch, so callers declare the watch after the call or stream it
  // cancels.
  CancelWatch(const runtime::CancellationToken* token, std::function<void()> on_cancel) {
    if (!token) return;
    thread_ = std::thread([this, token, on_cancel = std::move(on_cancel)] {
      // The lock is held except during wait_for, also while on_cancel runs. The destructor
      // therefore waits for a running callback, and the callback must not destroy the watch
      // itself.
      std::unique_lock lk(mu_);
      while (!done_) {
        if (token->is_cancelled()) {
          // Runs at most once, since the thread ends right after it.
          on_cancel();
          return;
        }
        // Bounds the delay: a cancelled token is noticed after about 20 ms, while the destructor's
        // notify ends the wait at once.
        cv_.wait_for(lk, std::chrono::milliseconds(20));
      }
    });
  }
  ~CancelWatch() {
    if (!thread_.joinable()) return;
    {
      // Setting done_ under the lock means the thread either sees it at its next check or is
      // already waiting when the notify comes, so the wake-up can't be lost between the two.
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// No deadline of its own: a cancelled token is what ends a call that is
// never answered.
template <class Reply, class Request>
std::expected<Response<Reply>, Status> unary(const Channel& ch, const char* path, const Metadata& md,
                                             const Request& req, Deadline deadline = {},
                                             const runtime::CancellationToken* cancel = nullptr) {
  runtime::WatchedWait watched;  // the call waits on the cloud; gRPC works on this thread meanwhile
  // Checked before a RawCall exists, so a channel known to be broken fails with a fixed text and
  // without starting a call.
  if (auto s = not_ready(ch)) return std::unexpected(*s);
  RawCall call(ch, path, md, deadline);
  // Declared after call and so destroyed before it: the watching thread is joined while the
  // context it may cancel is still alive.
  CancelWatch watch(cancel, [&call] { call.ctx.TryCancel(); });
  // The result of the write isn't looked at here, because a call that broke shows in the status
  // that decoded_reply gets from finish().
  call.stream->Write(to_buffer(encode(req)));
  // The half-close tells the server that the request is complete.
  call.stream->WritesDone();
  return call.decoded_reply<Reply>();
}

// A cancelled token ends the connection wait too, as the status a cancelled
// call ends with.
template <class F>
auto with_channel_and_token(std::string token, std::optional<std::string_view> host, F&& f,
                            const runtime::CancellationToken* cancel = nullptr)
    -> decltype(f(std::declval<const Channel&>(), std::declval<const Metadata&>())) {
  // Stays empty without a token, which the check after create_channel also tests before calling
  // it.
  CancelledFn cancelled;
  if (cancel) cancelled = [cancel] { return cancel->is_cancelled(); };
  auto ch = create_channel(host, cancelled);
  // Comes before the general channel error, so a wait ended by the token is reported as Cancelled
  // and not as a connection failure. If the channel was made all the same, the call's own
  // CancelWatch deals with the token.
  if (!ch && cancelled && cancelled()) return std::unexpected(CloudError{Status{Code::Cancelled, "Cancelled", {}, {}}});
  if (!ch) return std::unexpected(CloudError{ch.error()});
  // The token is checked after the connection, so when both are bad the channel's error is the one
  // returned.
  auto bearer = bearer_metadata(std::move(token));
  if (!bearer) return std::unexpected(CloudError{bearer.error()});
  AuthInterceptor interceptor(std::move(*bearer));
  Metadata md;
  interceptor.apply(md);
  // f runs once, before this function returns. That is why the callers' lambdas may move their
  // captured arguments into the request and may use the channel and metadata by reference.
  return f(*ch, md);
}

void grpc_log_sink(gpr_log_func_args* args) {
  constexpr std::string_view target = "grpc";
  const char* msg = args->message ? args->message : "";
  switch (args->severity) {
    // Errors keep their level; gRPC's info goes to debug and everything else to trace, so its
    // chatter stays below the program's own messages.
    case GPR_LOG_SEVERITY_ERROR: log::error(target, "{}", msg); break;
    case GPR_LOG_SEVERITY_INFO: log::debug(target, "{}", msg); break;
    default: log::trace(target, "{}", msg); break;
  }
}

}  // namespace

void install_grpc_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set before grpc_init so that messages written during initialisation already reach the sink.
    gpr_set_log_function(grpc_log_sink);
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
    // Tracer flags are read from the environment at the first init; turning
    // them all off afterwards keeps headers (the bearer token) out of logs.
    grpc_init();
    grpc_tracer_set_enabled("all", 0);
  });
}

namespace raw {
std::string bytes_of(const ByteBuffer& bb) { return to_string(bb); }
ByteBuffer buffer_of(const std::string& bytes) { return to_buffer(bytes); }
Status status_of(const grpc::Status& s, const grpc::ClientContext& ctx) { return from_grpc(s, ctx); }
}  // namespace raw

namespace internal {
// Sends a ping without a token to learn why the channel fails and returns gRPC's error text. If
// the ping succeeds there is no such text, and a general one is returned.
std::string failure_cause(const Channel& channel) {
  runtime::WatchedWait watched;
  grpc::ClientContext ctx;
  // Without waiting for readiness a broken connection fails at once with its cause, where waiting
  // would end in a bare deadline error. The two seconds bound the other cases.
  ctx.set_wait_for_ready(false);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  grpc::internal::RpcMethod method("/cloud.HealthService/Ping", grpc::internal::RpcMethod::NORMAL_RPC);
  ByteBuffer req = to_buffer(encode(PingRequest{"health-check"})), resp;
  const auto st = grpc::internal::BlockingUnaryCall<ByteBuffer, ByteBuffer>(channel.get(), method, &ctx, req, &resp);
  if (st.ok()) return "connection failed";
  return st.error_message();
}
}  // namespace internal

// ---------------------------------------------------------------------------
// Bearer

bool valid_metadata_value(std::string_view v) {
  // Read as unsigned so that bytes from 0x80 up compare as 128 to 255. Non-ASCII UTF-8 text, a
  // newline (10) and DEL (127) are all refused; an empty value passes.
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::expected<BearerValue, InvalidMetadataValue> bearer_metadata(std::string token) {
  // The prefix goes in first, so the check covers the exact value that is sent. The prefix itself
  // passes, which leaves the token's bytes to decide.
  token.insert(0, "Bearer ");
  if (!valid_metadata_value(token)) return std::unexpected(InvalidMetadataValue{});
  return BearerValue(std::make_shared<const std::string>(std::move(token)));
}

void AuthInterceptor::apply(Metadata& md) const {
  // Metadata is a list that allows duplicate keys, and gRPC would send each of them, so older
  // entries are removed before the new one is added. The key is compared in lower case only, the
  // form gRPC requires.
  std::erase_if(md, [](const auto& kv) { return kv.first == "authorization"; });
  md.emplace_back("authorization", value_.str());
}

// ---------------------------------------------------------------------------
// Chunk stream

FileChunkStream::FileChunkStream(platform::RegularFile file)
    : read_([f = std::make_shared<platform::RegularFile>(std::move(file))](
                std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::string> {
        // The file sits behind a shared pointer so that the lambda can be copied even where the
        // file can't. A failed read is passed on as the system's text.
        auto n = f->read(buf);
        if (!n) return std::unexpected(n.error().os_text());
        return *n;
      }) {}
FileChunkStream::FileChunkStream(ChunkReader read) : read_(std::move(read)) {}
FileChunkStream::~FileChunkStream() = default;
FileChunkStream::FileChunkStream(FileChunkStream&& o) noexcept = default;

// Gives one chunk per call and an empty result at the end. The end and a failed read look the same
// here; error() tells them apart, so a caller must ask it once the chunks stop.
std::optional<UploadChunk> FileChunkStream::next() {
  if (!read_) return std::nullopt;
  UploadChunk chunk;
  chunk.bytes.resize(kUploadChunkSize);
  auto n = read_({reinterpret_cast<std::uint8_t*>(chunk.bytes.data()), chunk.bytes.size()});
  // Only a read of 0 bytes is the end. A short read is a normal chunk: 300 bytes read give a chunk
  // of 300, and the next call reads on.
  if (!n || *n == 0) {
    if (!n) error_ = std::move(n.error());
    // Dropping the reader makes each later call return empty without reading again, and releases
    // what the reader holds, such as the file.
    read_ = nullptr;
    return std::nullopt;
  }
  // Cuts the full-size buffer to the bytes actually read, so that no padding is sent.
  chunk.bytes.resize(*n);
  return chunk;
}

FileChunkStream file_chunk_stream(platform::RegularFile file) { return FileChunkStream(std::move(file)); }

// ---------------------------------------------------------------------------
// Generated-call layer

std::expected<Response<PingResponse>, Status> health_service_ping(const Channel& ch, const Metadata& md,
                                                                  const PingRequest& req, Deadline deadline) {
  // The one method here that passes a deadline on; the others leave it empty.
  return unary<PingResponse>(ch, path::kPing, md, req, deadline);
}
std::expected<Response<Uuid>, Status> project_service_create(const Channel& ch, const Metadata& md,
                                                             const NewProject& req) {
  return unary<Uuid>(ch, path::kCreate, md, req);
}
std::expected<Response<FileExistenceResponse>, Status> file_service_files_exist_in_project(
    const Channel& ch, const Metadata& md, const FilesExistRequest& req, const runtime::CancellationToken* cancel) {
  // The empty braces fill the deadline's place, so the token alone can end this call early.
  return unary<FileExistenceResponse>(ch, path::kFilesExistInProject, md, req, {}, cancel);
}
std::expected<Response<Empty>, Status> file_service_add_project_files(const Channel& ch, const Metadata& md,
                                                                      const ProjectFilesRequest& req,
                                                                      const runtime::CancellationToken* cancel) {
  return unary<Empty>(ch, path::kAddProjectFiles, md, req, {}, cancel);
}
std::expected<Response<Empty>, Status> file_service_delete_project_files(const Channel& ch, const Metadata& md,
                                                                         const ProjectFilesRequest& req) {
  return unary<Empty>(ch, path::kDeleteProjectFiles, md, req);
}
std::expected<Response<PresignedUrl>, Status> storage_service_generate_upload_url(
    const Channel& ch, const Metadata& md, const UploadUrlRequest& req, const runtime::CancellationToken* cancel) {
  return unary<PresignedUrl>(ch, path::kGenerateUploadUrl, md, req, {}, cancel);
}
std::expected<Response<DownloadResponse>, Status> storage_service_generate_download_url(
    const Channel& ch, const Metadata& md, const DownloadUrlRequest& req, const runtime::CancellationToken* cancel) {
  return unary<DownloadResponse>(ch, path::kGenerateDownloadUrl, md, req, {}, cancel);
}
std::expected<Response<Empty>, Status> storage_service_delete_url(const Channel& ch, const Metadata& md,
                                                                  const DeleteUrlRequest& req) {
  return unary<Empty>(ch, path::kDeleteUrl, md, req);
}

std::expected<Response<Uuid>, Status> file_service_upload(const Channel& ch, const Metadata& md,
                                                          const std::function<std::optional<UploadChunk>()>& chunks,
                                                          const std::function<bool()>& abort) {
  runtime::WatchedWait watched;
  if (auto s = not_ready(ch)) return std::unexpected(*s);
  RawCall call(ch, path::kUpload, md, {});
  // One chunk is held at a time: Write blocks when flow control holds the stream back, so a large
  // file isn't gathered in memory. A source without chunks still makes a valid call with no
  // messages.
  while (auto chunk = chunks()) {
    // A false write means the server has ended the call; its status follows.
    if (!call.stream->Write(to_buffer(encode(*chunk)))) break;
  }
  // Must come before WritesDone. The half-close would tell the server that the upload is complete,
  // and a file cut short by a read error would look whole.
  if (abort && abort()) {
    call.ctx.TryCancel();
    (void)call.single_reply();
    return std::unexpected(Status{Code::Cancelled, "upload source failed", {}, {}});
  }
  call.stream->WritesDone();
  return call.decoded_reply<Uuid>();
}

// A ClientContext can't be moved and the stream points at it, so the call lives on the heap and a
// BlobStream can move without changing its address. Dropping the BlobStream early cancels the call
// through ~RawCall.
struct BlobStream::Impl {
  RawCall call;
  Impl(const Channel& ch, const Metadata& md) : call(ch, path::kDownload, md, {}) {}
};

BlobStream::BlobStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlobStream::BlobStream(BlobStream&&) noexcept = default;
BlobStream::~BlobStream() = default;

// TryCancel may be called from another thread while next() blocks in a read, which is how
// download_file_with uses it. The blocked read then returns false and next() reports the status.
void BlobStream::cancel() { impl_->call.ctx.TryCancel(); }

// Returns a blob, an empty optional at the normal end, or a Status. A failure is reported once: it
// also sets finished, so a later call returns empty as if the stream had ended well. Callers have
// to stop at the first error.
std::expected<std::optional<Blob>, Status> BlobStream::next() {
  runtime::WatchedWait watched;
  auto& call = impl_->call;
  if (call.finished) return std::optional<Blob>{};
  ByteBuffer bb;
  if (!call.stream->Read(&bb)) {
    const auto st = call.finish();
    if (!st.ok()) return std::unexpected(from_grpc(st, call.ctx));
    return std::optional<Blob>{};
  }
  const std::string bytes = to_string(bb);
  // Ends a call that the client itself gives up on: cancel, read the rest away, finish. The status
  // returned is the client's own, and the cancelled one from Finish is dropped.
  auto fail_with = [&](Status s) -> std::expected<std::optional<Blob>, Status> {
    call.ctx.TryCancel();
    ByteBuffer ignored;
    while (call.stream->Read(&ignored)) {
    }
    (void)call.finish();
    return std::unexpected(std::move(s));
  };
  if (bytes.size() > kMaxReceiveMessage) return fail_with(too_large(bytes.size()));
  auto blob = decode<Blob>(bytes);
  if (!blob) return fail_with(Status{Code::Internal, blob.error().display(), {}, response_metadata(call.ctx)});
  return std::optional<Blob>{std::move(*blob)};
}

// Returns once the request is sent, without waiting for an answer. A refusal by the server, such
// as an unknown file, shows only in the first next().
std::expected<BlobStream, Status> file_service_download(const Channel& ch, const Metadata& md,
                                                        const DownloadRequest& req) {
  runtime::WatchedWait watched;
  if (auto s = not_ready(ch)) return std::unexpected(*s);
  auto impl = std::make_unique<BlobStream::Impl>(ch, md);
  impl->call.stream->Write(to_buffer(encode(req)));
  impl->call.stream->WritesDone();
  return BlobStream(std::move(impl));
}

// ---------------------------------------------------------------------------
// Client functions

std::string url_without_query(std::string_view url) {
  // A presigned URL carries its signature in the query, so the log lines use this form.
  // "a/b?x=1#y" gives "a/b"; without ? or # the whole text is kept.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string base64_encode(std::string_view in) { return util::base64_encode(in); }

namespace {
// Returns std::unexpected instead of a full result, so it converts to an expected of any value
// type that has CloudError as its error.
template <class T>
std::unexpected<CloudError> status_error(T&& s) {
  return std::unexpected(CloudError{Status(std::forward<T>(s))});
}

// Text for the log only. An object with url "a/b?x=1" and no hash shows the url without its query
// and the hash as None; an empty list gives "[]".
std::string objects_form(const std::vector<DownloadObject>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += "DownloadObject { url: " + debug_quote(url_without_query(list[i].url)) + ", hash: " +
           (list[i].hash ? "Some(" + debug_quote(*list[i].hash) + ")" : std::string("None")) + " }";
  }
  return out + "]";
}
}  // namespace

std::expected<std::string, CloudError> get_upload_url(std::string token, std::string key, std::string sha256_hex,
                                                      const runtime::CancellationToken* cancel) {
  // The token for cancelling is handed over twice, in the lambda for the call and as the last
  // argument for the connection wait. Without either one, that part couldn't be interrupted.
  return with_channel_and_token(
      std::move(token), std::nullopt,
      [&](const Channel& ch, const Metadata& md) -> std::expected<std::string, CloudError> {
        auto r = storage_service_generate_upload_url(ch, md, UploadUrlRequest{std::move(key), std::move(sha256_hex)},
                                                     cancel);
        if (!r) return status_error(std::move(r.error()));
        // Only the shortened URL is logged; the caller gets the full one, since the query is
        // needed to use it.
        log::debug(kLogTarget, "upload url: {}", url_without_query(r->message.url));
        return std::move(r->message.url);
      },
      cancel);
}

std::expected<std::vector<DownloadObject>, CloudError> get_download_urls(std::string token, std::string prefix,
                                                                         std::optional<std::string_view> host,
                                                                         const runtime::CancellationToken* cancel) {
  return with_channel_and_token(
      std::move(token), host,
      [&](const Channel& ch, const Metadata& md) -> std::expected<std::vector<DownloadObject>, CloudError> {
        // This request also takes the caller's host, which the other storage functions leave as
        // nullopt.
        auto r = storage_service_generate_download_url(ch, md, DownloadUrlRequest{std::move(prefix)}, cancel);
        if (!r) return status_error(std::move(r.error()));
        log::debug(kLogTarget, "download urls: {}", objects_form(r->message.resp));
        return std::move(r->message.resp);
      },
      cancel);
}

std::expected<void, CloudError> delete_storage_object(std::string token, std::string key) {
  return with_channel_and_token(std::move(token), std::nullopt,
                                [&](const Channel& ch, const Metadata& md) -> std::expected<void, CloudError> {
                                  // The key is copied into the request, not moved, because the log
                                  // line below still needs it.
                                  auto r = storage_service_delete_url(ch, md, DeleteUrlRequest{key});
                                  if (!r) return status_error(std::move(r.error()));
                                  log::debug(kLogTarget, "object {} is deleted.", key);
                                  return {};
                                });
}

std::expected<std::vector<std::string>, CloudError> find_existing_files(std::string token, std::string project_id,
                                                                        std::vector<std::string> filenames,
                                                                        const runtime::CancellationToken* cancel) {
  return with_channel_and_token(
      std::move(token), std::nullopt,
      [&](const Channel& ch, const Metadata& md) -> std::expected<std::vector<std::string>, CloudError> {
        auto r = file_service_files_exist_in_project(
            ch, md, FilesExistRequest{std::move(project_id), std::move(filenames)}, cancel);
        if (!r) return status_error(std::move(r.error()));
        return std::move(r->message.existing_filenames);
      },
      cancel);
}

std::expected<void, CloudError> register_project_files(std::string token, std::string project_id, std::int32_t state,
                                                       std::vector<std::string> filenames,
                                                       const runtime::CancellationToken* cancel) {
  return with_channel_and_token(
      std::move(token), std::nullopt,
      [&](const Channel& ch, const Metadata& md) -> std::expected<void, CloudError> {
        // The state goes into the request as the caller gave it. The service's reply is empty, so
        // success means only that the call ended with OK and decoded.
        auto r = file_service_add_project_files(
            ch, md, ProjectFilesRequest{std::move(project_id), state, std::move(filenames)}, cancel);
        if (!r) return status_error(std::move(r.error()));
        return {};
      },
      cancel);
}

std::expected<void, CloudError> unregister_project_files(std::string token, std::string project_id,
                                                         std::int32_t state, std::vector<std::string> filenames) {
  return with_channel_and_token(std::move(token), std::nullopt,
                                [&](const Channel& ch, const Metadata& md) -> std::expected<void, CloudError> {
                                  auto r = file_service_delete_project_files(
                                      ch, md, ProjectFilesRequest{std::move(project_id), state, std::move(filenames)});
                                  if (!r) return status_error(std::move(r.error()));
                                  return {};
                                });
}

namespace {
// fopen on the blocking pool; the error is the system's text.
std::expected<std::FILE*, CloudError> open_file(std::string path, const char* mode) {
  // errno belongs to the thread, so it is taken inside the task, right after fopen; read on the
  // calling thread it would be unrelated. The mode is captured as a bare pointer and has to
  // outlive the task, which a literal does.
  auto opened = runtime::spawn_blocking([path = std::move(path), mode]() -> std::pair<std::FILE*, int> {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), mode);
    return {f, f ? 0 : errno};
  });
  // Two failures are kept apart: the task itself didn't run to its end, or it ran and fopen
  // failed. On success the caller owns the FILE and must close it.
  if (!opened) return std::unexpected(CloudError{IoError{opened.error().message}});
  if (!opened->first) return std::unexpected(CloudError{IoError{io_text(opened->second)}});
  return opened->first;
}
}  // namespace

namespace {
// One Upload call over the chunks of the file `name`.
std::expected<void, CloudError> upload_chunks(std::string token, std::string project_id, const std::string& name,
                                              FileChunkStream& chunks);
}  // namespace

std::expected<void, CloudError> upload_file_from_path(std::string token, std::string project_id,
                                                      std::string file_path, const SizeCheck& refuse) {
  // Only the last part of the path is sent: "dir/a.txt" gives "a.txt". An empty path or one ending
  // in a slash has no such part and is refused before anything is opened.
  const std::string name = std::filesystem::path(file_path).filename().string();
  if (name.empty()) return std::unexpected(CloudError{IoError{"the path names no file: " + file_path}});

  // Only a regular file, opened without waiting (a FIFO put in its place
  // would hold the thread for ever) and sent as far as its size.
  auto opened = runtime::spawn_blocking([&file_path] { return platform::RegularFile::open(file_path); });
  // The outer result is that of the pool task, the inner one that of opening the file.
  if (!opened) return std::unexpected(CloudError{IoError{opened.error().message}});
  if (!*opened) return std::unexpected(CloudError{IoError{opened->error().os_text()}});
  // The size comes from the opened file, not from a second look at the path, so the check applies
  // to the very file that is sent. It runs before any connection is made; a returned text is the
  // reason for refusing.
  if (refuse)
    if (auto why = refuse((*opened)->size())) return std::unexpected(CloudError{IoError{std::move(*why)}});
  FileChunkStream chunks = file_chunk_stream(std::move(**opened));
  return upload_chunks(std::move(token), std::move(project_id), name, chunks);
}

// The same upload with the bytes coming from the caller's reader. The path only supplies the name
// and isn't opened here.
std::expected<void, CloudError> upload_file_with(std::string token, std::string project_id, std::string file_path,
                                                 ChunkReader read) {
  const std::string name = std::filesystem::path(file_path).filename().string();
  if (name.empty()) return std::unexpected(CloudError{IoError{"the path names no file: " + file_path}});
  FileChunkStream chunks(std::move(read));
  return upload_chunks(std::move(token), std::move(project_id), name, chunks);
}

namespace {
std::expected<void, CloudError> upload_chunks(std::string token, std::string project_id, const std::string& name,
                                              FileChunkStream& chunks) {
  auto ch = create_channel();
  if (!ch) return std::unexpected(CloudError{ch.error()});
  auto bearer = bearer_metadata(std::move(token));
  if (!bearer) return std::unexpected(CloudError{bearer.error()});
  AuthInterceptor interceptor(std::move(*bearer));

  Metadata md;
  // Encoded because a file name may hold bytes that metadata can't carry, such as non-ASCII
  // letters.
  md.emplace_back("filename", base64_encode(name));
  // The project id is sent as it stands, so it needs the same byte check that bearer_metadata
  // gives the token.
  if (!valid_metadata_value(project_id)) return std::unexpected(CloudError{InvalidMetadataValue{}});
  md.emplace_back("project_id", project_id);
  interceptor.apply(md);

  // The second callback lets the call distinguish a finished source from a failed one, as next()
  // returns empty for both.
  auto r = file_service_upload(
      *ch, md, [&] { return chunks.next(); }, [&] { return chunks.error().has_value(); });
  // Looked at before the call's result: after a failed read that result is only the placeholder
  // Cancelled status, while the real cause is kept in the chunk stream.
  if (chunks.error()) return std::unexpected(CloudError{IoError{*chunks.error()}});
  if (!r) return status_error(std::move(r.error()));
  log::debug(kLogTarget, "{}", r->message.value);
  return {};
}
}  // namespace


// Passes the blobs to the sink in the order received. The sink gets no closing call, so a caller
// that buffers has to flush and close after this returns, as download_file_to_path does.
std::expected<void, CloudError> download_file_with(std::string token, std::string file_id, const BlobSink& sink,
                                                   const runtime::CancellationToken* cancel) {
  return with_channel_and_token(
      std::move(token), std::nullopt, [&](const Channel& ch, const Metadata& md) -> std::expected<void, CloudError> {
        auto stream = file_service_download(ch, md, DownloadRequest{std::move(file_id)});
        if (!stream) return status_error(std::move(stream.error()));
        // Declared after stream, so its thread is joined before the stream it may cancel goes
        // away.
        CancelWatch watch(cancel, [&stream] { stream->cancel(); });
        // The first read tells whether the service took the call; the
        // target is not touched before that.
        auto first = stream->next();
        if (!first) return status_error(std::move(first.error()));
        // Opened even when the first read already found the end, so an empty file still produces
        // an empty target.
        if (auto r = sink.open(); !r) return std::unexpected(CloudError{IoError{r.error()}});

        std::optional<Blob> blob = std::move(*first);
        while (blob) {
          // Catches a cancel that comes between reads and keeps blobs already received from being
          // written. It gives this IoError, whereas a cancel during a blocked read gives the
          // call's status. Returning early also ends the call, through the stream's destructor.
          if (cancel && cancel->is_cancelled())
            return std::unexpected(CloudError{IoError{"the download was cancelled"}});
          if (!blob->bytes.empty()) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(blob->bytes.data());
            if (auto r = sink.write({data, blob->bytes.size()}); !r) return std::unexpected(CloudError{IoError{r.error()}});
          }
          auto next = stream->next();
          if (!next) {
            log::error(kLogTarget, "Error receiving chunk: {}", next.error().debug());
            return status_error(std::move(next.error()));
          }
          blob = std::move(*next);
        }
        return {};
      },
      cancel);
}

std::expected<void, CloudError> download_file_to_path(std::string token, std::string file_id,
                                                      std::string target_path, const runtime::CancellationToken* cancel) {
  // Stays null until the sink's open runs, so a call the service refuses leaves an existing target
  // untouched. On an error after that, the pointer closes the file.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  BlobSink sink{
      .open = [&]() -> std::expected<void, std::string> {
        auto opened = open_file(target_path, "wb");
        if (!opened) return std::unexpected(opened.error().display());
        file.reset(*opened);
        // setvbuf has to come before any other operation on the stream; with a null buffer the C
        // library allocates its own.
        std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
        return {};
      },
      .write = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
        // A short count is a failed write. EIO fills in when errno is 0, so the text doesn't claim
        // an error number of zero.
        if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) return std::unexpected(io_text(errno ? errno : EIO));
        return {};
      }};
  // Past this line open has run, so file isn't null; fflush with a null pointer would flush all
  // open streams instead.
  if (auto r = download_file_with(std::move(token), std::move(file_id), sink, cancel); !r) return r;
  // Written bytes may still sit in the buffer: a 5000-byte file fits into 8192, so a full disk can
  // first show here and not in fwrite.
  if (std::fflush(file.get()) != 0) return std::unexpected(CloudError{IoError{io_text(errno)}});
  // release() gives up ownership first, so the file isn't closed a second time by the pointer. The
  // result of the close is checked because it can also report a failed write.
  if (std::fclose(file.release()) != 0) return std::unexpected(CloudError{IoError{io_text(errno)}});
  return {};
}

std::expected<std::string, CloudError> create_cloud_project(std::string token, NewProject project) {
  return with_channel_and_token(std::move(token), std::nullopt,
                                [&](const Channel& ch, const Metadata& md) -> std::expected<std::string, CloudError> {
                                  auto r = project_service_create(ch, md, project);
                                  if (!r) return status_error(std::move(r.error()));
                                  log::debug(kLogTarget, "{}", r->message.value);
                                  return std::move(r->message.value);
                                });
}

namespace {
// Connecting and calling share one absolute deadline, so the limit covers both: of 500 ms, a
// connection that took 300 leaves 200 for the ping. The call carries no token.
std::expected<bool, CloudError> ping(std::optional<std::string_view> host, Deadline deadline) {
  auto ch = detail::create_channel_with(host, trust_bundle(), deadline);
  // Without a deadline this is false, so Elapsed can't be returned.
  auto elapsed = [&] { return deadline && std::chrono::steady_clock::now() >= *deadline; };
  if (!ch) {
    if (elapsed()) return std::unexpected(CloudError{Elapsed{}});
    return std::unexpected(CloudError{ch.error()});
  }
  auto r = health_service_ping(*ch, {}, PingRequest{"health-check"}, deadline);
  if (!r) {
    // Both conditions are needed. A server can send DeadlineExceeded for reasons of its own before
    // the caller's limit is reached, and that stays an ordinary status error.
    if (r.error().code == Code::DeadlineExceeded && elapsed()) return std::unexpected(CloudError{Elapsed{}});
    return status_error(std::move(r.error()));
  }
  // An answered ping is a success even when the flag in it is false, so callers have to look at
  // the value as well as at the error.
  return r->message.status;
}
}  // namespace

std::expected<bool, CloudError> health_check(std::optional<std::string_view> host) {
  return ping(host, std::nullopt);
}

std::expected<bool, CloudError> health_check_within(std::chrono::milliseconds limit,
                                                    std::optional<std::string_view> host) {
  // The limit becomes a fixed point in time before the connection starts. A limit of zero or less
  // is therefore already used up.
  return ping(host, std::chrono::steady_clock::now() + limit);
}

}  // namespace pellam::cloud
