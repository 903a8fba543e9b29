// The listener, the connections, the guard and the router.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/secure.h"
#include "crypt/random.h"
#include "platform/file.h"
#include "webui/multipart.h"
#include "webui/webui.h"

namespace ferroglyph::webui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string Version = "dev";

namespace {

constexpr std::string_view kCookieName = "ferroglyph_token";
constexpr std::string_view kTokenHeader = "X-FerroGlyph-Token";
// Bytes of an unread request body the server reads and drops before answering, so that the
// connection can serve the next request.
constexpr uint64_t kDrainLimit = 64ull << 20;
// A longer rest (or one of unknown length) is answered at once with the connection's end, then
// read and dropped up to this many bytes before the connection closes: a client still sending
// sees the answer instead of a reset. One form of the largest size the endpoints take (a
// 512 MiB file and 32 MiB of other fields); the bytes cost time only, never memory.
constexpr uint64_t kLingerLimit = kMaxUpload + kFormMemory;
// A request body over this size is an upload that counts against the budget below: the
// endpoints read an uploaded file whole and hold what they make of it (a container, an opened
// file, a video's sealed bytes) until the answer is written, about twice the body in memory.
// Smaller bodies (every form without a file, a cancel, an identity's install) are never refused
// behind a large upload, and 128 connections hold at most a few hundred MiB of them.
constexpr uint64_t kLargeBody = 1ull << 20;
// Declared bytes of uploads served at once: one form of the largest size, or several smaller
// ones; an upload that would go over it is answered 503 before its body is read. Four uploads
// of 200 MiB at once held 1.5 GiB before this bound; it keeps uploads to about 1.1 GiB whatever
// the number of clients. A body of unknown length counts as the whole of it.
constexpr uint64_t kLargeBodyBudget = kLingerLimit;
constexpr std::string_view kLargeBodiesBusy =
    "the server is already receiving other large files; try again when they have finished";
// Connections served at once; each has a thread of its own. A page opens a handful (browsers
// keep at most six per host), so this leaves room for several tabs and scripts while bounding
// the threads, descriptors and buffers any number of clients can make the server hold. A
// connection beyond it is answered 503 and closed.
constexpr int kMaxConnections = 128;
// Time a client has to send a request's headers, counted from when the server starts waiting
// for them (so an idle kept-alive connection is closed after it too). A browser on the loopback
// sends them at once; a client that trickles them is dropped instead of holding its thread.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
// Sent with every answer, including the one to a request that could not be parsed.
constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first cookie of that name among all Cookie headers, quotes around the value removed.
std::optional<std::string> cookie(const http::fields& h, std::string_view name) {
  for (auto it = h.find(http::field::cookie); it != h.end() && it->name() == http::field::cookie;
       ++it) {
    std::string_view line(it->value().data(), it->value().size());
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimOWS(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimOWS(part.substr(0, eq)) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string queryValue(std::string_view query, std::string_view key) {
  for (const auto& [k, v] : parseURLEncoded(query)) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace

std::string Request::HeaderValue(std::string_view name) const {
  auto it = Header.find(beast::string_view(name.data(), name.size()));
  if (it == Header.end()) return {};
  return std::string(it->value());
}

void Response::Set(std::string_view name, std::string_view value) {
  Header.set(beast::string_view(name.data(), name.size()),
             beast::string_view(value.data(), value.size()));
}

std::string Response::Get(std::string_view name) const {
  auto it = Header.find(beast::string_view(name.data(), name.size()));
  return it == Header.end() ? std::string() : std::string(it->value());
}

void Response::Write(int status, std::string_view body) {
  Status = status;
  Body.assign(body.begin(), body.end());
}

std::string jsonText(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 1);
  for (char c : dumped) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

void writeJSON(Response& w, int status, const nlohmann::ordered_json& value) {
  w.Set("Content-Type", "application/json");
  w.Write(status, jsonText(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

void writeJSON(Response& w, int status, const nlohmann::json& value) {
  w.Set("Content-Type", "application/json");
  w.Write(status, jsonText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void fail(Response& w, int status, const Error& err) {
  nlohmann::ordered_json j;
  j["error"] = err.Message();
  writeJSON(w, status, j);
}

void plainError(Response& w, int status, std::string_view message) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.Write(status, std::string(message) + "\n");
}

struct Server::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::atomic<int> connections{0};  // being served now
  std::atomic<uint64_t> largeBodies{0};  // declared bytes of the uploads being served

  // Counts an upload in, unless it would go over the budget.
  bool admitLargeBody(uint64_t size) {
    uint64_t now = largeBodies.load();
    do {
      if (size > kLargeBodyBudget - now) return false;
    } while (!largeBodies.compare_exchange_weak(now, now + size));
    return true;
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New() { return newWithFiles(embeddedFiles()); }

Result<std::unique_ptr<Server>> Server::newWithFiles(std::vector<EmbeddedFile> files) {
  std::unique_ptr<Server> s(new Server());
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto& a = s->impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) s->impl_->port = a.local_endpoint(ec).port();
  if (ec) {
    return Fail(Wrapf(Error(ec.message()), "webui: listening on loopback: {}"));
  }
  std::array<uint8_t, 16> raw{};
  if (auto st = crypt::fillRandom({raw}); !st) {
    a.close(ec);
    return Fail(Wrapf(st.error(), "webui: reading randomness: {}"));
  }
  s->token_ = HexEncode(raw);
  Wipe(raw.data(), raw.size());
  s->files_ = std::move(files);
  s->routes();
  return s;
}

std::string Server::Addr() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string Server::URL() const { return "http://" + Addr() + "/?token=" + token_; }

Status Server::Close() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  if (ec) return Fail(Error(ec.message()));
  return {};
}

bool Server::matches(std::string_view value) const {
  if (value.size() != token_.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    acc |= static_cast<unsigned char>(value[i] ^ token_[i]);
  }
  return acc == 0;
}

bool Server::hostAllowed(std::string_view host) const {
  std::string addr = Addr();
  if (host == addr) return true;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  return host == "localhost:" + addr.substr(colon + 1);
}

bool Server::originAllowed(std::string_view origin) const {
  constexpr std::string_view scheme = "http://";
  if (origin.substr(0, scheme.size()) != scheme) return false;
  return hostAllowed(origin.substr(scheme.size()));
}

bool Server::tokenValid(const Request& r) const {
  if (auto c = cookie(r.Header, kCookieName); c && matches(*c)) return true;
  if (matches(r.HeaderValue(kTokenHeader))) return true;
  return matches(queryValue(r.Query, "token"));
}

void Server::handle(Request& r, Response& w) const {
  for (const auto& [name, value] : kSecurityHeaders) w.Set(name, value);
  if (!hostAllowed(r.HeaderValue("Host"))) {
    plainError(w, 403, "unexpected Host header");
    return;
  }
  std::string origin = r.HeaderValue("Origin");
  if (!origin.empty() && !originAllowed(origin)) {
    plainError(w, 403, "cross-origin request refused");
    return;
  }
  if (!tokenValid(r)) {
    plainError(w, 401, "missing or invalid token");
    return;
  }
  // A request that changes something must come from the page's own script: the cookie alone
  // is sent by the browser on any page's behalf and may be held by another local process, and
  // a custom header makes a browser ask this server before any other origin may send it.
  if (r.Method != "GET" && r.Method != "HEAD" && !matches(r.HeaderValue(kTokenHeader))) {
    plainError(w, 403, "this request must carry the X-FerroGlyph-Token header the page sends");
    return;
  }
  route(r, w);
}

namespace {

// The declared length of a request body that counts as an upload, or 0 for a small one or none.
uint64_t largeBodySize(const Request& r) {
  std::string length = r.HeaderValue("Content-Length");
  if (length.empty()) return r.HeaderValue("Transfer-Encoding").empty() ? 0 : kLargeBodyBudget;
  uint64_t n = 0;
  for (char ch : length) {
    if (ch < '0' || ch > '9' || n > kLargeBodyBudget) return kLargeBodyBudget + 1;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  return n > kLargeBody ? n : 0;
}

}  // namespace

void Server::route(Request& r, Response& w) const {
  std::vector<std::string> allowed;
  for (const auto& rt : mux_) {
    if (rt.Path != r.Path) continue;
    if (rt.Method == r.Method || (rt.Method == "GET" && r.Method == "HEAD")) {
      if (uint64_t size = largeBodySize(r); size > 0) {
        if (size > kLargeBodyBudget) {
          // No endpoint takes it: refused now rather than after 512 MiB of it were read.
          fail(w, 400, Errorf("file exceeds the {} MiB limit of the interface", kMaxUpload >> 20));
          return;
        }
        if (!impl_->admitLargeBody(size)) {
          fail(w, 503, Error(std::string(kLargeBodiesBusy)));
          return;
        }
        // Counted out once the answer, which may be as large as the upload, has been written.
        w.After.push_back([impl = impl_.get(), size] { impl->largeBodies.fetch_sub(size); });
      }
      rt.Handle(r, w);
      return;
    }
    allowed.push_back(rt.Method);
    if (rt.Method == "GET") allowed.push_back("HEAD");
  }
  if (allowed.empty()) {
    plainError(w, 404, "404 page not found");
    return;
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string list;
  for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
  w.Set("Allow", list);
  plainError(w, 405, "method not allowed");
}

void Server::routes() {
  auto bind = [this](void (Server::*h)(Request&, Response&) const) -> Handler {
    return [this, h](Request& r, Response& w) { (this->*h)(r, w); };
  };
  mux_.push_back({"GET", "/", bind(&Server::handleIndex)});
  mux_.push_back({"GET", "/app.js", handleAsset("assets/app.js", "text/javascript; charset=utf-8")});
  mux_.push_back({"GET", "/app.css", handleAsset("assets/app.css", "text/css; charset=utf-8")});
  mux_.push_back({"GET", "/api/profiles", bind(&Server::handleProfiles)});
  mux_.push_back({"POST", "/api/keygen", bind(&Server::handleKeygen)});
  mux_.push_back({"GET", "/api/identity", bind(&Server::handleIdentity)});
  mux_.push_back({"POST", "/api/identity/install", bind(&Server::handleInstallIdentity)});
  mux_.push_back({"POST", "/api/seal", bind(&Server::handleSeal)});
  mux_.push_back({"POST", "/api/open", bind(&Server::handleOpen)});
  videoRoutes();
}

void Server::videoRoutes() {
  auto bind = [this](void (Server::*h)(Request&, Response&) const) -> Handler {
    return [this, h](Request& r, Response& w) { (this->*h)(r, w); };
  };
  mux_.push_back({"GET", "/api/tools", bind(&Server::handleTools)});
  mux_.push_back({"POST", "/api/estimate", bind(&Server::handleEstimate)});
  mux_.push_back({"POST", "/api/encode", bind(&Server::handleEncode)});
  mux_.push_back({"POST", "/api/decode", bind(&Server::handleDecode)});
  mux_.push_back({"GET", "/api/progress", bind(&Server::handleProgress)});
  mux_.push_back({"POST", "/api/cancel", bind(&Server::handleCancel)});
}

void Server::handleIndex(Request&, Response& w) const {
  auto page = findFile(files_, "assets/index.html");
  if (!page) {
    plainError(w, 500, "interface missing from the binary");
    return;
  }
  std::string text(*page);
  if (size_t at = text.find("{{TOKEN}}"); at != std::string::npos) text.replace(at, 9, token_);
  if (size_t at = text.find("{{VERSION}}"); at != std::string::npos) text.replace(at, 11, Version);
  w.Set("Set-Cookie", std::string(kCookieName) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
  w.Set("Content-Type", "text/html; charset=utf-8");
  w.Write(200, text);
}

Handler Server::handleAsset(std::string name, std::string contentType) const {
  return [this, name = std::move(name), contentType = std::move(contentType)](Request&, Response& w) {
    auto content = findFile(files_, name);
    if (!content) {
      plainError(w, 404, "404 page not found");
      return;
    }
    w.Set("Content-Type", contentType);
    w.Write(200, *content);
  };
}

// One connection: its own I/O context (so that watching the peer needs no shared loop), its
// socket, and a thread that serves its requests one after another.
struct Connection {
  asio::io_context ioc;
  tcp::socket sock{ioc};
};

namespace {

// Watches a connection while a long handler runs: a read-readiness wait followed by a peek; no
// bytes or an error means the client closed, and the request's context is cancelled. The peek
// does not block: a readiness that finds nothing to read (the socket is shared with the
// request's own reads) waits again.
class PeerWatch {
 public:
  PeerWatch(Connection& c, platform::CancelToken& token) : c_(c), token_(token) {}
  ~PeerWatch() { Stop(); }
  void Start() {
    if (running_) return;
    c_.ioc.restart();
    arm();
    try {
      thread_ = std::thread([this] { c_.ioc.run(); });
    } catch (const std::system_error&) {
      // No thread to watch with (the system's limit): the request runs unwatched, as though
      // its client stayed, and the wait just armed is withdrawn.
      boost::system::error_code ec;
      c_.sock.cancel(ec);
      c_.ioc.restart();
      c_.ioc.poll();
      return;
    }
    running_ = true;
  }
  void Stop() {
    if (!running_) return;
    asio::post(c_.ioc, [this] {
      boost::system::error_code ec;
      c_.sock.cancel(ec);
    });
    thread_.join();
    // A watch that ended by itself (the client went away) left the loop before the cancel
    // above was posted: it runs now, while this watch exists, rather than in the next
    // request's header wait on the same context.
    c_.ioc.restart();
    c_.ioc.poll();
    running_ = false;
  }

 private:
  void arm() {
    c_.sock.async_wait(tcp::socket::wait_read, [this](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        token_.Cancel();
        return;
      }
      char b;
      boost::system::error_code rec;
      c_.sock.non_blocking(true, rec);
      size_t n = c_.sock.receive(asio::buffer(&b, 1), tcp::socket::message_peek, rec);
      boost::system::error_code ignored;
      c_.sock.non_blocking(false, ignored);
      if (rec == asio::error::would_block) {
        arm();
        return;
      }
      if (rec || n == 0) token_.Cancel();
    });
  }

  Connection& c_;
  platform::CancelToken& token_;
  bool running_ = false;
  std::thread thread_;
};

// How much of the body is left unread, when the request said how long it is. GCC's flow
// analysis misreads boost::optional's storage in the parser's answer once inlined
// (-Wmaybe-uninitialized at -O2, a known false alarm), hence out of line and hushed here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class Parser>
[[gnu::noinline]] std::optional<uint64_t> bodyLeft(const Parser& p) {
  const auto rest = p.content_length_remaining();
  if (!rest) return std::nullopt;
  return static_cast<uint64_t>(*rest);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void writeResponse(Connection& c, const Request& r, Response& w, bool keepAlive,
                   boost::system::error_code& ec) {
  http::response<http::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(w.Status));
  for (const auto& f : w.Header) head.set(f.name_string(), f.value());
  uint64_t size = w.Body.size();
  std::optional<platform::File> file;
  if (!w.BodyFile.empty()) {
    auto info = platform::Stat(w.BodyFile);
    auto f = platform::File::OpenRead(w.BodyFile);
    if (!info || !f) {
      ec = asio::error::not_found;
      return;
    }
    size = static_cast<uint64_t>(info->Size);
    file = std::move(*f);
  }
  head.content_length(size);
  head.keep_alive(keepAlive);
  if (file || r.Method == "HEAD") {
    http::response_serializer<http::empty_body> sr(head);
    http::write_header(c.sock, sr, ec);
    if (!ec && file && r.Method != "HEAD") {
      std::vector<uint8_t> buf(1 << 16);
      while (!ec) {
        auto n = file->Read(buf);
        if (!n || *n == 0) break;
        asio::write(c.sock, asio::buffer(buf.data(), *n), ec);
      }
    }
    return;
  }
  // The head and a body held in memory leave in one write: sent as two, the body waited for
  // the client's acknowledgement of the head, which a client delays by up to 40 ms.
  http::response<http::span_body<const uint8_t>> res(std::move(head));
  res.body() = {w.Body.data(), w.Body.size()};
  http::response_serializer<http::span_body<const uint8_t>> sr(res);
  http::write(c.sock, sr, ec);
}

// A plain answer to a request that will not be served, and the end of the connection.
void answerAndClose(tcp::socket& sock, http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  for (const auto& [name, value] : kSecurityHeaders) res.set(name, value);
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(sock, res, ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

// Reads a request's headers within kHeaderTimeout; a client that takes longer gets
// asio::error::timed_out.
template <class Parser, class Buffer>
void readHeaderInTime(Connection& c, Buffer& buf, Parser& p, boost::system::error_code& ec) {
  bool late = false;
  asio::steady_timer timer(c.ioc, kHeaderTimeout);
  timer.async_wait([&](const boost::system::error_code& e) {
    if (e) return;
    late = true;
    boost::system::error_code ignored;
    c.sock.cancel(ignored);
  });
  http::async_read_header(c.sock, buf, p, [&](const boost::system::error_code& e, size_t) {
    ec = e;
    timer.cancel();
  });
  c.ioc.restart();
  c.ioc.run();
  if (late) ec = asio::error::timed_out;
}

}  // namespace

void Server::serveConnection(std::shared_ptr<void> holder) const {
  auto& c = *static_cast<Connection*>(holder.get());
  // Requests carry the session token and form fields such as passphrases: what Beast reads
  // and parses is zeroed before its memory is given back.
  beast::basic_flat_buffer<WipingAllocator<char>> buf;
  for (;;) {
    http::request_parser<http::buffer_body, WipingAllocator<char>> p;
    p.body_limit(boost::none);
    p.header_limit(64 * 1024);
    boost::system::error_code ec;
    readHeaderInTime(c, buf, p, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::timed_out) {
        answerAndClose(c.sock, http::status::bad_request, "400 Bad Request");
      }
      break;
    }
    Request r;
    const auto& msg = p.get();
    r.Method = std::string(msg.method_string());
    r.Target = std::string(msg.target());
    size_t q = r.Target.find('?');
    r.Path = r.Target.substr(0, q);
    r.Query = q == std::string::npos ? std::string() : r.Target.substr(q + 1);
    for (const auto& f : msg) r.Header.insert(f.name_string(), f.value());
    bool bodyFailed = false;
    r.ReadBody = [&](std::span<uint8_t> out) -> Result<size_t> {
      while (!p.is_done()) {
        p.get().body().data = out.data();
        p.get().body().size = out.size();
        boost::system::error_code rec;
        http::read(c.sock, buf, p, rec);
        if (rec == http::error::need_buffer) rec = {};
        size_t n = out.size() - p.get().body().size;
        if (rec) {
          bodyFailed = true;
          return Fail(Errorf("{}", rec.message()));
        }
        if (n > 0) return n;
      }
      return size_t{0};
    };
    PeerWatch watch(c, r.Context());
    r.WatchPeer = [&] {
      if (p.is_done()) watch.Start();
    };
    Response w;
    handle(r, w);
    watch.Stop();
    r.Context().Cancel();
    // What the handler left of the body: a short rest is dropped before the answer, so the
    // connection goes on; a long one after it, and the connection ends.
    auto drop = [&](uint64_t limit) {
      std::vector<uint8_t> sink(1 << 16);
      uint64_t dropped = 0;
      while (!p.is_done() && dropped < limit) {
        auto n = r.ReadBody(sink);
        if (!n || *n == 0) break;
        dropped += *n;
      }
      Wipe(sink);
    };
    bool keepAlive = msg.keep_alive() && !bodyFailed;
    bool linger = false;
    if (!p.is_done() && !bodyFailed) {
      auto rest = bodyLeft(p);
      if (rest && *rest <= kDrainLimit) {
        drop(kDrainLimit);
        if (!p.is_done()) keepAlive = false;
      } else {
        keepAlive = false;
        linger = true;
      }
    }
    if (bodyFailed) keepAlive = false;
    writeResponse(c, r, w, keepAlive, ec);
    for (auto& f : w.After) f();
    if (linger && !ec) {
      c.sock.shutdown(tcp::socket::shutdown_send, ec);
      drop(kLingerLimit);
    }
    if (ec || !keepAlive) break;
  }
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  c.sock.close(ec);
}

Status Server::Serve() {
  constexpr std::string_view kCannotTake =
      "the server cannot take another connection now; try again in a moment\n";
  for (;;) {
    // A connection's own context takes three descriptors (its event loop's) besides the
    // socket's. When they cannot be had, the next client is taken on the listener's context,
    // which needs no more, and refused.
    std::shared_ptr<Connection> c;
    try {
      c = std::make_shared<Connection>();
    } catch (const std::exception&) {
      c.reset();
    }
    tcp::socket refused(impl_->ioc);
    tcp::socket& peer = c ? c->sock : refused;
    boost::system::error_code ec;
    impl_->acceptor.accept(peer, ec);
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
          ec == boost::system::errc::too_many_files_open_in_system) {
        // Out of descriptors or memory for now: the client waits in the backlog until some
        // are given back.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return Fail(Errorf("webui: accepting a connection: {}", ec.message()));
    }
    // Answers go out as soon as they are written, whatever the client has acknowledged: a
    // file's pieces and a 503 never wait on the client's delayed acknowledgement.
    peer.set_option(tcp::no_delay(true), ec);
    if (!c) {
      answerAndClose(peer, http::status::service_unavailable, kCannotTake);
      continue;
    }
    if (impl_->connections.fetch_add(1) >= kMaxConnections) {
      impl_->connections.fetch_sub(1);
      answerAndClose(peer, http::status::service_unavailable,
                     "too many connections at once; try again in a moment\n");
      continue;
    }
    try {
      std::thread([this, c] {
        serveConnection(c);
        impl_->connections.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to serve it (the system's limit on threads or memory): refused, and the
      // server goes on with the connections it has.
      impl_->connections.fetch_sub(1);
      answerAndClose(peer, http::status::service_unavailable, kCannotTake);
    }
  }
}

}  // namespace ferroglyph::webui
