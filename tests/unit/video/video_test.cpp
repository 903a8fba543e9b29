#include "video/video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/tempdir.h"
#include "standin.h"

namespace ferroglyph::video {
namespace {

namespace fs = std::filesystem;
using platform::CancelToken;

bool onWindows() { return platform::PathSeparators[0] == '\\'; }

// The system's text for a program that is not there.
std::string notFound() { return onWindows() ? "file not found" : "no such file or directory"; }

std::string slurp(const std::string& path) {
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The argument that follows the first `flag` in args; "(absent)" when there is none.
std::string after(const std::vector<std::string>& args, const std::string& flag) {
  auto at = std::find(args.begin(), args.end(), flag);
  if (at == args.end() || at + 1 == args.end()) return "(absent)";
  return *(at + 1);
}

// A temporary directory for stand-in tools (the stand-in program, tests/standin) and their
// traces.
class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempDir::Make("fg-video-");
    ASSERT_TRUE(made) << made.error().Message();
    tmp_.emplace(std::move(*made));
    dir_ = tmp_->Path();
  }
  void TearDown() override { tmp_.reset(); }

  std::string path(const std::string& name) const {
    return platform::Utf8FromPath(platform::PathFromUtf8(dir_) / name);
  }
  bool exists(const std::string& name) const {
    return fs::exists(platform::PathFromUtf8(path(name)));
  }

  // Places the stand-in as `name`, running the script lines `body`.
  std::string script(const std::string& name, const std::string& body) {
    return standin::Place(dir_, name, body);
  }
  // A stand-in ffprobe that answers with `json` and records its arguments.
  std::string probeAnswering(const std::string& json) {
    std::ofstream(platform::PathFromUtf8(path("probe.json")), std::ios::binary) << json;
    return script("ffprobe", "args " + path("probe.args") + "\ncat " + path("probe.json"));
  }

  std::optional<platform::TempDir> tmp_;
  std::string dir_;
};

// Hands out the given frames, then the end.
NextFrame framesOf(std::vector<GreyFrame> frames) {
  auto queue = std::make_shared<std::vector<GreyFrame>>(std::move(frames));
  auto at = std::make_shared<size_t>(0);
  return [queue, at]() -> Result<std::optional<GreyFrame>> {
    if (*at == queue->size()) return std::optional<GreyFrame>();
    return std::optional<GreyFrame>((*queue)[(*at)++]);
  };
}

GreyFrame flat(int w, int h, uint8_t v) {
  GreyFrame f(w, h);
  std::fill(f.Pix.begin(), f.Pix.end(), v);
  return f;
}

TEST_F(VideoTest, WritePassesTheArgumentsAndStreamsRowsWithoutStridePadding) {
  std::string ffmpeg = script("ffmpeg", "args " + path("args") + "\ndrain " + path("input"));
  // A 3x2 frame stored with stride 5: the two padding bytes of each row must not be sent.
  GreyFrame padded;
  padded.Width = 3;
  padded.Height = 2;
  padded.Stride = 5;
  padded.Pix = {1, 2, 3, 0xEE, 0xEE, 4, 5, 6, 0xEE, 0xEE};
  GreyFrame tight(3, 2);
  tight.Pix = {7, 8, 9, 10, 11, 12};

  const std::string once("\1\2\3\4\5\6\7\10\11\12\13\14");
  const std::string thrice(
      "\1\2\3\4\5\6\1\2\3\4\5\6\1\2\3\4\5\6"
      "\7\10\11\12\13\14\7\10\11\12\13\14\7\10\11\12\13\14");
  // The encoder's settings (rate, CRF, preset, frame rate) are left to the tests with the real
  // FFmpeg; what is pinned here is what keeps FFmpeg on our data: the pictures come from the
  // pipe and nowhere else, the output is the last argument, and a pass log whose name begins
  // with a dash is not read as an option.
  struct Case {
    WriteOptions opts;
    std::string passlog;  // the value after -passlogfile
    std::string input;
  } cases[] = {
      {{path("out.mp4"), 3, 2, 0, 0, "", 1, 0, 0, ""}, "(absent)", once},
      // A held picture is piped once per frame it is shown for.
      {{path("out.mp4"), 3, 2, 0, 0, "", 3, 0, 0, ""}, "(absent)", thrice},
      {{path("out.mp4"), 3, 2, 0, 0, "slow", 0, 1500, 2, "-x264"}, "./-x264", once},
  };
  CancelToken never;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts.Hold);
    ASSERT_TRUE(Write(never, ffmpeg, "unused", framesOf({padded, tight}), c.opts));
    const auto args = lines(slurp(path("args")));
    EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 1);
    EXPECT_EQ(after(args, "-i"), "-");
    EXPECT_EQ(after(args, "-passlogfile"), c.passlog);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.back(), path("out.mp4"));
    EXPECT_EQ(slurp(path("input")), c.input);
  }
}

TEST_F(VideoTest, WriteFailures) {
  // Reads all its input, then fails the way FFmpeg does.
  std::string failing = script("ffmpeg", "drain\nstderr 1   boom  \\n\nexit 1");
  std::string marking = script("marking", "file " + path("started") + " 0\ndrain");
  auto broken = []() -> Result<std::optional<GreyFrame>> { return Fail(Errorf("producer broke")); };
  struct Case {
    std::string ffmpeg;
    NextFrame next;
    int w, h;
    std::string want;
  } cases[] = {
      {failing, framesOf({flat(4, 4, 1)}), 4, 4, "video: ffmpeg failed: exit status 1: boom"},
      {failing, framesOf({flat(3, 4, 1)}), 4, 4,
       "video: feeding ffmpeg: video: frame is 3x4, expected 4x4"},
      {failing, framesOf({flat(4, 4, 1), flat(4, 5, 1)}), 4, 4,
       "video: feeding ffmpeg: video: frame is 4x5, expected 4x4"},
      {failing, broken, 4, 4, "video: feeding ffmpeg: producer broke"},
      {marking, framesOf({}), 0, 4, "video: frame size 0x4"},
      {marking, framesOf({}), 4, -1, "video: frame size 4x-1"},
      {path("missing"), framesOf({}), 4, 4,
       "video: starting ffmpeg: starting " + path("missing") + ": " + notFound()},
  };
  CancelToken never;
  for (const auto& c : cases) {
    Status st =
        Write(never, c.ffmpeg, "", c.next, {path("o.mp4"), c.w, c.h, 0, 0, "", 1, 0, 0, ""});
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  EXPECT_FALSE(exists("started"));  // a refused size starts nothing
}

TEST_F(VideoTest, CancelKillsFFmpegDuringWrite) {
  // The stand-in never reads, so the writer blocks on a full pipe until FFmpeg is killed; left to
  // run, it would leave a mark when its wait ends. The cancel comes once the stand-in says it
  // runs, so that the kill is of a running FFmpeg: at a fixed 100 ms it could land while the
  // child was still starting, and under Wine one such run hung with the writer still blocked.
  std::string stuck = script("ffmpeg", "file " + path("running") + " 0\nsleep 30000\nfile " +
                                           path("waited-out") + " 0");
  CancelToken cancel;
  NextFrame next = []() -> Result<std::optional<GreyFrame>> {
    return std::optional<GreyFrame>(flat(1024, 1024, 9));
  };
  std::thread canceller([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (!exists("running") && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.Cancel();
  });
  Status st = Write(cancel, stuck, "", next, {path("o.mp4"), 1024, 1024, 0, 0, "", 1, 0, 0, ""});
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "video: feeding ffmpeg: writing to the child process: broken pipe");
  EXPECT_FALSE(exists("waited-out"));  // killed, not waited out
}

TEST_F(VideoTest, ProbeReadsTheFirstStream) {
  struct Case {
    std::string json;
    Info want;
    std::string wantErr;
  } cases[] = {
      {R"({"streams":[{"width":1920,"height":1080,"nb_frames":"412"},{"width":1}]})",
       {1920, 1080, 412},
       ""},
      {R"({"streams":[{"width":4,"height":2,"nb_frames":"N/A"}]})", {4, 2, 0}, ""},
      {R"({"streams":[{"width":4,"height":2,"nb_frames":"12abc"}]})", {4, 2, 12}, ""},
      {R"({"streams":[{"width":4,"height":2}],"format":{}})", {4, 2, 0}, ""},
      {R"({"streams":[]})", {}, "video: no frames in input: F has no video stream"},
      {R"({})", {}, "video: no frames in input: F has no video stream"},
      {R"({"streams":[{"width":0,"height":0,"nb_frames":"3"}]})",
       {},
       "video: no frames in input: F reports a 0x0 video stream"},
      {R"({"streams":[{"width":640}]})",
       {},
       "video: no frames in input: F reports a 640x0 video stream"},
      {R"({"streams":[{"width":"640","height":480}]})",
       {},
       "video: parsing ffprobe output: \"width\" is not an integer"},
      {R"({"streams":[{"width":4,"height":2,"nb_frames":7}]})",
       {},
       "video: parsing ffprobe output: \"nb_frames\" is not a text"},
      {R"({"streams":[{"width":4294967297,"height":2}]})",
       {},
       "video: parsing ffprobe output: \"width\" is out of range"},
      {R"({"streams":[{"width":4,"height":2,"pix_fmt":"yuv420p","color_range":"tv"}]})",
       {4, 2, 0},
       ""},
      {R"({"streams":[{"width":4,"height":2,"pix_fmt":0}]})",
       {},
       "video: parsing ffprobe output: \"pix_fmt\" is not a text"},
      {R"({"streams":[{"width":4,"height":2,"color_range":["pc"]}]})",
       {},
       "video: parsing ffprobe output: \"color_range\" is not a text"},
      {R"([1])", {}, "video: parsing ffprobe output: the output is not a JSON object"},
  };
  CancelToken never;
  for (const auto& c : cases) {
    std::string ffprobe = probeAnswering(c.json);
    auto r = Probe(never, "unused", ffprobe, "F");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().Message();
      EXPECT_EQ(r->Width, c.want.Width);
      EXPECT_EQ(r->Height, c.want.Height);
      EXPECT_EQ(r->Frames, c.want.Frames) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().Message(), c.wantErr);
      EXPECT_EQ(r.error().Is(ErrNoFrames), c.wantErr.starts_with("video: no frames")) << c.json;
    }
  }
  // Local files only, and the path last (a leading dash is covered by the demuxer test below).
  const auto probeArgs = lines(slurp(path("probe.args")));
  EXPECT_EQ(after(probeArgs, "-protocol_whitelist"), "file");
  ASSERT_FALSE(probeArgs.empty());
  EXPECT_EQ(probeArgs.back(), "F");

  std::string notJson = probeAnswering("not json");
  auto r = Probe(never, "", notJson, "F");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("video: parsing ffprobe output: "))
      << r.error().Message();

  std::string failing = script("failing", "stderr 1  F: Invalid data found \\n\\n\nexit 1");
  r = Probe(never, "", failing, "F");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "video: ffprobe failed: F: Invalid data found");
  r = Probe(never, "", path("missing"), "F");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "video: running ffprobe: starting " + path("missing") + ": " + notFound());
}

TEST_F(VideoTest, ReadCutsTheOutputIntoFrames) {
  // 4x2 frames of 8 bytes; the stand-in FFmpeg prints the bytes of the file raw.
  std::string ffprobe = probeAnswering(R"({"streams":[{"width":4,"height":2,"nb_frames":"3"}]})");
  std::string ffmpeg = script("ffmpeg", "args " + path("args") + "\ncat " + path("raw"));
  std::string twoAndHalf;
  for (int i = 0; i < 20; ++i) twoAndHalf += static_cast<char>('a' + i);
  // More frames than wait between the threads, so that frames handed back are filled again.
  std::string seven;
  std::vector<std::string> sevenFrames;
  for (int i = 0; i < 7; ++i) sevenFrames.emplace_back(8, static_cast<char>('A' + i));
  for (const auto& f : sevenFrames) seven += f;
  struct Case {
    std::string raw;
    std::vector<std::string> frames;
    std::string wantErr;
  } cases[] = {
      {twoAndHalf, {"abcdefgh", "ijklmnop"}, ""},
      {"abcdefghijklmnop", {"abcdefgh", "ijklmnop"}, ""},
      {seven + "xyz", sevenFrames, ""},
      {"abcde", {}, ""},
      {"", {}, "video: reading frames: video: no frames in input"},
  };
  CancelToken never;
  // A callback that keeps each frame, and one that only looks at it.
  for (bool keep : {true, false}) {
    for (const auto& c : cases) {
      std::ofstream(platform::PathFromUtf8(path("raw")), std::ios::binary) << c.raw;
      std::vector<std::string> got;
      std::vector<GreyFrame> kept;
      Info info;
      Status st = Read(
          never, ffmpeg, ffprobe, "in.mp4",
          [&](GreyFrame&& f) -> Status {
            EXPECT_EQ(f.Width, 4);
            EXPECT_EQ(f.Height, 2);
            got.emplace_back(f.Pix.begin(), f.Pix.end());
            if (keep) kept.push_back(std::move(f));
            return {};
          },
          info);
      EXPECT_EQ(got, c.frames) << c.raw << " keep=" << keep;
      for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(std::string(kept[i].Pix.begin(), kept[i].Pix.end()), c.frames[i]) << c.raw;
      }
      EXPECT_EQ(info.Width, 4);
      EXPECT_EQ(info.Frames, 3);
      if (c.wantErr.empty()) {
        EXPECT_TRUE(st) << c.raw << ": " << st.error().Message();
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), c.wantErr);
        EXPECT_TRUE(st.error().Is(ErrNoFrames));
      }
    }
  }
  // Local files only, set before the input it applies to; the pictures go to the pipe.
  const auto args = lines(slurp(path("args")));
  const auto whitelist = std::find(args.begin(), args.end(), "-protocol_whitelist");
  const auto input = std::find(args.begin(), args.end(), "-i");
  ASSERT_NE(whitelist, args.end());
  EXPECT_EQ(after(args, "-protocol_whitelist"), "file");
  EXPECT_LT(whitelist, input);
  EXPECT_EQ(after(args, "-i"), "in.mp4");
  EXPECT_EQ(args.back(), "-");
}

// FFmpeg's conversion of limited-range luma to full-range grey, as FFmpeg computes it: the value
// scaled to 15 bits, mapped, then rounded back to 8 bits.
int ffmpegStretch(int v) {
  const int y = std::min(v * 128, 30189) * 19077 - 39057361;
  return std::clamp(((y >> 14) + 64) >> 7, 0, 255);
}

// An upload's name and an output target alike.
TEST(FormatExtension, TheNamesOwnWhenShortElseMp4) {
  struct Case {
    const char* name;
    std::string upload, want;
  } cases[] = {
      {"upper case", "CLIP.MOV", ".mov"},
      {"five with the dot", "a.webm", ".webm"},
      {"too long", "video.matroska", ".mp4"},
      {"six with the dot", "a.mpeg4", ".mp4"},
      {"none", "video", ".mp4"},
      {"dot only", "video.", "."},
      {"dot in a directory", "dir.x/video", ".mp4"},
      {"dot in a Windows directory", "dir.x\\video", ".mp4"},
      {"last dot counts", "a.tar.mkv", ".mkv"},
      {"empty", "", ".mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatExtension(c.upload), c.want);
  }
}

TEST(StretchLuma, GivesFFmpegsValuesAtEveryPositionAndTouchesNothingElse) {
  // Lengths around the 16-byte blocks, and one long enough for every value to fall on every
  // position within a block; spans that start off a block's boundary too.
  for (size_t len : {0, 1, 15, 16, 17, 33, 4096 + 5}) {
    for (size_t off : {0, 3}) {
      std::vector<uint8_t> buf(off + len + 1, 0xee);
      for (size_t i = 0; i < len; ++i) buf[off + i] = static_cast<uint8_t>(i * 37 + len);
      const std::vector<uint8_t> before = buf;
      stretchLuma(std::span<uint8_t>(buf.data() + off, len));
      for (size_t i = 0; i < buf.size(); ++i) {
        const bool inside = i >= off && i < off + len;
        ASSERT_EQ(buf[i], inside ? ffmpegStretch(before[i]) : before[i])
            << "len " << len << " off " << off << " at " << i << " from " << int{before[i]};
      }
    }
  }
}

TEST(GreyPath, FollowsThePixelFormatAndRange) {
  struct Case {
    const char* pixFmt;
    const char* range;
    GreyPath want;
  } cases[] = {
      {"yuv420p", "unknown", GreyPath::StretchedLuma}, {"yuv420p", "tv", GreyPath::StretchedLuma},
      {"yuv420p", "", GreyPath::StretchedLuma},        {"yuv420p", "pc", GreyPath::Luma},
      {"yuvj420p", "", GreyPath::Luma},                {"yuv444p10le", "tv", GreyPath::StretchedLuma},
      {"nv12", "unknown", GreyPath::StretchedLuma},    {"rgb24", "pc", GreyPath::Convert},
      {"gbrp", "", GreyPath::Convert},                 {"gray", "pc", GreyPath::Convert},
      {"yuyv422", "tv", GreyPath::Convert},            {"", "", GreyPath::Convert},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(greyPathFor(c.pixFmt, c.range), c.want) << c.pixFmt << " " << c.range;
  }
}

TEST_F(VideoTest, ReadTakesTheLumaPlaneOfYuvAndStretchesLimitedRange) {
  std::string ffmpeg = script("ffmpeg", "args " + path("args") + "\ncat " + path("raw"));
  const std::string raw = {'\x00', '\x10', '\x11', '\x7e', '\x80', '\xeb', '\xec', '\xff'};
  std::string stretched;
  for (char c : raw) stretched += static_cast<char>(ffmpegStretch(static_cast<uint8_t>(c)));
  std::ofstream(platform::PathFromUtf8(path("raw")), std::ios::binary) << raw + raw;
  const std::vector<std::string> convert = {"-f", "rawvideo", "-pix_fmt", "gray", "-"};
  const std::vector<std::string> luma = {"-vf", "extractplanes=y", "-f", "rawvideo",
                                         "-pix_fmt", "gray", "-"};
  struct Case {
    std::string stream;  // the probed stream's pixel format and range
    std::vector<std::string> wantArgs;  // FFmpeg's arguments after the input
    std::string wantFrame;
  } cases[] = {
      {R"("pix_fmt":"yuv420p")", luma, stretched},
      {R"("pix_fmt":"yuv420p","color_range":"pc")", luma, raw},
      {R"("pix_fmt":"rgb24")", convert, raw},
      {R"("color_range":"tv")", convert, raw},
  };
  CancelToken never;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    std::string ffprobe =
        probeAnswering(R"({"streams":[{"width":4,"height":2,)" + c.stream + "}]}");
    std::vector<std::string> got;
    Info info;
    Status st = Read(
        never, ffmpeg, ffprobe, "in.mp4",
        [&](GreyFrame&& f) -> Status {
          got.emplace_back(f.Pix.begin(), f.Pix.end());
          return {};
        },
        info);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(got, (std::vector<std::string>{c.wantFrame, c.wantFrame}));
    auto args = lines(slurp(path("args")));
    auto input = std::find(args.begin(), args.end(), "in.mp4");
    ASSERT_NE(input, args.end());
    EXPECT_EQ(std::vector<std::string>(input + 1, args.end()), c.wantArgs);
  }
}

TEST_F(VideoTest, ReadNamesTheProbedDemuxerAndRefusesReferringFormats) {
  std::string ffmpeg = script("ffmpeg", "args " + path("args") + "\nstdout 1 abcd");
  struct Case {
    const char* name;
    std::string path;
    std::string formatName;
    std::string wantProbeArg;  // the last argument ffprobe got
    std::vector<std::string> wantInput;  // FFmpeg's arguments from "-protocol_whitelist" to the path
    std::string wantErr;
  } cases[] = {
      {"mp4 family", "in.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "in.mp4",
       {"-protocol_whitelist", "file", "-f", "mov", "-i", "in.mp4"}, ""},
      {"leading dash", "-report", "matroska,webm", "./-report",
       {"-protocol_whitelist", "file", "-f", "matroska", "-i", "./-report"}, ""},
      {"dash inside is fine", "a-b.mp4", "", "a-b.mp4",
       {"-protocol_whitelist", "file", "-i", "a-b.mp4"}, ""},
      {"hls playlist", "download.mp4", "hls", "download.mp4", {},
       "video: download.mp4 is a hls file, which refers to other files; only a video file is read"},
      {"concat list", "-x.mp4", "concat", "./-x.mp4", {},
       "video: -x.mp4 is a concat file, which refers to other files; only a video file is read"},
      {"dash manifest", "m.mpd", "dash", "m.mpd", {},
       "video: m.mpd is a dash file, which refers to other files; only a video file is read"},
  };
  CancelToken never;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(platform::PathFromUtf8(path("args")));
    std::string format = c.formatName.empty() ? "" : ",\"format\":{\"format_name\":\"" + c.formatName + "\"}";
    std::string ffprobe =
        probeAnswering(R"({"streams":[{"width":2,"height":2,"nb_frames":"1"}])" + format + "}");
    Info info;
    int frames = 0;
    Status st = Read(
        never, ffmpeg, ffprobe, c.path,
        [&](GreyFrame) -> Status {
          ++frames;
          return {};
        },
        info);
    EXPECT_EQ(lines(slurp(path("probe.args"))).back(), c.wantProbeArg);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantErr);
      EXPECT_FALSE(exists("args"));  // FFmpeg never ran
      auto probed = Probe(never, "", ffprobe, c.path);
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(frames, 1);
    auto args = lines(slurp(path("args")));
    ASSERT_GE(args.size(), 3 + c.wantInput.size());
    EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.begin() + 3 + c.wantInput.size()),
              c.wantInput);
  }
}

TEST_F(VideoTest, ReadDrainsFFmpegAfterTheCallbackFails) {
  std::string ffprobe = probeAnswering(R"({"streams":[{"width":64,"height":64}]})");
  // 4 MiB of frames, far more than a pipe holds; "done" appears only if all of it was taken.
  std::string ffmpeg = script("ffmpeg", "stdout 4194304 \\0\nfile " + path("done") + " 0");
  CancelToken never;
  int calls = 0;
  Info info;
  Status st = Read(
      never, ffmpeg, ffprobe, "in.mp4",
      [&](GreyFrame) -> Status {
        ++calls;
        return Fail(Errorf("decoder is full"));
      },
      info);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "video: reading frames: decoder is full");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(exists("done"));
  EXPECT_EQ(info.Width, 64);  // the probed size comes back with the failure
}

TEST_F(VideoTest, ReadKillsFFmpegWhenTheCallbackStopsIt) {
  std::string ffprobe = probeAnswering(R"({"streams":[{"width":64,"height":64}]})");
  // 64 MiB of frames, far more than a pipe holds; "done" appears if the stand-in lives past its
  // output, whether the output all went or its pipe was closed (a failed write does not stop it).
  std::string ffmpeg = script("ffmpeg", "-stdout 67108864 \\0\nfile " + path("done") + " 0");
  CancelToken never;
  int calls = 0;
  Info info;
  Status st = Read(
      never, ffmpeg, ffprobe, "in.mp4",
      [&](GreyFrame) -> Status {
        if (++calls < 3) return {};
        return Fail(Wrapf(ErrStopReading, "{}: seen enough"));
      },
      info);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(exists("done"));
  EXPECT_EQ(info.Width, 64);
}

// Running out of memory on the reading thread reaches the caller, after FFmpeg's output has been
// drained, instead of ending the program.
TEST_F(VideoTest, ReadHandsOutOfMemoryOnTheReadingThreadToTheCaller) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer stops at an allocation this large instead of failing it";
#endif
  // Frames of 2^60 bytes, which no system gives.
  std::string ffprobe =
      probeAnswering(R"({"streams":[{"width":1073741824,"height":1073741824}]})");
  std::string ffmpeg = script("ffmpeg", "stdout 4194304 \\0\nfile " + path("done") + " 0");
  CancelToken never;
  Info info;
  int calls = 0;
  EXPECT_THROW((void)Read(
                   never, ffmpeg, ffprobe, "in.mp4",
                   [&](GreyFrame&&) -> Status {
                     ++calls;
                     return {};
                   },
                   info),
               std::bad_alloc);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(exists("done"));
}

TEST_F(VideoTest, ReadReportsFFmpegFailureAndProbeErrors) {
  std::string ffprobe = probeAnswering(R"({"streams":[{"width":2,"height":2}]})");
  std::string ffmpeg = script("ffmpeg", "stdout 1 abcdefgh\nstderr 1  decode error \\n\nexit 1");
  CancelToken never;
  int calls = 0;
  Info info;
  Status st = Read(
      never, ffmpeg, ffprobe, "in.mp4",
      [&](GreyFrame) -> Status {
        ++calls;
        return {};
      },
      info);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "video: ffmpeg failed: exit status 1: decode error");
  EXPECT_EQ(calls, 2);

  probeAnswering(R"({"streams":[]})");
  st = Read(
      never, ffmpeg, ffprobe, "in.mp4", [&](GreyFrame) -> Status { return {}; }, info);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "video: no frames in input: in.mp4 has no video stream");
}

TEST_F(VideoTest, LocateNamesTheFFmpegPlaces) {
  auto r = locate("fg-no-such-tool");
  ASSERT_FALSE(r);
  tools::Places places = ffmpegPlaces();
  EXPECT_EQ(r.error().Message(), "video: ffmpeg not found: looked in PATH and " +
                                     tools::whereText(places.Dirs, places.Patterns));
  EXPECT_TRUE(r.error().Is(ErrFFmpegNotFound));
  EXPECT_FALSE(r.error().Is(tools::ErrNotInstalled));
}

TEST_F(VideoTest, FindTakesBothToolsFromTheSearchPathFirst) {
  std::string ffmpeg = script("ffmpeg", "exit 0");
  std::string ffprobe = script("ffprobe", "exit 0");
  auto saved = platform::GetEnv("PATH");
  const char listSep = onWindows() ? ';' : ':';
  ASSERT_TRUE(platform::SetEnv("PATH", dir_ + listSep + saved.value_or("")));
  auto r = Find();
  ASSERT_TRUE(saved ? platform::SetEnv("PATH", *saved) : platform::UnsetEnv("PATH"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FFmpeg, ffmpeg);
  EXPECT_EQ(r->FFprobe, ffprobe);
}

// The tests with the real tools need an FFmpeg built for the system; the Linux machine that runs
// the Windows build under Wine has none for Windows (Debian ships none).
constexpr const char* kNoWindowsFFmpeg = "no Windows FFmpeg found on this machine";

// The real tools: frames written with libx264 come back with their size, count and grey levels.
TEST_F(VideoTest, RoundTripThroughRealFFmpeg) {
  auto tools = Find();
  if (!tools && onWindows()) GTEST_SKIP() << kNoWindowsFFmpeg;
  ASSERT_TRUE(tools) << tools.error().Message();
  const uint8_t levels[] = {40, 128, 220};
  std::vector<GreyFrame> frames;
  for (uint8_t v : levels) {
    GreyFrame f = flat(64, 48, v);
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x) f.At(x, y) = static_cast<uint8_t>(255 - v);
    frames.push_back(f);
  }
  CancelToken never;
  std::string out = path("round.mp4");
  ASSERT_TRUE(Write(never, tools->FFmpeg, tools->FFprobe, framesOf(frames),
                    {out, 64, 48, 0, 0, "ultrafast", 1, 0, 0, ""}));
  auto info = Probe(never, tools->FFmpeg, tools->FFprobe, out);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Width, 64);
  EXPECT_EQ(info->Height, 48);
  EXPECT_EQ(info->Frames, 3);

  std::vector<GreyFrame> got;
  Info readInfo;
  Status st = Read(
      never, tools->FFmpeg, tools->FFprobe, out,
      [&](GreyFrame f) -> Status {
        got.push_back(std::move(f));
        return {};
      },
      readInfo);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].Width, 64);
    ASSERT_EQ(got[i].Height, 48);
    // Away from the edge between the two areas, each pixel is within a few levels.
    for (auto [x, y] : {std::pair{8, 8}, {50, 8}, {8, 40}, {50, 40}}) {
      EXPECT_NEAR(got[i].At(x, y), frames[i].At(x, y), 4) << i << " at " << x << "," << y;
    }
  }
}

// Runs a tool to its end; gives its standard output.
std::string runTool(const std::string& tool, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.Path = tool;
  cmd.Args = std::move(args);
  cmd.Stdout = platform::Output::Capture;
  platform::Process p(std::move(cmd));
  CancelToken never;
  if (auto st = p.Start(never); !st) {
    ADD_FAILURE() << st.error().Message();
    return {};
  }
  auto st = p.Wait();
  EXPECT_TRUE(st) << p.Stderr();
  return p.Stdout();
}

// The real tools, on pictures stored in pixel formats of both paths: each reads back as FFmpeg's
// own conversion to grey gives it, to within a level.
TEST_F(VideoTest, ReadGivesFFmpegsGreyInEveryPixelFormat) {
  auto tools = Find();
  if (!tools && onWindows()) GTEST_SKIP() << kNoWindowsFFmpeg;
  ASSERT_TRUE(tools) << tools.error().Message();
  // Two 64x48 frames that hold every grey level, in opposite orders.
  std::string frames;
  for (int i = 0; i < 64 * 48; ++i) frames += static_cast<char>(i % 256);
  for (int i = 0; i < 64 * 48; ++i) frames += static_cast<char>(255 - i % 256);
  std::ofstream(path("levels.gray"), std::ios::binary) << frames;
  struct Case {
    const char* name;
    std::vector<std::string> encode;
  } cases[] = {
      {"limited", {"-c:v", "ffv1", "-pix_fmt", "yuv420p"}},
      {"full", {"-c:v", "ffv1", "-pix_fmt", "yuv420p", "-color_range", "pc"}},
      {"deep", {"-c:v", "ffv1", "-pix_fmt", "yuv444p10le"}},
      {"jpeg", {"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p"}},
      {"rgb", {"-c:v", "ffv1", "-pix_fmt", "gbrp"}},
      {"grey", {"-c:v", "ffv1", "-pix_fmt", "gray"}},
  };
  CancelToken never;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(std::string(c.name) + ".mkv");
    std::vector<std::string> args = {"-v", "error", "-f", "rawvideo", "-pix_fmt", "gray",
                                     "-s", "64x48", "-r", "5", "-i", path("levels.gray")};
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.push_back(file);
    runTool(tools->FFmpeg, args);
    const std::string want =
        runTool(tools->FFmpeg, {"-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    ASSERT_EQ(want.size(), frames.size());
    std::string got;
    Info info;
    Status st = Read(
        never, tools->FFmpeg, tools->FFprobe, file,
        [&](GreyFrame&& f) -> Status {
          got.append(f.Pix.begin(), f.Pix.end());
          return {};
        },
        info);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(got.size(), want.size());
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, std::abs(int{static_cast<uint8_t>(got[i])} -
                                       int{static_cast<uint8_t>(want[i])}));
    }
    EXPECT_LE(worst, 1);
  }
}

}  // namespace
}  // namespace ferroglyph::video
