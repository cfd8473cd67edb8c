/*
 * Exercises the cloud channel and client calls against real TLS servers on the local host, with
 * replies scripted per method path. Tests of the calls mostly share one server for the whole
 * process, since the connect host can be set only once; tests that need another certificate, or
 * stop the server, start their own. A typical test scripts a reply, makes the call, then looks at
 * the result and at the last call the server recorded. Messages are built and parsed with the
 * generated protobuf classes, which checks the program's own codecs against a second
 * implementation.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "cloud/calls.hpp"
#include "cloud.pb.h"
#include "cloud_storage.pb.h"
#include "log/capture.hpp"
#include "support/connect_proxy.hpp"
#include "support/temp_dir.hpp"
#include "process_server.hpp"
#include "test_server.hpp"

using namespace pellam::cloud;
using pellam::cloud::testing::Reply;
using pellam::cloud::testing::TestServer;
using pellam::cloud::testing::read_file;
using pellam::test_support::ConnectProxy;
using pellam::test_support::ProxyEnv;
using pellam::test_support::proxy_rows;

namespace {
const std::string kPki = PELLAM_TEST_PKI_DIR;
std::string pki(const std::string& f) { return read_file(kPki + "/" + f); }

// A server for one test alone. The default chain is the one the trust anchor test expects to be
// accepted; a start that fails is recorded here as a test failure.
std::unique_ptr<TestServer> start(const std::string& chain = "leaf-chain.pem", const std::string& key = "leaf.key") {
  auto s = TestServer::start(pki(chain), pki(key));
  EXPECT_TRUE(s);
  return s;
}

// The client functions use the connect host; tests give every server the
// same host name with their own port, so the process-wide cell is set once
// to a server that lives for the whole test binary.
TestServer& shared_server() {
  // The host is set inside the factory, so a test that uses a client function without a host
  // argument has to call shared_server() first.
  return pellam::cloud::testing::process_server([] {
    auto s = TestServer::start(pki("leaf-chain.pem"), pki("leaf.key"));
    if (s) set_connect_host(s->host());
    return s;
  });
}

// Keeps the recorded order, so back() is the latest call. The shared server also holds calls of
// earlier tests, which is why its users look at back() and not at totals.
std::vector<pellam::cloud::testing::RecordedCall> calls_to(TestServer& s, const std::string& m) {
  std::vector<pellam::cloud::testing::RecordedCall> out;
  for (auto& c : s.calls())
    if (c.method == m) out.push_back(c);
  return out;
}
}  // namespace

TEST(CloudChannel, ConnectHostIsSetOnceAndHostWithoutPort) {
  shared_server();
  auto first = get_connect_host();
  ASSERT_TRUE(first);
  // The cell already holds the shared server's host, so this second value must be ignored.
  set_connect_host("other:1");
  EXPECT_EQ(get_connect_host(), first);
  EXPECT_EQ(host_without_port("a.b:80"), "a.b");
  EXPECT_EQ(host_without_port("nohost"), "nohost");
  // Pins that the cut is at the first colon, even inside a bracketed IPv6 address.
  EXPECT_EQ(host_without_port("[::1]:5"), "[");
}

TEST(CloudChannel, TrustAnchorsDecideTheHandshake) {
  const std::string bundle = pki("root.pem");
  struct Case {
    const char* chain;
    const char* key;
    bool ok;
  } cases[] = {
      {"leaf-chain.pem", "leaf.key", true},
      {"foreign-chain.pem", "foreign-leaf.key", false},
      {"expired-chain.pem", "expired-leaf.key", false},
      {"wrongname-chain.pem", "wrongname-leaf.key", false},
  };
  // The handshake is part of making the channel, so a refused certificate shows up here without
  // any call being made.
  for (auto& c : cases) {
    auto srv = start(c.chain, c.key);
    auto ch = detail::create_channel_with(srv->host(), bundle);
    EXPECT_EQ(ch.has_value(), c.ok) << c.chain;
    if (!ch) {
      // The display text is the same for each refused chain; the cause is found only in detail,
      // which therefore must not be empty.
      EXPECT_EQ(ch.error().display(), "transport error") << c.chain;
      EXPECT_FALSE(ch.error().detail.empty());
    }
  }
  // The built-in bundle of a test build is the test root.
  auto srv = start();
  EXPECT_TRUE(create_channel(srv->host()));
}

// Malformed authorities give InvalidUri with a text of their own, while an empty host and a
// bracketed IPv6 address give Transport with the general text.
TEST(CloudChannel, BadAddressesFailBeforeConnecting) {
  struct Case {
    const char* host;
    ChannelError::Kind kind;
    const char* text;
  } cases[] = {
      {"a:b:c", ChannelError::Kind::InvalidUri, "invalid authority"},
      {"host:port", ChannelError::Kind::InvalidUri, "invalid port"},
      {"host name:1", ChannelError::Kind::InvalidUri, "invalid uri character"},
      {":80", ChannelError::Kind::Transport, "transport error"},
      {"[::1]:1", ChannelError::Kind::Transport, "transport error"},
  };
  for (auto& c : cases) {
    auto ch = create_channel(c.host);
    ASSERT_FALSE(ch) << c.host;
    EXPECT_EQ(ch.error().kind, c.kind) << c.host;
    EXPECT_EQ(ch.error().display(), c.text) << c.host;
  }
}

// The set-up at start dials nothing (the program may start offline or
// behind a proxy); a channel made after it connects as before.
TEST(CloudChannel, PreparingChannelsDialsNothing) {
  // Non-blocking, so that the accept below returns at once when nobody has connected instead of
  // hanging the test.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 here, so the kernel picks a free one; getsockname below reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  prepare_channels("localhost:" + std::to_string(ntohs(addr.sin_port)));
  // Gives a dial made in the background time to arrive. The kernel queues a connection on a
  // listening socket before accept is called, so one made in this time would be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  // EAGAIN means an empty queue; another errno would mean that accept failed for a reason that
  // proves nothing.
  EXPECT_EQ(errno, EAGAIN);
  ::close(fd);
  auto srv = start();
  EXPECT_TRUE(create_channel(srv->host()));
}

// A TLS server that completes the handshake without offering h2 by ALPN.
TEST(CloudChannel, NoHttp2ByAlpnIsATransportError) {
  // The client may drop the connection while OpenSSL is still writing, and the default action of
  // SIGPIPE would end the whole test binary. The setting is process-wide and stays for later
  // tests.
  std::signal(SIGPIPE, SIG_IGN);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // No ALPN callback is set on this context, so the client's offer is ignored and the handshake
  // ends with no protocol chosen.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, (kPki + "/leaf-chain.pem").c_str());
  SSL_CTX_use_PrivateKey_file(ctx, (kPki + "/leaf.key").c_str(), SSL_FILETYPE_PEM);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    // Serves connections one after another, so a client that tries again meets the same server.
    while (!stop) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      SSL* s = SSL_new(ctx);
      SSL_set_fd(s, c);
      // After a good handshake the read waits for the client's bytes or its close, so the server
      // is not the first to hang up and the missing h2 is what the client has to object to.
      if (SSL_accept(s) == 1) {
        char buf[256];
        SSL_read(s, buf, sizeof buf);
      }
      SSL_free(s);
      ::close(c);
    }
  });
  auto ch = detail::create_channel_with("localhost:" + std::to_string(port), pki("root.pem"));
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().display(), "transport error");
  // Set before the shutdown, which wakes a blocked accept with an error and so ends the thread.
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  t.join();
  // Only after the join, because the thread makes its SSL objects from this context.
  SSL_CTX_free(ctx);
}

// The records the proxy made since the last look.
std::vector<std::string> fresh_requests(const ConnectProxy& proxy, std::size_t& seen) {
  // The caller keeps seen between looks: with seen at 2 and three records, this returns the third
  // and sets seen to 3. The min keeps the start within the list.
  auto all = proxy.requests();
  std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
  seen = all.size();
  return fresh;
}

// A port on which nothing listens.
int closed_port() {
  // Binds to port 0 to get a free port and closes the socket without ever listening, so a
  // connection to the number returned is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// However a lab sets its proxy, the cloud channel takes the road every other
// https peer of the program takes (curl's rules), not gRPC's own reading.
TEST(CloudChannel, ProxyVariablesAreReadAsForEveryHttpsPeer) {
  auto srv = start();
  ConnectProxy proxy;
  std::size_t seen = 0;
  for (const auto& row : proxy_rows(proxy, "localhost")) {
    // The variables must be in place before the channel is made, as that is when the proxy is
    // chosen.
    ProxyEnv env(row.vars);
    auto ch = create_channel(srv->host());
    ASSERT_TRUE(ch) << row.what << ": " << ch.error().debug();
    // For a row that is not proxied this stays empty, so the comparison also proves that the proxy
    // was left alone. Otherwise the CONNECT line comes first, then the credentials if the row has
    // any.
    std::vector<std::string> expected;
    if (row.proxied) expected.push_back("CONNECT " + srv->host() + " HTTP/1.1");
    if (row.proxied && row.authorization) expected.push_back(*row.authorization);
    EXPECT_EQ(fresh_requests(proxy, seen), expected) << row.what;
  }
  // Calls run through the tunnel.
  ProxyEnv env({{"HTTPS_PROXY", "http://" + proxy.address()}});
  cloud::PingResponse serving;
  serving.set_status(true);
  srv->script(path::kPing, Reply{{serving.SerializeAsString()}});
  auto alive = health_check(srv->host());
  ASSERT_TRUE(alive);
  EXPECT_TRUE(*alive);
  // One record means that a single tunnel carried the health check; this proxy address has no
  // credentials that would add a second.
  EXPECT_EQ(fresh_requests(proxy, seen).size(), 1u);
}

TEST(CloudChannel, AFailingProxyIsNamedWithoutItsCredentials) {
  auto srv = start();
  // Answers CONNECT with 403, so the proxy is reached but gives no tunnel; the second case has no
  // listener at all.
  ConnectProxy refusing(403);
  const struct {
    const char* what;
    std::string address;
  } cases[] = {
      {"refuses the tunnel", refusing.address()},
      {"cannot be reached", "127.0.0.1:" + std::to_string(closed_port())},
  };
  for (const auto& c : cases) {
    // The credentials are put in the address on purpose: the debug text must name host and port
    // but show neither user nor password.
    ProxyEnv env({{"HTTPS_PROXY", "http://user:s3cret@" + c.address}});
    auto ch = create_channel(srv->host());
    ASSERT_FALSE(ch) << c.what;
    EXPECT_EQ(ch.error().display(), "transport error") << c.what;
    const std::string debug = ch.error().debug();
    EXPECT_NE(debug.find("proxy " + c.address + " failed: "), std::string::npos) << c.what << ": " << debug;
    EXPECT_EQ(debug.find("s3cret"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("user"), std::string::npos) << debug;
  }
  // A proxy the cloud channel cannot tunnel through is refused, not skipped.
  {
    ProxyEnv env({{"ALL_PROXY", "socks5://127.0.0.1:1"}});
    // The server itself is reachable, so a channel that ignored the setting and dialled directly
    // would succeed here.
    auto ch = create_channel(srv->host());
    ASSERT_FALSE(ch);
    EXPECT_NE(ch.error().debug().find("proxy 127.0.0.1:1 failed: "), std::string::npos) << ch.error().debug();
  }
  // A server that fails behind a working proxy is not blamed on the proxy.
  ConnectProxy good;
  ProxyEnv env({{"https_proxy", "http://" + good.address()}});
  auto foreign = start("foreign-chain.pem", "foreign-leaf.key");
  auto ch = create_channel(foreign->host());
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error().debug().find("proxy "), std::string::npos) << ch.error().debug();
  // Shows that the tunnel was asked for, so the failure came from the certificate behind it and
  // not from a direct dial.
  EXPECT_EQ(good.requests().size(), 1u);
}

// An empty token is accepted and gives "Bearer " alone, and a token that already starts with
// "Bearer" gets the prefix again. Control characters, tab and DEL included, and non-ASCII bytes
// are refused.
TEST(CloudBearer, TokenBytes) {
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {{"", true},          {"abc.def", true},        {"Bearer x", true}, {"tok\n", false},
               {"tok\r", false},     {std::string("a\x7f"), false}, {"a\tb", false}, {"Zoë", false}};
  for (auto& c : cases) {
    auto b = bearer_metadata(c.token);
    EXPECT_EQ(b.has_value(), c.ok) << c.token;
    if (b) {
      EXPECT_EQ(b->str(), "Bearer " + c.token);
    } else {
      EXPECT_EQ(b.error().display(), "failed to parse metadata value");
    }
  }
  // A bad token fails the call cleanly (gRPC would abort on the header).
  shared_server();
  auto r = find_existing_files("bad\ntoken", "p", {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "failed to parse metadata value");

  Metadata md{{"authorization", "old"}, {"x", "y"}};
  AuthInterceptor(*bearer_metadata("t")).apply(md);
  // The old authorization entry is replaced rather than joined by a second one, and other entries
  // are kept.
  EXPECT_EQ(md, (Metadata{{"x", "y"}, {"authorization", "Bearer t"}}));
}

TEST(CloudCalls, AllMethodsAgainstTheServer) {
  auto& srv = shared_server();
  // Made before the first call, so that the check at the end covers the log lines of all the
  // blocks.
  pellam::log::Capture cap;
  {
    cloud::storage::PresignedUrl u;
    // The query stands for a signature that must not be logged; the last two checks expect the URL
    // in the log up to the key, without it.
    u.set_url("https://bucket/key?X-Amz-Signature=secret");
    srv.script(path::kGenerateUploadUrl, Reply{{u.SerializeAsString()}});
    auto r = get_upload_url("tok", "k/1.stl", std::string(64, 'a'));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, u.url());
    auto c = calls_to(srv, path::kGenerateUploadUrl).back();
    cloud::storage::UploadUrlRequest req;
    ASSERT_TRUE(req.ParseFromString(c.messages.at(0)));
    EXPECT_EQ(req.key(), "k/1.stl");
    EXPECT_EQ(c.metadata.count("authorization"), 1u);
    EXPECT_EQ(c.metadata.find("authorization")->second, "Bearer tok");
  }
  {
    cloud::storage::DownloadResponse d;
    d.add_resp()->set_url("https://b/o?sig=1");
    d.mutable_resp(0)->set_hash("h");
    srv.script(path::kGenerateDownloadUrl, Reply{{d.SerializeAsString()}});
    auto r = get_download_urls("tok", "pre/");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].hash, std::optional<std::string>("h"));
  }
  // No reply is scripted for this method, so whatever the server answers by itself has to count as
  // success.
  EXPECT_TRUE(delete_storage_object("tok", "k"));
  {
    cloud::FileExistenceResponse f;
    f.add_existing_filenames("a.stl");
    srv.script(path::kFilesExistInProject, Reply{{f.SerializeAsString()}});
    auto r = find_existing_files("tok", "p1", {"a.stl", "b.stl"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<std::string>{"a.stl"});
  }
  EXPECT_TRUE(register_project_files("tok", "p1", 3, {"a"}));
  {
    ASSERT_TRUE(unregister_project_files("tok", "p1", 0, {"a", ""}));
    auto c = calls_to(srv, path::kDeleteProjectFiles).back();
    // 0a 02 is field 1 with two bytes, "p1"; 1a 01 is field 3 with one byte, "a"; 1a 00 is field 3
    // again, empty. An empty name in a list is still written, while the 0 argument leaves no
    // bytes. The length 9 is given because the data holds a zero byte, and the literal is split so
    // that "a" is not read as part of the hex escape.
    EXPECT_EQ(c.messages.at(0), std::string("\x0a\x02p1\x1a\x01" "a\x1a\x00", 9));
  }
  {
    cloud::Uuid id;
    id.set_value("new-id");
    srv.script(path::kCreate, Reply{{id.SerializeAsString()}});
    NewProject p;
    p.id = "local";
    p.project_type = pellam::model::FreeMode{};
    auto r = create_cloud_project("tok", p);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "new-id");
    EXPECT_EQ(calls_to(srv, path::kCreate).back().messages.at(0), encode(p));
  }
  {
    cloud::PingResponse pr;
    pr.set_status(true);
    srv.script(path::kPing, Reply{{pr.SerializeAsString()}});
    auto r = health_check();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    // The health check has no token, so no authorization entry may be sent.
    EXPECT_EQ(calls_to(srv, path::kPing).back().metadata.count("authorization"), 0u);
    cloud::PingRequest req;
    req.ParseFromString(calls_to(srv, path::kPing).back().messages.at(0));
    EXPECT_EQ(req.message(), "health-check");
    // A server that answers false is a successful call with the value false; only a call that
    // cannot be made, as with the bad host below, has no value.
    pr.set_status(false);
    pr.set_message("busy");
    srv.script(path::kPing, Reply{{pr.SerializeAsString()}});
    // The literal is split because "bad" would otherwise be read as more hex digits of the escape.
    EXPECT_EQ(health_check("\x7f" "bad:1").has_value(), false);
    { auto h = health_check(srv.host()); ASSERT_TRUE(h); EXPECT_FALSE(*h); }
  }
  for (auto& l : cap.lines()) EXPECT_EQ(l.message.find("secret"), std::string::npos) << l.message;
  EXPECT_TRUE(cap.contains("upload url: https://bucket/key"));
}

TEST(CloudCalls, UploadChunksAndDownloadStream) {
  auto& srv = shared_server();
  const pellam::test_support::TempDir tmp("pellam-cloud");
  const std::string dir = tmp.path.string();
  // The space and the non-ASCII letter are there for the filename entry, which is sent as base64
  // because plain metadata values must be ASCII.
  const std::string path = dir + "/scan ü.stl";
  std::string content(10000, '\0');
  // Steps of 7 cut to a byte go through all 256 values, so zero bytes and high bytes are sent too.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // The unnamed stream is destroyed at the end of this statement, which flushes the file before
  // the upload reads it.
  std::ofstream(path, std::ios::binary) << content;
  cloud::Uuid id;
  id.set_value("u");
  srv.script(path::kUpload, Reply{{id.SerializeAsString()}});
  ASSERT_TRUE(upload_file_from_path("tok", "proj", path));
  auto c = calls_to(srv, path::kUpload).back();
  ASSERT_EQ(c.messages.size(), 3u);
  std::string joined;
  std::vector<std::size_t> sizes;
  for (auto& m : c.messages) {
    cloud::UploadChunk ch;
    ASSERT_TRUE(ch.ParseFromString(m));
    sizes.push_back(ch.bytes().size());
    joined += ch.bytes();
  }
  // 10000 bytes are two full chunks of 4096 and a rest of 1808.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_EQ(joined, content);
  EXPECT_EQ(c.metadata.find("filename")->second, base64_encode("scan ü.stl"));
  EXPECT_EQ(c.metadata.find("project_id")->second, "proj");

  std::ofstream(dir + "/empty", std::ios::binary);
  ASSERT_TRUE(upload_file_from_path("tok", "proj", dir + "/empty"));
  // An empty file sends no chunk at all, yet the call is made and succeeds.
  EXPECT_TRUE(calls_to(srv, path::kUpload).back().messages.empty());
  // The project id travels as metadata, so a control character in it is refused just as in a
  // token.
  auto bad = upload_file_from_path("tok", "pro\x01j", path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "failed to parse metadata value");
  EXPECT_FALSE(upload_file_from_path("tok", "p", dir + "/missing"));

  // Download: pieces land in order; a rejected call leaves no file.
  cloud::Blob b1, b2;
  b1.set_bytes("hello ");
  b2.set_bytes("world");
  // The middle message is a Blob with no bytes; it must add nothing and must not end the download.
  srv.script(path::kDownload, Reply{{b1.SerializeAsString(), std::string(), b2.SerializeAsString()}});
  ASSERT_TRUE(download_file_to_path("tok", "f1", dir + "/out.bin"));
  EXPECT_EQ(read_file(dir + "/out.bin"), "hello world");
  srv.script(path::kDownload, Reply{{}, grpc::StatusCode::NOT_FOUND, "no such file"});
  auto r = download_file_to_path("tok", "f2", dir + "/never.bin");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("status: NotFound, message: \"no such file\""));
  EXPECT_FALSE(std::filesystem::exists(dir + "/never.bin"));
  pellam::log::Capture cap;
  // One piece arrives before the error status, so the failure comes in the middle of the stream:
  // the call must fail and the received status must be logged.
  srv.script(path::kDownload, Reply{{b1.SerializeAsString()}, grpc::StatusCode::INTERNAL, "boom"});
  EXPECT_FALSE(download_file_to_path("tok", "f3", dir + "/half.bin"));
  EXPECT_TRUE(cap.contains("Error receiving chunk: Status { code: Internal"));
}

TEST(CloudCalls, StatusRewrites) {
  auto& srv = shared_server();
  struct Case {
    Reply reply;
    std::string prefix;
  };
  // In order: an OK status without a message becomes Internal; quotes in a server's message are
  // escaped; 0a 01 ff is field 1 with the single byte ff, which is not UTF-8, so the decode error
  // names Uuid.value; and 4194305 bytes is one more than the limit of 4 MiB.
  std::vector<Case> cases = {
      {Reply{{}}, "status: Internal, message: \"Missing response message.\""},
      {Reply{{}, grpc::StatusCode::UNAUTHENTICATED, "bad \"token\""},
       "status: Unauthenticated, message: \"bad \\\"token\\\"\""},
      {Reply{{std::string("\x0a\x01\xff", 3)}},
       "status: Internal, message: \"failed to decode Protobuf message: Uuid.value: invalid string value"},
      {Reply{{std::string(4194305, 'x')}},
       "status: OutOfRange, message: \"Error, decoded message length too large: found 4194305 bytes, the limit is: "
       "4194304 bytes\""},
  };
  for (auto& c : cases) {
    srv.script(path::kCreate, c.reply);
    auto r = create_cloud_project("tok", NewProject{});
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_TRUE(r.error().display().starts_with(c.prefix)) << r.error().display();
  }
  // A channel that cannot take requests any more.
  auto other = start();
  auto ch = create_channel(other->host());
  ASSERT_TRUE(ch);
  other->stop();
  // Passing true asks an idle channel to connect, which it must try before it can fail. The wait
  // ends after about 4 s (200 times 20 ms) at most, apart from the calls themselves.
  for (int i = 0; i < 200 && (*ch)->GetState(true) != GRPC_CHANNEL_TRANSIENT_FAILURE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto r = health_service_ping(*ch, {}, PingRequest{"health-check"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("status: Unknown, message: \"Service was not ready: "));
}

TEST(CloudHealth, BoundedHealthCheckGivesUp) {
  auto& srv = shared_server();
  cloud::PingResponse pr;
  pr.set_status(true);
  // The answer would come after 5 s; the deadline's error shows the bound,
  // and the time is checked with a wide margin only.
  srv.script(path::kPing, Reply{{pr.SerializeAsString()}, grpc::StatusCode::OK, "", std::chrono::milliseconds(5000)});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = health_check_within(std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "deadline has elapsed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  // The same method again without a delay: a call that was given up must not spoil the next one.
  srv.script(path::kPing, Reply{{pr.SerializeAsString()}});
  auto ok = health_check_within(std::chrono::seconds(3));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(*ok);
}

// A server that stops while a reply is held (a long delay, a gate nobody
// opens) ends anyway: the held call is answered or cancelled, and stop()
// returns instead of waiting out the delay.
TEST(CloudTestServer, StopDoesNotWaitForHeldReplies) {
  auto other = start();
  ASSERT_TRUE(other);
  cloud::PingResponse pr;
  pr.set_status(true);
  other->script(path::kPing, Reply{.messages = {pr.SerializeAsString()},
                                   .delay = std::chrono::minutes(10),
                                   .gate = std::make_shared<pellam::cloud::testing::Gate>()});
  auto ch = create_channel(other->host());
  ASSERT_TRUE(ch);
  // The call blocks while its reply is held, so it needs a thread. Its result is dropped because
  // an answer and a cancellation are both allowed.
  std::thread caller([&] { (void)health_service_ping(*ch, {}, PingRequest{"health-check"}); });
  // Waits until the server has recorded the call, for about two minutes at most; a stop before
  // that would have no held reply to deal with.
  for (int i = 0; i < 6000 && calls_to(*other, path::kPing).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(calls_to(*other, path::kPing).size(), 1u);
  // Run on another thread so that the test can put a time limit on stop() instead of hanging with
  // it.
  auto stopped = std::async(std::launch::async, [&] { other->stop(); });
  // Generous: only a stop that waits for the ten minutes misses it.
  const bool ended = stopped.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  EXPECT_TRUE(ended);
  caller.join();
  // The task uses other by reference, so even a late stop has to finish before the test's locals
  // are destroyed.
  if (!ended) stopped.wait();
}
