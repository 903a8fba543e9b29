// Moving grey frames into and out of video files through FFmpeg: Write pipes raw 8-bit grey
// frames into FFmpeg, which encodes them with libx264 into an MP4; Probe asks ffprobe for the
// size and frame count of a file's first video stream; Read has FFmpeg decode a file to raw grey
// frames and hands each to a callback. Also the search for the two tools.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/grey.h"
#include "platform/process.h"
#include "tools/locate.h"

namespace ferroglyph::video {

// "video: ffmpeg not found", for FFmpeg and ffprobe alike.
extern const Error ErrFFmpegNotFound;
// "video: no frames in input": the file carries no usable frames.
extern const Error ErrNoFrames;
// Returned by a Read callback (or wrapped in its error) that wants no more frames: Read then
// kills FFmpeg, waits for it and returns success.
extern const Error ErrStopReading;

struct Tools {
  std::string FFmpeg;
  std::string FFprobe;
  // Variables of our environment that FFmpeg and ffprobe do not inherit (passphrase variables).
  std::vector<std::string> Withheld;
};

// The extension a file handed to FFmpeg or ffprobe carries, which FFmpeg picks an output's
// format by: the name's own (after its last path separator, either kind), lower-cased, when it
// is at most five characters with the dot, and otherwise ".mp4", what the program writes. A
// name from outside (an upload's) thus never puts more than that into a temporary file's name.
std::string FormatExtension(std::string_view name);

// ffprobe's JSON answer as read: {"streams": [{"width": W, "height": H, "nb_frames": "N",
// "pix_fmt": "yuv420p", "color_range": "tv"}, ...], "format": {"format_name": "a,b"}}; other keys
// are ignored. Probe's parser, on its own for tests and fuzzing.
struct ProbeStream {
  int Width = 0;
  int Height = 0;
  std::string NbFrames;
  std::string PixFmt;      // FFmpeg's name of the decoded pixel format; empty when not given
  std::string ColorRange;  // "tv", "pc", "unknown"; empty when not given
};
struct ProbeAnswer {
  std::vector<ProbeStream> Streams;
  std::string FormatName;  // the demuxer's names, separated by commas; empty when not given
};
Result<ProbeAnswer> parseProbe(const std::string& text);

// How the grey pictures are taken from a stream of the given pixel format and range.
enum class GreyPath {
  Convert,       // FFmpeg converts the pictures to grey (formats without a luma plane)
  Luma,          // the luma plane as it is: full-range YUV, whose luma is already grey
  StretchedLuma  // the luma plane, stretched here from limited range (16-235) to full
};
GreyPath greyPathFor(const std::string& pixFmt, const std::string& colorRange);

// Limited-range luma to full-range grey, in place: the same values FFmpeg's own conversion to
// grey gives, (19077 * v - 296944) >> 14 clamped to 0-255, that is 16 -> 0 and 235 -> 255.
void stretchLuma(std::span<uint8_t> pix);

// Finds FFmpeg, then ffprobe; the first failure is returned and the second search not made.
Result<Tools> Find();
// Locate with the FFmpeg places; a tool found nowhere gives an error that wraps
// ErrFFmpegNotFound: "video: ffmpeg not found: looked in PATH and <places>".
Result<std::string> locate(const std::string& name);
// Where FFmpeg and ffprobe are installed besides the search path.
tools::Places ffmpegPlaces();

struct Info {
  int Width = 0;
  int Height = 0;
  int64_t Frames = 0;  // as ffprobe reports it; 0 when it gives none or no decimal number
};

struct WriteOptions {
  std::string Output;  // the MP4 file to write (overwritten)
  int Width = 0;       // required, above 0
  int Height = 0;      // required, above 0
  int FPS = 0;         // 0 or less: 30
  int CRF = 0;         // 0 or less: 18
  std::string Preset;  // empty: "medium"
  int Hold = 1;        // frames each picture is shown for; 1 or less: one
  // Above 0: an average rate in kilobits per second instead of the CRF, the way a platform
  // makes its renditions; with Pass 1 or 2, that pass of a two-pass encode whose statistics
  // live in files starting with PassLog.
  int RateKbps = 0;
  int Pass = 0;
  std::string PassLog;
};

// The next frame to write, nullopt at the end of the video, or an error that aborts the write.
using NextFrame = std::function<Result<std::optional<GreyFrame>>()>;
// Receives each decoded frame; an error stops the read. The callee may keep the frame by moving
// from it; a frame left in place is refilled with a later picture once the call has returned.
using FrameFunc = std::function<Status(GreyFrame&&)>;

// Encodes the frames that next() hands out, on the caller's thread, until it returns nullopt.
// Each frame must measure exactly Width x Height (any stride). The ffprobe path is not used.
// Cancelling `cancel` kills FFmpeg.
Status Write(const platform::CancelToken& cancel, const std::string& ffmpeg,
             const std::string& ffprobe, const NextFrame& next, const WriteOptions& opts,
             const std::vector<std::string>& withheld = {});

// Size and frame count of the first video stream of `path`. The FFmpeg path is not used.
Result<Info> Probe(const platform::CancelToken& cancel, const std::string& ffmpeg,
                   const std::string& ffprobe, const std::string& path,
                   const std::vector<std::string>& withheld = {});

// Probes `path`, then decodes it and calls onFrame with each frame in stream order, on the
// caller's thread, while a thread of its own reads the next frames (at most two wait), so that
// FFmpeg is not held up by the callback. `info` receives the probed size as soon as the probe
// succeeds, so that it is known also when the read fails afterwards. A trailing partial frame
// is dropped. A callback's error stops the calls and is returned, after FFmpeg has finished
// (its remaining output is read and dropped), except ErrStopReading, which kills FFmpeg.
Status Read(const platform::CancelToken& cancel, const std::string& ffmpeg,
            const std::string& ffprobe, const std::string& path, const FrameFunc& onFrame,
            Info& info, const std::vector<std::string>& withheld = {});

}  // namespace ferroglyph::video
