// The form reader, sealing and opening, and the identity, profile, seal and open endpoints.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/format.h"
#include "crypt/header.h"
#include "crypt/keyfile.h"
#include "crypt/stream.h"
#include "keystore/keystore.h"
#include "platform/file.h"
#include "platform/tempdir.h"
#include "profile/profile.h"
#include "sealing/sealing.h"
#include "webui/multipart.h"
#include "webui/webui.h"

namespace ferroglyph::webui {

namespace {

constexpr int64_t kInstallFormMemory = 2 << 20;
constexpr int64_t kMaxURLEncodedBody = 10 << 20;

std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// The key derivations a request asks for are set by the bytes it sends (a container's header,
// a locked identity), up to 2 GiB and 16 passes each. Those costlier than what the program
// itself writes run one at a time, the others waiting, so that a few such requests cannot
// exhaust the machine's memory.
std::mutex costlyDerivations;
// Derivations at the program's own cost (128 MiB of Argon2id) that run at once, beside the
// costly one; the others wait their turn. Each already keeps every core busy (a thread per
// core, up to its 4 lanes), so more at once would finish no sooner and only hold 128 MiB more
// each: 16 passphrase seals at once held 2.1 GiB before this bound, and hold 256 MiB of
// derivations with it.
constexpr uint64_t kMaxDerivations = 2;

// Turns given in the order they were asked for, so that no request waits behind others that
// came after it: a plain semaphore let some seals wait 23 s while most waited 3 s.
class TurnQueue {
 public:
  explicit TurnQueue(uint64_t places) : admitted_(places) {}
  void acquire() {
    std::unique_lock lock(mu_);
    uint64_t ticket = next_++;
    cv_.wait(lock, [&] { return ticket < admitted_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++admitted_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;      // the ticket the next request draws
  uint64_t admitted_ = 0;  // tickets below this one have had their turn
};
TurnQueue ordinaryDerivations(kMaxDerivations);

// A turn at deriving a key: the costly one's lock, or one of the ordinary places; given back
// when it goes or is assigned over.
class DerivationTurn {
 public:
  DerivationTurn() = default;
  static DerivationTurn costly() {
    DerivationTurn t;
    t.costly_ = std::unique_lock(costlyDerivations);
    return t;
  }
  static DerivationTurn ordinary() {
    ordinaryDerivations.acquire();
    DerivationTurn t;
    t.ordinary_ = true;
    return t;
  }
  DerivationTurn(DerivationTurn&& o) noexcept
      : costly_(std::move(o.costly_)), ordinary_(std::exchange(o.ordinary_, false)) {}
  DerivationTurn& operator=(DerivationTurn&& o) noexcept {
    if (this != &o) {
      release();
      costly_ = std::move(o.costly_);
      ordinary_ = std::exchange(o.ordinary_, false);
    }
    return *this;
  }
  DerivationTurn(const DerivationTurn&) = delete;
  DerivationTurn& operator=(const DerivationTurn&) = delete;
  ~DerivationTurn() { release(); }

 private:
  void release() {
    if (ordinary_) ordinaryDerivations.release();
    ordinary_ = false;
    if (costly_.owns_lock()) costly_.unlock();
  }

  std::unique_lock<std::mutex> costly_;
  bool ordinary_ = false;
};

DerivationTurn holdForDerivation(const crypt::Header& h) {
  if (h.Mode != crypt::ModePassphrase) return {};
  if (h.argonMemory <= crypt::kDefaultArgonMemory && h.argonTime <= crypt::kDefaultArgonTime) {
    return DerivationTurn::ordinary();
  }
  return DerivationTurn::costly();
}

// The last element of an uploaded file's name, whichever separator the browser used.
std::string lastElement(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// Streams the request body into the parser.
Result<Form> parseMultipart(Request& r, MultipartLimits limits) {
  auto boundary = multipartBoundary(r.HeaderValue("Content-Type"));
  if (!boundary) return Fail(boundary.error());
  MultipartParser parser(*boundary, std::move(limits));
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = r.ReadBody(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    auto st = parser.Feed(ByteView(buf.data(), *n));
    Wipe(buf.data(), *n);
    if (!st) return Fail(st.error());
  }
  if (auto st = parser.Finish(); !st) return Fail(st.error());
  return parser.Take();
}

// A file that may hold a private identity, read into storage that is zeroed when given back.
constexpr size_t kMaxIdentityFile = 1 << 20;

Result<SecureString> readSecretText(const std::string& path) {
  auto f = platform::File::OpenRead(path);
  if (!f) return Fail(f.error());
  WipedString text;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = f->Read(buf);
    if (!n) {
      Wipe(text);
      return Fail(n.error());
    }
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
    Wipe(buf.data(), *n);
    if (text.size() > kMaxIdentityFile) {
      Wipe(text);
      return Fail(Errorf("{} is too large for an identity file", path));
    }
  }
  SecureString out{std::string(text.begin(), text.end())};
  Wipe(text);
  return out;
}

// The identity in a private text, plain or locked; a locked one needs the passphrase, and
// `protectedMessage` says so when it is empty.
Result<crypt::PrivateIdentity> unlockText(std::string_view text, const SecureString& passphrase,
                                          std::string_view protectedMessage) {
  DerivationTurn hold;
  if (crypt::IsLockedIdentity(text)) {
    if (passphrase.empty()) return Fail(Error(std::string(protectedMessage)));
    auto h = crypt::LockedIdentityHeader(text);
    if (!h) return Fail(h.error());
    hold = holdForDerivation(*h);
  }
  return crypt::UnlockIdentity(text, AsBytes(passphrase.str()));
}

Result<std::string> readFileText(const std::string& path) {
  std::ifstream f(platform::PathFromUtf8(path), std::ios::binary);
  if (!f) return Fail(Errorf("open {}: cannot read the file", path));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Fail(Errorf("read {}: read failed", path));
  return ss.str();
}

}  // namespace

Result<FormRequest> readRequest(Request& r, bool fileRequired) {
  MultipartLimits lim;
  lim.MaxMemory = kFormMemory;
  lim.MaxFileSize = kMaxUpload + 1;
  auto form = parseMultipart(r, lim);
  if (!form) {
    if (form.error().Is(ErrFileTooLarge)) {
      return Fail(Errorf("file exceeds the {} MiB limit of the interface", kMaxUpload >> 20));
    }
    return Fail(Wrapf(form.error(), "reading the form: {}"));
  }
  FormRequest req;
  req.url = trimmed(form->Value("url"));
  FilePart* file = form->File("file");
  if (file == nullptr) {
    if (fileRequired || req.url.empty()) {
      return Fail(Wrapf(Error("the form has no file part named \"file\""), "no file submitted: {}"));
    }
  } else {
    if (file->Size > kMaxUpload) {
      return Fail(Errorf("file exceeds the {} MiB limit of the interface", kMaxUpload >> 20));
    }
    auto data = Form::ReadAll(*file);
    if (!data) return Fail(Wrapf(data.error(), "reading the file: {}"));
    req.name = lastElement(file->FileName);
    if (!req.url.empty()) return Fail(Errorf("give a file or an address, not both"));
    req.data = std::move(*data);
    file->Spool.Run();
  }
  req.passphrase = SecureString(form->Value("passphrase"));
  req.to = trimmed(form->Value("to"));
  req.identity = SecureString(trimmed(form->Value("sign")));
  req.noCompress = form->Value("noCompress") == "1";
  req.from = trimmed(form->Value("from"));
  req.requireSignature = form->Value("requireSignature") == "1";
  req.identityPassphrase = SecureString(form->Value("identityPassphrase"));
  req.profile = form->Value("profile");
  req.hold = trimmed(form->Value("hold"));
  req.signStored = form->Value("signStored") == "1";
  return req;
}

Result<crypt::PrivateIdentity> FormRequest::privateIdentity() const {
  return unlockText(identity.str(), identityPassphrase,
                    "this identity is protected; supply its passphrase");
}

Result<crypt::PrivateIdentity> storedIdentity(const FormRequest& req) {
  auto path = keystore::DefaultIdentityPath();
  if (!path) return Fail(Wrapf(ErrNoStoredIdentity, "{0} ({1})", path.error().Message()));
  auto text = readSecretText(*path);
  if (!text) return Fail(ErrNoStoredIdentity);
  std::string_view stored = TrimSpace(text->str());
  constexpr std::string_view kProtected =
      "this machine's identity is protected; supply its passphrase";
  auto id = unlockText(stored, req.identityPassphrase, kProtected);
  if (!id && !(crypt::IsLockedIdentity(stored) && req.identityPassphrase.empty())) {
    return Fail(Wrapf(id.error(), "this machine's identity at {1}: {0}", *path));
  }
  return id;
}

Sealed seal(FormRequest& req) {
  std::optional<crypt::PublicIdentity> recipient;
  // One key locks a container: a request that gives two is refused rather than have one of
  // them dropped without a word.
  if (!req.to.empty() && !req.passphrase.empty()) {
    return {{},
            400,
            Errorf("give a passphrase or a recipient, not both: a container is locked by one "
                   "key, so empty the passphrase to seal to the recipient, or the recipient to "
                   "seal under the passphrase")};
  }
  if (!req.identity.empty() && req.signStored) {
    return {{},
            400,
            Errorf("sign with the identity given or with this machine's, not both: empty the "
                   "identity field to sign as this machine, or leave this machine's identity "
                   "out")};
  }
  if (!req.to.empty()) {
    auto r = crypt::ParsePublicIdentity(req.to);
    if (!r) return {{}, 400, r.error()};
    recipient = std::move(*r);
  } else {
    if (req.passphrase.empty()) return {{}, 400, Errorf("supply a passphrase or a recipient")};
    if (req.passphrase.size() < crypt::kMinPassphraseSize) {
      return {{},
              400,
              Errorf("passphrase is {} bytes, the minimum for sealing is {}", req.passphrase.size(),
                     crypt::kMinPassphraseSize)};
    }
  }
  std::optional<crypt::PrivateIdentity> signer;
  if (!req.identity.empty()) {
    auto s = req.privateIdentity();
    if (!s) return {{}, 400, s.error()};
    signer = std::move(*s);
  } else if (req.signStored) {
    auto s = storedIdentity(req);
    if (!s) {
      if (s.error().Is(ErrNoStoredIdentity)) {
        return {{},
                400,
                Errorf("there is no identity on this machine to sign with; give one, or leave "
                       "the container unsigned")};
      }
      return {{}, 400, s.error()};
    }
    signer = std::move(*s);
  }
  sealing::SealSettings settings = sealing::SettingsFor({
      .Passphrase = AsBytes(req.passphrase.str()),
      .Recipient = recipient ? &*recipient : nullptr,
      .Signer = signer ? &*signer : nullptr,
      .Compress = !req.noCompress,
  });
  settings.Pack.Name = req.name;
  auto packed = container::PackWith(req.data, settings.Pack);
  if (!packed) return {{}, 500, packed.error()};
  // The upload is no longer needed: dropping it keeps a large request at two copies at most.
  WipedBytes().swap(req.data);
  DerivationTurn hold;
  if (!settings.Seal.Passphrase.empty()) hold = DerivationTurn::ordinary();
  auto sealed = crypt::Seal(*packed, settings.Seal);
  hold = {};
  Wipe(*packed);
  if (!sealed) return {{}, 500, sealed.error()};
  return {std::move(*sealed), 200, std::nullopt};
}

std::pair<int, std::optional<Error>> checkSignature(const FormRequest& req,
                                                    const container::Payload& p) {
  // The expected signer is read only when there is a signature to compare it with: without
  // one, the missing signature is what is said. Naming a signer also asks for a signature.
  std::optional<crypt::PublicIdentity> want;
  if (!req.from.empty() && p.Signer) {
    auto w = crypt::ParsePublicIdentity(req.from);
    if (!w) return {400, Wrapf(w.error(), "expected signer: {}")};
    want = std::move(*w);
  }
  switch (sealing::CheckSigner(p.Signer, want, req.requireSignature || !req.from.empty())) {
    case sealing::SignerCheck::Ok:
      break;
    case sealing::SignerCheck::NotSignedButExpected:
    case sealing::SignerCheck::NotSignedButRequired:
      return {400, Errorf("a signature was required and this container carries none; nothing "
                          "proves who produced it")};
    case sealing::SignerCheck::SignedByAnother:
      return {400, Errorf("signed by {}, but {} was required", p.Signer->Short(), want->Short())};
  }
  return {200, std::nullopt};
}

Opened open(ByteView sealed, const FormRequest& req) {
  Opened out;
  auto fail = [&out](int status, Error e) -> Opened& {
    out.Status = status;
    out.Err = std::move(e);
    return out;
  };
  auto header = crypt::ParseHeader(sealed);
  if (!header) return std::move(fail(400, header.error()));
  std::optional<crypt::PrivateIdentity> id;
  ByteView pass;
  bool stored = false;
  if (header->Header.Mode == crypt::ModeHybrid) {
    // An empty identity field stands for this machine's identity, as on the command line.
    auto r = req.identity.empty() ? storedIdentity(req) : req.privateIdentity();
    if (!r) {
      if (r.error().Is(ErrNoStoredIdentity)) {
        return std::move(fail(
            400, Errorf("this container is sealed to an identity; supply the private identity")));
      }
      return std::move(fail(400, r.error()));
    }
    stored = req.identity.empty();
    id = std::move(*r);
  } else {
    if (req.passphrase.empty()) return std::move(fail(400, Errorf("this container needs a passphrase")));
    pass = AsBytes(req.passphrase.str());
  }
  auto hold = holdForDerivation(header->Header);
  auto payload = sealing::OpenInMemory(sealed, {pass, id ? &*id : nullptr}, [&hold] { hold = {}; });
  if (!payload) {
    const sealing::OpenFailure& f = payload.error();
    if (f.Step == sealing::OpenStep::Decrypt && stored) {
      return std::move(
          fail(400, Wrapf(f.Err, "{0} (tried this machine's identity, {1})", id->Public.Short())));
    }
    return std::move(fail(400, f.Err));
  }
  auto [status, err] = checkSignature(req, *payload);
  if (err) {
    Wipe(payload->Body);
    return std::move(fail(status, *err));
  }
  out.Payload = std::move(*payload);
  return out;
}

void writeOpened(Response& w, container::Payload& p) {
  w.Set("Content-Type", "application/octet-stream");
  w.Set("Content-Disposition", "attachment; filename=" + Quote(p.Name));
  w.Set("X-FerroGlyph-Signer", p.Signer ? p.Signer->Short() : "");
  w.Status = 200;
  w.Body = std::move(p.Body);
  // The decrypted bytes are wiped once they have been sent.
  auto* body = &w.Body;
  w.After.push_back([body] { Wipe(*body); });
}

void Server::handleProfiles(Request&, Response& w) const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : profile::All()) {
    nlohmann::ordered_json e;
    e["name"] = p.Name;
    e["summary"] = p.Summary;
    e["perFrame"] = p.PayloadBytesPerFrame();
    e["overhead"] = p.Redundancy();
    e["evidence"] = std::string(profile::String(p.Evidence));
    e["evidenceNote"] = p.EvidenceNote;
    e["bytesPerSecond"] = p.BytesPerSecond();
    e["hold"] = p.Hold;
    list.push_back(std::move(e));
  }
  writeJSON(w, 200, list);
}

void Server::handleKeygen(Request&, Response& w) const {
  auto id = crypt::GenerateIdentity();
  if (!id) {
    fail(w, 500, id.error());
    return;
  }
  SecureString priv = id->String();
  nlohmann::ordered_json j;
  j["private"] = priv.str();
  j["public"] = id->Public.String();
  j["short"] = id->Public.Short();
  writeJSON(w, 200, j);
  // The JSON value held a copy of the private text.
  std::string& held = j["private"].get_ref<std::string&>();
  Wipe(held);
  auto* body = &w.Body;
  w.After.push_back([body] { Wipe(*body); });
}

void Server::handleIdentity(Request&, Response& w) const {
  nlohmann::ordered_json j;
  j["exists"] = false;
  j["locked"] = false;
  j["path"] = "";
  j["fingerprint"] = "";
  j["publicPath"] = "";
  j["publicMissing"] = false;
  auto path = keystore::DefaultIdentityPath();
  if (!path) {
    writeJSON(w, 200, j);
    return;
  }
  j["path"] = *path;
  auto text = readSecretText(*path);
  if (!text) {
    writeJSON(w, 200, j);
    return;
  }
  j["exists"] = true;
  j["locked"] = crypt::IsLockedIdentity(TrimSpace(text->str()));
  std::string pubPath = keystore::PublicPathFor(*path);
  j["publicPath"] = pubPath;
  auto pub = readFileText(pubPath);
  if (!pub) {
    j["publicMissing"] = true;
  } else if (auto id = crypt::ParsePublicIdentity(TrimSpace(*pub)); !id) {
    j["publicMissing"] = true;
  } else {
    j["fingerprint"] = id->Short();
  }
  writeJSON(w, 200, j);
}

void Server::handleInstallIdentity(Request& r, Response& w) const {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string contentType = r.HeaderValue("Content-Type");
  if (multipartBoundary(contentType)) {
    MultipartLimits lim;
    lim.MaxMemory = kInstallFormMemory;
    auto form = parseMultipart(r, lim);
    if (!form) {
      fail(w, 400, form.error());
      return;
    }
    fields = form->Values;
  } else if (TrimSpace(contentType.substr(0, contentType.find(';'))) ==
             "application/x-www-form-urlencoded") {
    WipedString body;  // it grows as it arrives: every storage it leaves is zeroed
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto n = r.ReadBody(buf);
      if (!n) {
        Wipe(body);
        fail(w, 400, n.error());
        return;
      }
      if (*n == 0) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
      Wipe(buf.data(), *n);
      if (static_cast<int64_t>(body.size()) > kMaxURLEncodedBody) {
        Wipe(body);
        fail(w, 400, Errorf("http: POST too large"));
        return;
      }
    }
    fields = parseURLEncoded(std::string_view(body));
    Wipe(body);
  }
  auto value = [&fields](std::string_view k) -> std::string {
    for (const auto& [key, v] : fields) {
      if (key == k) return v;
    }
    return {};
  };
  SecureString passphrase(value("passphrase"));
  bool noPassphrase = value("noPassphrase") == "1";
  bool force = value("force") == "1";
  for (auto& [k, v] : fields) Wipe(v);
  if (!noPassphrase) {
    if (passphrase.empty()) {
      fail(w, 400, Errorf("a passphrase is required, or tick the box to store the identity unprotected"));
      return;
    }
    if (passphrase.size() < crypt::kMinPassphraseSize) {
      fail(w, 400,
           Errorf("passphrase is {} bytes, the minimum is {}", passphrase.size(),
                  crypt::kMinPassphraseSize));
      return;
    }
  }
  auto path = keystore::DefaultIdentityPath();
  if (!path) {
    fail(w, 500, path.error());
    return;
  }
  std::error_code ec;
  const std::filesystem::path idPath = platform::PathFromUtf8(*path);
  if (std::filesystem::symlink_status(idPath, ec).type() != std::filesystem::file_type::not_found &&
      !ec && !force) {
    fail(w, 409, Errorf("an identity already exists at {}. Replacing it destroys access to "
                        "everything encrypted to it",
                        *path));
    return;
  }
  auto id = crypt::GenerateIdentity();
  if (!id) {
    fail(w, 500, id.error());
    return;
  }
  SecureString text;
  if (noPassphrase) {
    text = id->String();
  } else {
    auto hold = DerivationTurn::ordinary();
    auto locked = crypt::LockIdentity(&*id, AsBytes(passphrase.str()), crypt::kDefaultArgonTime,
                                      crypt::kDefaultArgonMemory, crypt::kDefaultArgonLanes);
    hold = {};
    if (!locked) {
      fail(w, 500, locked.error());
      return;
    }
    text = SecureString(std::move(*locked));
  }
  if (auto st = keystore::WriteIdentityFile(*path, text.str(), force); !st) {
    fail(w, 500, st.error());
    return;
  }
  std::string pubPath = keystore::PublicPathFor(*path);
  if (auto st = keystore::WriteIdentityFile(pubPath, id->Public.String(), true); !st) {
    fail(w, 500, Wrapf(st.error(), "the private identity was written to {1} but its public half could not be: {0}", *path));
    return;
  }
  nlohmann::ordered_json j;
  j["fingerprint"] = id->Public.Short();
  j["path"] = *path;
  j["protected"] = !noPassphrase;
  j["publicPath"] = pubPath;
  j["public"] = id->Public.String();
  writeJSON(w, 200, j);
}

void Server::handleSeal(Request& r, Response& w) const {
  auto req = readRequest(r, true);
  if (!req) {
    fail(w, 400, req.error());
    return;
  }
  auto s = seal(*req);
  if (s.Err) {
    fail(w, s.Status, *s.Err);
    return;
  }
  w.Set("Content-Type", "application/octet-stream");
  w.Set("Content-Disposition", "attachment; filename=" + Quote(req->name + ".fgly"));
  w.Status = 200;
  w.Body = std::move(s.Data);
}

void Server::handleOpen(Request& r, Response& w) const {
  auto req = readRequest(r, true);
  if (!req) {
    fail(w, 400, req.error());
    return;
  }
  auto o = open(req->data, *req);
  if (o.Err) {
    fail(w, o.Status, *o.Err);
    return;
  }
  writeOpened(w, o.Payload);
}

}  // namespace ferroglyph::webui
