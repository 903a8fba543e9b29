// The browser interface's server: a loopback HTTP listener with a random access token, one
// guard in front of everything (protective headers, Host and Origin checks, the token), a
// router that matches exact paths and methods, the embedded page, and the JSON and multipart
// API that seals, opens, encodes and decodes files. Each connection runs on its own thread, up
// to a bound; only a request's headers have a time limit, since a video request lasts as long
// as its video.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secure.h"
#include "codec/codec.h"
#include "container/container.h"
#include "crypt/identity.h"
#include "platform/process.h"
#include "webui/assets.h"
#include "webui/tasks.h"

namespace ferroglyph::webui {

// The program version shown by the page; the gui command sets it before building the server.
extern std::string Version;

// The largest file an endpoint takes, and the memory a form may fill (its fields and the start
// of its files) before the files go to temporary files.
inline constexpr int64_t kMaxUpload = 512ll << 20;
inline constexpr int64_t kFormMemory = 32ll << 20;

// Header fields of requests and answers: they carry the session token (the cookie, the page's
// header, Set-Cookie), so their storage is zeroed when it is given back.
using Fields = boost::beast::http::basic_fields<WipingAllocator<char>>;

// One request as the handlers see it. The body is read on demand, as it arrives.
class Request {
 public:
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;
  std::string Query;   // without the "?"
  Fields Header;

  // Reads up to buf.size() bytes of the body; 0 at its end.
  std::function<Result<size_t>(std::span<uint8_t>)> ReadBody;
  // Starts watching the connection: once the client goes away, Context() is cancelled. Set by
  // the server; absent in tests.
  std::function<void()> WatchPeer;

  // Cancelled when the client goes away (once watched) and when the request ends.
  platform::CancelToken& Context() { return *context_; }

  std::string HeaderValue(std::string_view name) const;

 private:
  std::shared_ptr<platform::CancelToken> context_ = std::make_shared<platform::CancelToken>();
};

// The answer a handler builds; the server writes it once the handler has returned.
struct Response {
  int Status = 200;
  Fields Header;
  Bytes Body;
  // When set, the body is this file's content instead of Body.
  std::string BodyFile;
  // Runs after the answer was written (or could not be), on every path.
  std::vector<std::function<void()>> After;

  void Set(std::string_view name, std::string_view value);
  std::string Get(std::string_view name) const;
  void Write(int status, std::string_view body);
};

using Handler = std::function<void(Request&, Response&)>;

// Writes value as JSON with a line feed, status and Content-Type "application/json". Objects
// are ordered_json for declaration order, json for sorted keys.
void writeJSON(Response& w, int status, const nlohmann::ordered_json& value);
void writeJSON(Response& w, int status, const nlohmann::json& value);
// The JSON text writeJSON sends: "<", ">" and "&" escaped as \u003c, \u003e, \u0026.
std::string jsonText(const std::string& dumped);
// {"error": message} with the status.
void fail(Response& w, int status, const Error& err);
// A plain-text answer: the message and a line feed.
void plainError(Response& w, int status, std::string_view message);

struct Route {
  std::string Method;
  std::string Path;
  Handler Handle;
};

// The form shared by seal, open, estimate, encode and decode, as the page sends it.
struct FormRequest {
  WipedBytes data;
  std::string name;
  std::string url;
  SecureString passphrase;
  std::string to;
  // "sign": a private identity (its text or its path): the signer when sealing, the identity
  // that opens when opening or decoding.
  SecureString identity;
  bool noCompress = false;
  std::string from;
  bool requireSignature = false;
  SecureString identityPassphrase;
  std::string profile;  // "profile", for the video endpoints
  std::string hold;     // "hold": frames each picture is shown for, empty for the profile's
  bool signStored = false;  // "signStored": sign with this machine's identity ("1")

  Result<crypt::PrivateIdentity> privateIdentity() const;
};

// This machine's stored identity, unlocked with the request's identity passphrase when it is
// locked. An error that is ErrNoStoredIdentity when none can be read.
Result<crypt::PrivateIdentity> storedIdentity(const FormRequest& req);
inline const Error ErrNoStoredIdentity = Error::Kind("there is no identity on this machine");

Result<FormRequest> readRequest(Request& r, bool fileRequired);

struct Sealed {
  Bytes Data;
  int Status = 200;
  std::optional<Error> Err;
};
// Packs and seals the upload; the upload's bytes are released once packed.
Sealed seal(FormRequest& req);

struct Opened {
  container::Payload Payload;
  int Status = 200;
  std::optional<Error> Err;
};
Opened open(ByteView sealed, const FormRequest& req);
// The status and error of the signature demands, or 200 and nothing.
std::pair<int, std::optional<Error>> checkSignature(const FormRequest& req,
                                                    const container::Payload& p);
void writeOpened(Response& w, container::Payload& p);

// Renders sealed bytes into frames on a producer thread and writes them as an MP4 at output;
// cancelling ctx stops both the rendering and FFmpeg. onFrames, when given, is told how many
// video frames each picture handed to FFmpeg makes.
Status encodeToPath(platform::CancelToken& ctx, const codec::Codec& c, const std::string& ffmpeg,
                    const std::string& ffprobe, const std::string& output, ByteView sealed,
                    const std::function<void(int64_t)>& onFrames = {});

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  static Result<std::unique_ptr<Server>> New();
  // A server over other embedded files (tests).
  static Result<std::unique_ptr<Server>> newWithFiles(std::vector<EmbeddedFile> files);

  std::string Addr() const;
  std::string URL() const;
  Status Serve();
  Status Close();

  // Runs one request through the guard and the router.
  void handle(Request& r, Response& w) const;

  bool hostAllowed(std::string_view host) const;
  bool originAllowed(std::string_view origin) const;
  bool tokenValid(const Request& r) const;
  bool matches(std::string_view value) const;

  const std::string& token() const { return token_; }

  void handleIndex(Request& r, Response& w) const;
  Handler handleAsset(std::string name, std::string contentType) const;
  void handleProfiles(Request& r, Response& w) const;
  void handleKeygen(Request& r, Response& w) const;
  void handleIdentity(Request& r, Response& w) const;
  void handleInstallIdentity(Request& r, Response& w) const;
  void handleSeal(Request& r, Response& w) const;
  void handleOpen(Request& r, Response& w) const;
  void handleTools(Request& r, Response& w) const;
  void handleEstimate(Request& r, Response& w) const;
  void handleEncode(Request& r, Response& w) const;
  void handleDecode(Request& r, Response& w) const;
  void handleProgress(Request& r, Response& w) const;
  void handleCancel(Request& r, Response& w) const;

  // Puts the request's task (the "task" query parameter) on the board for the scope's life;
  // without the parameter the scope's task is off the board. False, with the answer written,
  // for a malformed id or one in use.
  bool beginTask(Request& r, Response& w, TaskScope& scope) const;

 private:
  struct Impl;
  Server();
  void routes();
  void videoRoutes();
  void route(Request& r, Response& w) const;
  void serveConnection(std::shared_ptr<void> conn) const;

  std::unique_ptr<Impl> impl_;
  std::string token_;
  std::vector<webui::Route> mux_;
  std::vector<EmbeddedFile> files_;
  mutable TaskBoard tasks_;
};

}  // namespace ferroglyph::webui
