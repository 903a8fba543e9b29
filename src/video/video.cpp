#include "video/video.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

namespace ferroglyph::video {

const Error ErrFFmpegNotFound = Error::Kind("video: ffmpeg not found");
const Error ErrNoFrames = Error::Kind("video: no frames in input");

namespace {

constexpr size_t kBufferSize = 1 << 20;  // the pipe buffers of Write and Read: 1 MiB

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Collects small writes into a 1 MiB buffer before they go down the pipe; a write at least as
// large as the buffer goes straight through when nothing is waiting.
class PipeWriter {
 public:
  explicit PipeWriter(platform::Process& p) : p_(p) { buf_.reserve(kBufferSize); }

  Status Put(const uint8_t* data, size_t n) {
    while (n > 0) {
      if (buf_.empty() && n >= kBufferSize) return p_.Write({data, n});
      size_t k = std::min(n, kBufferSize - buf_.size());
      buf_.insert(buf_.end(), data, data + k);
      data += k;
      n -= k;
      if (buf_.size() == kBufferSize) {
        if (auto st = Flush(); !st) return st;
      }
    }
    return {};
  }

  Status Flush() {
    if (buf_.empty()) return {};
    Status st = p_.Write(buf_);
    buf_.clear();
    return st;
  }

 private:
  platform::Process& p_;
  std::vector<uint8_t> buf_;
};

// Reads the child's output through a 1 MiB buffer.
class PipeReader {
 public:
  explicit PipeReader(platform::Process& p) : p_(p), buf_(kBufferSize) {}

  // Fills dst as far as the output goes; returns how many bytes it got (dst.size() unless the
  // output ended).
  Result<size_t> Fill(std::span<uint8_t> dst) {
    size_t got = 0;
    while (got < dst.size()) {
      if (pos_ == end_) {
        auto n = p_.Read(buf_);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        pos_ = 0;
        end_ = *n;
      }
      size_t k = std::min(dst.size() - got, end_ - pos_);
      std::memcpy(dst.data() + got, buf_.data() + pos_, k);
      pos_ += k;
      got += k;
    }
    return got;
  }

  // Reads and drops the rest of the output, so that the child can finish.
  void Discard() {
    pos_ = end_ = 0;
    for (;;) {
      auto n = p_.Read(buf_);
      if (!n || *n == 0) return;
    }
  }

 private:
  platform::Process& p_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

Status feed(PipeWriter& w, const NextFrame& next, int W, int H) {
  for (;;) {
    auto r = next();
    if (!r) return Fail(r.error());
    if (!r->has_value()) return w.Flush();
    const GreyFrame& f = **r;
    if (f.Width != W || f.Height != H) {
      return Fail(Errorf("video: frame is {}x{}, expected {}x{}", f.Width, f.Height, W, H));
    }
    size_t need = static_cast<size_t>(H - 1) * static_cast<size_t>(f.Stride) + W;
    if (f.Stride < W || f.Pix.size() < need) {
      return Fail(Errorf("video: frame of {}x{} with stride {} holds only {} bytes", W, H, f.Stride,
                         f.Pix.size()));
    }
    if (f.Stride == W) {
      if (auto st = w.Put(f.Pix.data(), static_cast<size_t>(W) * H); !st) return st;
      continue;
    }
    for (int y = 0; y < H; ++y) {
      if (auto st = w.Put(f.Row(y), static_cast<size_t>(W)); !st) return st;
    }
  }
}

// Reads an integer member that must be a JSON integer within int when present.
Status intField(const nlohmann::json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Fail(Errorf("\"{}\" is not an integer", key));
  bool fits = it->is_number_unsigned()
                  ? it->get<uint64_t>() <= uint64_t{std::numeric_limits<int>::max()}
                  : it->get<int64_t>() >= std::numeric_limits<int>::min() &&
                        it->get<int64_t>() <= std::numeric_limits<int>::max();
  if (!fits) return Fail(Errorf("\"{}\" is out of range", key));
  int64_t v = it->get<int64_t>();
  out = static_cast<int>(v);
  return {};
}

using Stream = probeStream;
using probed = probeAnswer;

// Demuxers that read other files or addresses named inside the input (playlists, manifests,
// concatenation lists): a received video must not make the reader open anything else.
constexpr std::string_view kReferringFormats[] = {
    "hls", "applehttp", "dash", "webm_dash_manifest", "concat", "imf",
};

// The demuxer to name to FFmpeg, or an error for the referring ones.
Result<std::string> allowedDemuxer(const std::string& formatName, const std::string& path) {
  std::string first;
  for (size_t at = 0; at <= formatName.size();) {
    size_t end = formatName.find(',', at);
    if (end == std::string::npos) end = formatName.size();
    const std::string_view name(formatName.data() + at, end - at);
    if (first.empty()) first = name;
    for (auto bad : kReferringFormats) {
      if (name == bad) {
        return Fail(Errorf("video: {} is a {} file, which refers to other files; only a video file "
                           "is read",
                           path, name));
      }
    }
    at = end + 1;
  }
  return first;
}

// A path as an input argument: one that begins with a dash would read as an option.
std::string inputArg(const std::string& path) {
  if (path.starts_with("-")) return "./" + path;
  return path;
}

}  // namespace

Result<probeAnswer> parseProbe(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("{}", e.what()));
  }
  probed res;
  if (doc.is_null()) return res;
  if (!doc.is_object()) return Fail(Errorf("the output is not a JSON object"));
  if (auto format = doc.find("format"); format != doc.end() && !format->is_null()) {
    if (!format->is_object()) return Fail(Errorf("\"format\" is not a JSON object"));
    auto name = format->find("format_name");
    if (name != format->end() && !name->is_null()) {
      if (!name->is_string()) return Fail(Errorf("\"format_name\" is not a text"));
      res.FormatName = name->get<std::string>();
    }
  }
  std::vector<Stream>& out = res.Streams;
  auto streams = doc.find("streams");
  if (streams == doc.end() || streams->is_null()) return res;
  if (!streams->is_array()) return Fail(Errorf("\"streams\" is not a list"));
  for (const auto& s : *streams) {
    Stream st;
    if (!s.is_null()) {
      if (!s.is_object()) return Fail(Errorf("a stream is not a JSON object"));
      if (auto r = intField(s, "width", st.Width); !r) return Fail(r.error());
      if (auto r = intField(s, "height", st.Height); !r) return Fail(r.error());
      auto nb = s.find("nb_frames");
      if (nb != s.end() && !nb->is_null()) {
        if (!nb->is_string()) return Fail(Errorf("\"nb_frames\" is not a text"));
        st.NbFrames = nb->get<std::string>();
      }
    }
    out.push_back(std::move(st));
  }
  return res;
}

tools::Places ffmpegPlaces() { return tools::placesFrom(platform::FFmpegPlaces()); }

Result<std::string> locate(const std::string& name) {
  tools::Places places = ffmpegPlaces();
  auto found = tools::Locate(name, places.Dirs, places.Patterns);
  if (!found) {
    return Fail(Wrapf(ErrFFmpegNotFound, "{}: looked in PATH and {}", found.error().Where));
  }
  return *found;
}

Result<Tools> Find() {
  auto ffmpeg = locate("ffmpeg");
  if (!ffmpeg) return Fail(ffmpeg.error());
  auto ffprobe = locate("ffprobe");
  if (!ffprobe) return Fail(ffprobe.error());
  return Tools{*ffmpeg, *ffprobe, {}};
}

Status Write(const platform::CancelToken& cancel, const std::string& ffmpeg,
             const std::string& /*ffprobe*/, const NextFrame& next, const WriteOptions& opts,
             const std::vector<std::string>& withheld) {
  WriteOptions o = opts;
  if (o.FPS <= 0) o.FPS = 30;
  if (o.CRF <= 0) o.CRF = 18;
  if (o.Preset.empty()) o.Preset = "medium";
  if (o.Width <= 0 || o.Height <= 0) {
    return Fail(Errorf("video: frame size {}x{}", o.Width, o.Height));
  }

  platform::Command cmd;
  cmd.Path = ffmpeg;
  cmd.UnsetEnv = withheld;
  cmd.Args = {"-hide_banner", "-loglevel",
              "error",        "-y",
              "-f",           "rawvideo",
              "-pix_fmt",     "gray",
              "-s",           fmt::format("{}x{}", o.Width, o.Height),
              "-r",           std::to_string(o.FPS),
              "-i",           "-",
              "-c:v",         "libx264",
              "-preset",      o.Preset,
              "-crf",         std::to_string(o.CRF),
              "-pix_fmt",     "yuv420p",
              "-movflags",    "+faststart",
              o.Output};
  cmd.StdinPipe = true;
  cmd.Stdout = platform::Output::Discard;
  platform::Process p(std::move(cmd));
  if (auto st = p.OpenPipes(); !st)
    return Fail(Wrapf(st.error(), "video: opening the ffmpeg pipe: {}"));
  if (auto st = p.Start(cancel); !st) return Fail(Wrapf(st.error(), "video: starting ffmpeg: {}"));

  Status fed;
  {
    PipeWriter w(p);
    fed = feed(w, next, o.Width, o.Height);
  }
  p.CloseStdin();
  Status exited = p.Wait();
  if (!fed) return Fail(Wrapf(fed.error(), "video: feeding ffmpeg: {}"));
  if (!exited) {
    return Fail(Wrapf(exited.error(), "video: ffmpeg failed: {}: {}", trimSpace(p.Stderr())));
  }
  return {};
}

namespace {

// Probes `path` and also gives the demuxer FFmpeg is to read it with (empty: its own choice).
Result<Info> probeFor(const platform::CancelToken& cancel, const std::string& ffprobe,
                      const std::string& path, const std::vector<std::string>& withheld,
                      std::string& demuxer) {
  platform::Command cmd;
  cmd.Path = ffprobe;
  cmd.UnsetEnv = withheld;
  // Local files only, and no demuxer that follows references to other files.
  cmd.Args = {"-v",
              "error",
              "-protocol_whitelist",
              "file",
              "-select_streams",
              "v:0",
              "-show_entries",
              "stream=width,height,nb_frames:format=format_name",
              "-of",
              "json",
              inputArg(path)};
  cmd.Stdout = platform::Output::Capture;
  platform::Process p(std::move(cmd));
  if (auto st = p.Start(cancel); !st) return Fail(Wrapf(st.error(), "video: running ffprobe: {}"));
  if (auto st = p.Wait(); !st) {
    return Fail(Errorf("video: ffprobe failed: {}", trimSpace(p.Stderr())));
  }

  auto parsed = parseProbe(p.Stdout());
  if (!parsed) return Fail(Wrapf(parsed.error(), "video: parsing ffprobe output: {}"));
  auto allowed = allowedDemuxer(parsed->FormatName, path);
  if (!allowed) return Fail(allowed.error());
  demuxer = *allowed;
  const std::vector<Stream>* streams = &parsed->Streams;
  if (streams->empty()) return Fail(Wrapf(ErrNoFrames, "{}: {} has no video stream", path));
  const Stream& s = streams->front();
  if (s.Width <= 0 || s.Height <= 0) {
    return Fail(Wrapf(ErrNoFrames, "{}: {} reports a {}x{} video stream", path, s.Width, s.Height));
  }
  Info info{s.Width, s.Height, 0};
  const char* b = s.NbFrames.data();
  const char* e = b + s.NbFrames.size();
  int64_t n = 0;
  if (std::from_chars(b, e, n).ec == std::errc()) info.Frames = n;
  return info;
}

}  // namespace

Result<Info> Probe(const platform::CancelToken& cancel, const std::string& /*ffmpeg*/,
                   const std::string& ffprobe, const std::string& path,
                   const std::vector<std::string>& withheld) {
  std::string demuxer;
  return probeFor(cancel, ffprobe, path, withheld, demuxer);
}

Status Read(const platform::CancelToken& cancel, const std::string& ffmpeg,
            const std::string& ffprobe, const std::string& path, const FrameFunc& onFrame,
            Info& info, const std::vector<std::string>& withheld) {
  std::string demuxer;
  auto probedInfo = probeFor(cancel, ffprobe, path, withheld, demuxer);
  if (!probedInfo) return Fail(probedInfo.error());
  info = *probedInfo;
  const int W = info.Width, H = info.Height;

  platform::Command cmd;
  cmd.Path = ffmpeg;
  cmd.UnsetEnv = withheld;
  // FFmpeg reads with the demuxer that was probed and checked, from local files only.
  cmd.Args = {"-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file"};
  if (!demuxer.empty()) cmd.Args.insert(cmd.Args.end(), {"-f", demuxer});
  cmd.Args.insert(cmd.Args.end(),
                  {"-i", inputArg(path), "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  cmd.Stdout = platform::Output::Pipe;
  platform::Process p(std::move(cmd));
  if (auto st = p.OpenPipes(); !st)
    return Fail(Wrapf(st.error(), "video: opening the ffmpeg pipe: {}"));
  if (auto st = p.Start(cancel); !st) return Fail(Wrapf(st.error(), "video: starting ffmpeg: {}"));

  Status failed;
  {
    PipeReader r(p);
    std::vector<uint8_t> frame(static_cast<size_t>(W) * static_cast<size_t>(H));
    int64_t delivered = 0;
    for (;;) {
      auto got = r.Fill(frame);
      if (!got) {
        failed = Fail(got.error());
        break;
      }
      if (*got == 0) {
        if (delivered == 0) failed = Fail(ErrNoFrames);
        break;
      }
      if (*got < frame.size()) break;  // a partial last frame is dropped
      GreyFrame f(W, H);
      std::memcpy(f.Pix.data(), frame.data(), frame.size());
      ++delivered;
      if (auto st = onFrame(std::move(f)); !st) {
        failed = st;
        break;
      }
    }
    r.Discard();
  }
  Status exited = p.Wait();
  if (!failed) return Fail(Wrapf(failed.error(), "video: reading frames: {}"));
  if (!exited) {
    return Fail(Wrapf(exited.error(), "video: ffmpeg failed: {}: {}", trimSpace(p.Stderr())));
  }
  return {};
}

}  // namespace ferroglyph::video
