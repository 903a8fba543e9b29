#include "video/video.h"

#include "base/frame_queue.h"
#include "base/io.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ferroglyph::video {

const Error ErrFFmpegNotFound = Error::Kind("video: ffmpeg not found");
const Error ErrNoFrames = Error::Kind("video: no frames in input");
const Error ErrStopReading = Error::Kind("video: reading stopped by the caller");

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

// Pipes every frame `hold` times in a row.
Status feed(PipeWriter& w, const NextFrame& next, int W, int H, int hold) {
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
    for (int copy = 0; copy < hold; ++copy) {
      if (f.Stride == W) {
        if (auto st = w.Put(f.Pix.data(), static_cast<size_t>(W) * H); !st) return st;
        continue;
      }
      for (int y = 0; y < H; ++y) {
        if (auto st = w.Put(f.Row(y), static_cast<size_t>(W)); !st) return st;
      }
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

// Reads a member that must be a JSON text when present.
Status textField(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Errorf("\"{}\" is not a text", key));
  out = it->get<std::string>();
  return {};
}

using Stream = ProbeStream;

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

Result<ProbeAnswer> parseProbe(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("{}", e.what()));
  }
  ProbeAnswer res;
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
      if (auto r = textField(s, "nb_frames", st.NbFrames); !r) return Fail(r.error());
      if (auto r = textField(s, "pix_fmt", st.PixFmt); !r) return Fail(r.error());
      if (auto r = textField(s, "color_range", st.ColorRange); !r) return Fail(r.error());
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
              "-preset",      o.Preset};
  if (o.RateKbps > 0) {
    cmd.Args.insert(cmd.Args.end(), {"-b:v", fmt::format("{}k", o.RateKbps)});
    if (o.Pass > 0) {
      cmd.Args.insert(cmd.Args.end(),
                      {"-pass", std::to_string(o.Pass), "-passlogfile", inputArg(o.PassLog)});
    }
  } else {
    cmd.Args.insert(cmd.Args.end(), {"-crf", std::to_string(o.CRF)});
  }
  cmd.Args.insert(cmd.Args.end(), {"-pix_fmt", "yuv420p", "-movflags", "+faststart", o.Output});
  cmd.StdinPipe = true;
  cmd.Stdout = platform::Output::Discard;
  platform::Process p(std::move(cmd));
  if (auto st = p.OpenPipes(); !st)
    return Fail(Wrapf(st.error(), "video: opening the ffmpeg pipe: {}"));
  if (auto st = p.Start(cancel); !st) return Fail(Wrapf(st.error(), "video: starting ffmpeg: {}"));

  Status fed;
  {
    PipeWriter w(p);
    fed = feed(w, next, o.Width, o.Height, std::max(1, o.Hold));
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
                      std::string& demuxer, GreyPath& grey) {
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
              "stream=width,height,nb_frames,pix_fmt,color_range:format=format_name",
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
  grey = greyPathFor(s.PixFmt, s.ColorRange);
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
  GreyPath grey = GreyPath::Convert;
  return probeFor(cancel, ffprobe, path, withheld, demuxer, grey);
}

GreyPath greyPathFor(const std::string& pixFmt, const std::string& colorRange) {
  // Planar YUV of any depth, and the two semi-planar 8-bit layouts: their first plane is luma.
  const bool planarYuv = pixFmt.starts_with("yuv") || pixFmt == "nv12" || pixFmt == "nv21";
  if (!planarYuv) return GreyPath::Convert;
  if (colorRange == "pc" || pixFmt.starts_with("yuvj")) return GreyPath::Luma;
  return GreyPath::StretchedLuma;
}

namespace {

uint8_t stretched(uint8_t v) {
  return static_cast<uint8_t>(std::clamp((19077 * int32_t{v} - 296944) >> 14, 0, 255));
}

}  // namespace

void stretchLuma(std::span<uint8_t> pix) {
  uint8_t* p = pix.data();
  const size_t n = pix.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Each 16-bit value v is paired with 16, so that one multiply-add of the pair with
  // (19077, -18559) gives 19077 v - 296944 in 32 bits.
  const __m128i zero = _mm_setzero_si128();
  const __m128i sixteen = _mm_set1_epi16(16);
  const __m128i factors = _mm_set_epi16(-18559, 19077, -18559, 19077, -18559, 19077, -18559, 19077);
  auto eight = [&](__m128i w) {
    const __m128i a = _mm_madd_epi16(_mm_unpacklo_epi16(w, sixteen), factors);
    const __m128i b = _mm_madd_epi16(_mm_unpackhi_epi16(w, sixteen), factors);
    return _mm_packs_epi32(_mm_srai_epi32(a, 14), _mm_srai_epi32(b, 14));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i lo = eight(_mm_unpacklo_epi8(v, zero));
    const __m128i hi = eight(_mm_unpackhi_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; i < n; ++i) p[i] = stretched(p[i]);
}

namespace {

// Frames the callback did not keep, to be filled again by the reading thread; so a reader that
// keeps none allocates a few frames in all.
class SpareFrames {
 public:
  void GiveBack(GreyFrame f) {
    std::lock_guard lk(mu_);
    spare_.push_back(std::move(f));
  }
  // A frame to fill: one given back, or a new one.
  GreyFrame Blank(int w, int h) {
    {
      std::lock_guard lk(mu_);
      if (!spare_.empty()) {
        GreyFrame f = std::move(spare_.back());
        spare_.pop_back();
        return f;
      }
    }
    return GreyFrame(w, h);
  }

 private:
  std::mutex mu_;
  std::vector<GreyFrame> spare_;
};

// Reads and drops the rest of the child's output, so that it can finish.
void drain(platform::Process& p) {
  std::vector<uint8_t> sink(kBufferSize);
  for (;;) {
    auto n = p.Read(sink);
    if (!n || *n == 0) return;
  }
}

// Cuts FFmpeg's output into W x H frames on a thread of its own, straight into the frames'
// buffers, while this thread runs the callback on the frames read before; so FFmpeg goes on
// decoding while a frame is being processed. Whatever ends the reading, the rest of the output
// is read and dropped so that FFmpeg can finish. Running out of memory on either thread reaches
// the caller as the exception, after the reading thread has ended.
Status readFrames(platform::Process& p, int W, int H, bool stretch, const FrameFunc& onFrame) {
  const size_t frameBytes = static_cast<size_t>(W) * static_cast<size_t>(H);
  FrameQueue ready(2);
  SpareFrames spare;
  std::exception_ptr readerThrew;
  auto produce = [&] {
    auto from = [&](std::span<uint8_t> b) { return p.Read(b); };
    try {
      int64_t delivered = 0;
      for (;;) {
        GreyFrame f = spare.Blank(W, H);
        auto got = ReadFull(from, std::span<uint8_t>(f.Pix.data(), frameBytes));
        if (!got) {
          ready.Put(FrameItem{std::nullopt, got.error()});
          break;
        }
        if (*got == 0) {
          if (delivered == 0) ready.Put(FrameItem{std::nullopt, ErrNoFrames});
          break;
        }
        if (*got < frameBytes) break;  // a partial last frame is dropped
        if (stretch) stretchLuma(std::span<uint8_t>(f.Pix.data(), frameBytes));
        ++delivered;
        if (!ready.Put(FrameItem{std::move(f), std::nullopt})) break;
      }
    } catch (const std::bad_alloc&) {
      readerThrew = std::current_exception();
      ready.Put(FrameItem{std::nullopt, Errorf("out of memory")});
    }
    ready.Close();
    drain(p);
  };
  std::thread reader;
  try {
    reader = std::thread(produce);
  } catch (const std::system_error& e) {
    drain(p);
    return Fail(Errorf("starting the frame reader: {}", e.what()));
  }
  Status failed;
  std::exception_ptr threw;
  try {
    while (auto it = ready.Take()) {
      if (it->err) {
        failed = Fail(*it->err);
        break;
      }
      if (auto st = onFrame(std::move(*it->img)); !st) {
        failed = st;
        break;
      }
      // A frame the callback did not take is filled again.
      if (it->img->Pix.size() == frameBytes && it->img->Width == W && it->img->Height == H &&
          it->img->Stride == W) {
        spare.GiveBack(std::move(*it->img));
      }
    }
  } catch (...) {
    threw = std::current_exception();
  }
  // The reader stops handing frames over and drains FFmpeg's output.
  ready.Abandon();
  reader.join();
  if (threw) std::rethrow_exception(threw);
  if (readerThrew) std::rethrow_exception(readerThrew);
  return failed;
}

}  // namespace

Status Read(const platform::CancelToken& cancel, const std::string& ffmpeg,
            const std::string& ffprobe, const std::string& path, const FrameFunc& onFrame,
            Info& info, const std::vector<std::string>& withheld) {
  std::string demuxer;
  GreyPath grey = GreyPath::Convert;
  auto probedInfo = probeFor(cancel, ffprobe, path, withheld, demuxer, grey);
  if (!probedInfo) return Fail(probedInfo.error());
  info = *probedInfo;
  const int W = info.Width, H = info.Height;

  platform::Command cmd;
  cmd.Path = ffmpeg;
  cmd.UnsetEnv = withheld;
  // FFmpeg reads with the demuxer that was probed and checked, from local files only.
  cmd.Args = {"-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file"};
  if (!demuxer.empty()) cmd.Args.insert(cmd.Args.end(), {"-f", demuxer});
  cmd.Args.insert(cmd.Args.end(), {"-i", inputArg(path)});
  // Taking the luma plane and stretching it here costs far less than FFmpeg's conversion of the
  // whole picture; "-pix_fmt gray" after it brings deeper luma down to 8 bits.
  if (grey != GreyPath::Convert) cmd.Args.insert(cmd.Args.end(), {"-vf", "extractplanes=y"});
  cmd.Args.insert(cmd.Args.end(), {"-f", "rawvideo", "-pix_fmt", "gray", "-"});
  cmd.Stdout = platform::Output::Pipe;
  // FFmpeg runs under a token of its own, which the caller's fires too, so that a callback that
  // has seen enough frames has it killed instead of decoding the rest for nothing.
  platform::CancelToken stop;
  std::stop_callback follow(cancel.Token(), [&stop] { stop.Cancel(); });
  platform::Process p(std::move(cmd));
  if (auto st = p.OpenPipes(); !st)
    return Fail(Wrapf(st.error(), "video: opening the ffmpeg pipe: {}"));
  if (auto st = p.Start(stop); !st) return Fail(Wrapf(st.error(), "video: starting ffmpeg: {}"));

  bool stopped = false;
  const FrameFunc take = [&](GreyFrame&& f) -> Status {
    Status st = onFrame(std::move(f));
    if (!st && st.error().Is(ErrStopReading)) {
      stopped = true;
      stop.Cancel();
    }
    return st;
  };
  Status failed = readFrames(p, W, H, grey == GreyPath::StretchedLuma, take);
  Status exited = p.Wait();
  if (stopped) return {};
  if (!failed) return Fail(Wrapf(failed.error(), "video: reading frames: {}"));
  if (!exited) {
    return Fail(Wrapf(exited.error(), "video: ffmpeg failed: {}: {}", trimSpace(p.Stderr())));
  }
  return {};
}

std::string FormatExtension(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    for (char c : name.substr(dot)) {
      ext.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  if (ext.empty() || ext.size() > 5) return ".mp4";
  return ext;
}

}  // namespace ferroglyph::video
