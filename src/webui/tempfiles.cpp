#include "webui/tempfiles.h"

#include <cstdio>
#include <filesystem>

#include "base/bytes.h"
#include "crypt/header.h"
#include "platform/files.h"

namespace ferroglyph::webui {

namespace fs = std::filesystem;

namespace {

Result<std::string> randomPart() {
  std::array<uint8_t, 8> b{};
  if (auto st = crypt::fillRandom({b}); !st) return Fail(st.error());
  return HexEncode(b);
}

Result<fs::path> tempBase() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return Fail(Errorf("finding the temporary directory: {}", ec.message()));
  return base;
}

// A directory restricted to the owner before anything is put in it.
Result<std::string> privateDir(const fs::path& base, const std::string& prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto r = randomPart();
    if (!r) return Fail(r.error());
    fs::path p = base / (prefix + *r);
    std::error_code ec;
    if (!fs::create_directory(p, ec)) {
      if (ec) return Fail(Errorf("creating {}: {}", p.string(), ec.message()));
      continue;  // the name was taken
    }
    if (auto st = platform::RestrictToOwner(p.string()); !st) {
      fs::remove(p, ec);
      return Fail(st.error());
    }
    return p.string();
  }
  return Fail(Errorf("creating a temporary directory in {}: no free name", base.string()));
}

}  // namespace

Result<std::string> createTempDir(const std::string& prefix) {
  auto base = tempBase();
  if (!base) return Fail(base.error());
  return privateDir(*base, prefix);
}

// The file is made and restricted inside a private staging directory, then renamed into place,
// so that nobody else can open it in between.
Result<std::string> createTempFile(const std::string& prefix, const std::string& suffix,
                                   const std::string& dir) {
  auto base = dir.empty() ? tempBase() : Result<fs::path>(fs::path(dir));
  if (!base) return Fail(base.error());
  auto stage = privateDir(*base, ".ferroglyph-stage-");
  if (!stage) return Fail(stage.error());
  Removal cleanStage(*stage);
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto r = randomPart();
    if (!r) return Fail(r.error());
    std::string name = prefix + *r + suffix;
    fs::path staged = fs::path(*stage) / name;
    fs::path target = *base / name;
    std::error_code ec;
    if (fs::exists(target, ec)) continue;
    std::FILE* f = std::fopen(staged.string().c_str(), "wb");
    if (f == nullptr) return Fail(Errorf("creating {}: cannot create the file", staged.string()));
    std::fclose(f);
    if (auto st = platform::RestrictToOwner(staged.string()); !st) return Fail(st.error());
    fs::rename(staged, target, ec);
    if (ec) return Fail(Errorf("creating {}: {}", target.string(), ec.message()));
    return target.string();
  }
  return Fail(Errorf("creating a temporary file in {}: no free name", base->string()));
}

Removal& Removal::operator=(Removal&& o) noexcept {
  if (this != &o) {
    Run();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void Removal::Run() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace ferroglyph::webui
