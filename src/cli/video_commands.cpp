// encode, decode and simulate: the commands that carry containers through video.
#include <chrono>
#include <functional>
#include <optional>

#include "base/format.h"
#include "base/io.h"
#include "cli/cli.h"
#include "cli/fileio.h"
#include "cli/pending_file.h"
#include "cli/progress.h"
#include "cli/seal_flags.h"
#include "cli/seal_ops.h"
#include "cli/video_util.h"
#include "codec/codec.h"
#include "codec/find_profile.h"
#include "fetch/fetch.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/safewrite.h"
#include "platform/tempdir.h"
#include "profile/profile.h"
#include "video/render_write.h"
#include "video/video.h"

namespace ferroglyph::cli {

namespace {

using platform::TempDir;

// Joins through path objects rather than by pasting strings, so the separator and the handling of
// names outside ASCII are the platform's; what comes back is UTF-8 again, like every path passed
// around here.
std::string inDir(const std::string& dir, const std::string& name) {
  return platform::Utf8FromPath(platform::PathFromUtf8(dir) / platform::PathFromUtf8(name));
}

// A file that cannot be examined counts as 0 bytes, so the result is fit for a report but does not
// tell an empty file from a missing one.
int64_t fileSize(const std::string& path) {
  auto info = platform::Stat(path);
  return info ? info->Size : 0;
}

// Runs `write` with a temporary path and puts the finished video at `target` by the safe rule
// (refusing an existing target without force): beside the target and renamed into place, or,
// for a device or a FIFO, made in the system's temporary directory and copied through. A
// failed write leaves nothing behind. Gives the video's size.
Result<int64_t> writeVideoTo(const std::string& target, bool force,
                             const std::function<Status(const std::string&)>& write) {
  PendingFile pending;
  if (auto st = pending.create(target, video::FormatExtension(target)); !st)
    return Fail(st.error());
  // FFmpeg writes the file by its name; on Windows an open handle would stand in its way.
  if (auto st = pending.file().Close(); !st) return Fail(st.error());
  if (auto st = write(pending.path()); !st) return Fail(st.error());
  // Measured before the commit: afterwards the temporary path may name nothing, and a target that
  // is a device or a FIFO has no size of its own to ask for.
  const int64_t size = fileSize(pending.path());
  // An existing target is refused here when force is off, after the video has been made. Callers
  // that want an early refusal ask beforehand, as runEncode does.
  if (auto kind = pending.commit(force); !kind) return Fail(kind.error());
  return size;
}

// Frames passed through so far, shown on a progress line (which may show nothing).
struct FrameTally {
  // Borrowed, and null for no display. The line must live as long as add() may be called.
  ProgressLine* line = nullptr;
  int64_t done = 0;
  int step = 1;  // video frames per picture passed
  void add() {
    // With a hold of 2 each picture passed counts as 2, so 10 pictures are reported as 20 video
    // frames.
    done += step;
    if (line != nullptr) line->Update(done);
  }
};

// Renders through the video library's one producer and writer, counting frames on `tally`.
Status renderAndWrite(const std::function<Status(const codec::FrameSink&)>& render,
                      const video::Tools& tools, const video::WriteOptions& opts,
                      FrameTally* tally) {
  // Nothing cancels this token, so the run ends only when the pictures run out or a step fails.
  const platform::CancelToken never;
  return video::RenderAndWrite(
      never, [&](const video::PictureSink& sink) { return render(sink); }, tools.FFmpeg,
      tools.FFprobe, opts, tools.Withheld,
      [tally] {
        // A null tally counts nothing.
        if (tally != nullptr) tally->add();
      });
}

// A sealed container in a file of its own temporary directory (removed with it), so that the
// video is rendered from the file a few blocks at a time instead of from memory.
struct TempContainer {
  // Owns the directory that `path` lies in, so the struct must stay alive for as long as the
  // sealed file is being read.
  TempDir dir;
  std::string path;
  // Bytes of the sealed container, which is what the codec encodes; inputLength is the size before
  // sealing and only feeds the estimate.
  int64_t length = 0;
  int64_t inputLength = 0;
};

// Seals the input into a fresh directory and notes both sizes. The directory belongs to the result
// before sealing starts, so a failed seal takes its partial file away with it.
Result<TempContainer> sealToTemp(Env& env, const SealRequest& req) {
  auto dir = TempDir::Make("ferroglyph-encode-");
  if (!dir) return Fail(dir.error());
  TempContainer out{std::move(*dir), "", 0, 0};
  out.path = inDir(out.dir.Path(), "sealed.fgly");
  // Force is off because the directory is new and holds nothing to replace.
  auto sealed = sealToFile(env, req, out.path, false);
  if (!sealed) return Fail(sealed.error());
  out.length = sealed->ContainerLength;
  out.inputLength = sealed->InputLength;
  return out;
}

// Reads a file front to back in the pieces asked for; a file that ends early is an error.
codec::ByteSource fileSource(platform::File& f) {
  // The file is held by reference and read on from its current position: it must outlive the
  // source, and one source serves one front to back run.
  return [&f](std::span<uint8_t> into) -> Status {
    // A single Read may give fewer bytes than asked for, so the span is filled by repeated reads.
    auto got = ReadFull([&](std::span<uint8_t> b) { return f.Read(b); }, into);
    if (!got) return Fail(got.error());
    // Without this check the unfilled tail of the span would be encoded as if it were part of the
    // container.
    if (*got != into.size()) return Fail(Errorf("read {}: the file ended early", f.Path()));
    return {};
  };
}

// The environment variables named by the passphrase flags: the outside programs started for
// the command do not inherit them.
std::vector<std::string> withheldVariables(const PassphraseSource& a, const PassphraseSource& b) {
  std::vector<std::string> names;
  for (const PassphraseSource* src : {&a, &b}) {
    // An empty name means that the flag was not given. A variable named by both sources is listed
    // twice.
    if (!src->env.empty()) names.push_back(src->env);
  }
  return names;
}

// Reads every picture of a video into the decoder.
Status readInto(codec::Decoder& dec, const video::Tools& tools, const std::string& path,
                video::Info& info, FrameTally* tally) {
  platform::CancelToken never;
  return video::Read(
      never, tools.FFmpeg, tools.FFprobe, path,
      [&](GreyFrame&& f) -> Status {
        // Add reports no error: a picture that cannot be read is only counted, the reading goes
        // on, and whether enough arrived shows in the decoder's Finish.
        dec.Add(f);
        if (tally != nullptr) tally->add();
        return {};
      },
      info, tools.Withheld);
}

video::WriteOptions writeOptions(const profile::Profile& p, const std::string& out, int crf,
                                 const std::string& preset) {
  video::WriteOptions o;
  o.Output = out;
  o.Width = p.Width;
  o.Height = p.Height;
  o.FPS = p.FPS;
  o.CRF = crf;
  o.Preset = preset;
  // The codec hands each picture over once; showing it for Hold frames is left to the writer.
  o.Hold = p.Hold;
  return o;
}

}  // namespace

// Streams the sealed file into a video and reports the outcome. writeVideoTo supplies the
// temporary path, renderAndWrite runs the writer, and EncodeFrom pulls container bytes from the
// source as it needs them, so neither the container nor the video is held whole in memory here.
Status encodeToVideo(Env& env, const codec::Codec& c, const video::Tools& tools,
                     const TempContainer& sealed, const std::string& out, bool force, int crf,
                     const std::string& preset) {
  auto start = std::chrono::steady_clock::now();
  auto in = platform::File::OpenRead(sealed.path);
  if (!in) return Fail(in.error());
  FrameTally frames;
  // A hold below 1 still counts one frame for each picture.
  frames.step = std::max(1, c.Profile().Hold);
  Result<int64_t> size = 0;
  {
    // The line lives in a block of its own so that it is gone before an error or the closing
    // report is printed.
    ProgressLine line(env.Stderr, env.StderrIsTerminal, "Encoding", c.FrameCount(sealed.length));
    // This pointer dangles once the block ends; after that only the count in `frames` is read.
    frames.line = &line;
    const codec::ByteSource source = fileSource(*in);
    size = writeVideoTo(out, force, [&](const std::string& tmp) {
      return renderAndWrite(
          [&](const codec::FrameSink& sink) { return c.EncodeFrom(sealed.length, source, sink); },
          tools, writeOptions(c.Profile(), tmp, crf, preset), &frames);
    });
  }
  if (!size) return Fail(size.error());
  // The time covers the whole job, including the move or copy to the target.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *env.Stdout << fmt::format("Wrote {}: {} frames, {}, in {}.\n", out, frames.done,
                             humanBytes(*size), formatElapsed(secs));
  return {};
}

// Settles what can be refused early (flags, profile, codec, tools) before it seals the input, and
// plans the target before it renders. The sealed copy lives in a temporary directory until the
// command returns.
Status runEncode(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "encode",
                       "-in FILE [-out FILE] [-profile NAME] [-to IDENTITY | passphrase flags]");
  auto* in = fs.String("in", "", "file to encode (required)");
  auto* out = fs.String("out", "", "video to write (default: the input name with .mp4 appended)");
  auto* prof = fs.String("profile", "archive", "channel profile: " + profileList());
  auto* crf = fs.Int("crf", 18, "x264 quality, lower is better");
  auto* preset = fs.String("preset", "medium", "x264 speed and size tradeoff");
  auto* hold = fs.Int("hold", 0,
                      "frames each picture is shown for, 1 to 8; more survive lower platform "
                      "rates, at that fraction of the throughput (default: the profile's)");
  SealFlags sf;
  sf.registerOn(fs);
  fs.RequiredOperand("in");
  if (auto r = fs.Parse(args); !r) return r;
  if (*out == kStdStream) {
    return Fail(
        Misuse("an MP4 is written in several passes over the file, so -out - cannot take "
               "it: give -out a file name"));
  }
  if (auto st = refuseTerminal(*out, "a video"); !st) return st;
  // encode never falls back to the machine's own identity: without -to it takes a passphrase.
  auto req = sf.request(*in, 0, false);
  if (!req) return Fail(req.error());
  auto p = profile::Lookup(*prof);
  if (!p) return Fail(p.error());
  // The codec refuses a hold out of range, through the profile's Validate.
  if (*hold != 0) p->Hold = static_cast<int>(std::clamp<int64_t>(*hold, -1, INT32_MAX));
  // The codec keeps its own copy of the profile, so the hold has to be set before this call.
  auto c = codec::New(*p);
  if (!c) return Fail(c.error());
  auto tools = video::Find();
  if (!tools) return Fail(tools.error());
  // Set before the video is written, since renderAndWrite passes this list on with the tools.
  tools->Withheld = withheldVariables(sf.pass, sf.idPass);
  auto sealed = sealToTemp(env, *req);
  if (!sealed) return Fail(sealed.error());
  std::string target = out->empty() ? *in + ".mp4" : *out;
  // Asks now whether the target may be written, so that a refusal comes before the long render.
  // The commit at the end applies the same force flag again, in case the target has appeared
  // meanwhile.
  auto kind = platform::PlanWrite(target, *sf.force);
  if (!kind) return Fail(kind.error());

  const int64_t sealedLen = sealed->length;
  auto vc = p->Estimate(sealed->inputLength, sealedLen);
  *env.Stdout << fmt::format("Encoding {} ({} sealed) with the {} profile.\n", *in,
                             humanBytes(sealedLen), p->Name);
  *env.Stdout << fmt::format("  {} frames, {} of video at {}x{}, {} fps\n", vc.Frames,
                             humanDuration(vc.Seconds), p->Width, p->Height, p->FPS)
              << std::flush;
  // Clamped for the same reason as the hold: 4294967314 would otherwise be cut down to 18 and pass
  // for an ordinary quality.
  int crfValue = static_cast<int>(std::clamp<int64_t>(*crf, INT32_MIN, INT32_MAX));
  return encodeToVideo(env, **c, *tools, *sealed, target, *sf.force, crfValue, *preset);
}

// Gets the video (downloading it for -url), settles the profile, streams the rebuilt container
// into a temporary file and then opens that file into the output. Without -profile the video is
// read twice: once until its first pictures have settled the profile, then again from the start to
// decode.
Status runDecode(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "decode",
                       "(-in VIDEO | -url ADDRESS) [-out FILE] [-profile NAME] [-identity FILE | "
                       "passphrase flags]");
  auto* in = fs.String("in", "", "video to decode (required unless -url is given)");
  auto* url = fs.String("url", "", "download the video from this address first, through yt-dlp");
  auto* out = fs.String("out", "",
                        "file to write (default: the name stored inside the container); - writes "
                        "standard output, where a damaged container ends in an error after the "
                        "part that authenticated, so the output may then be incomplete");
  auto* prof = fs.String("profile", "",
                         "channel profile used to encode: " + profileList() +
                             " (default: found from the video's first pictures)");
  OpenFlags of;
  of.registerOn(fs);
  fs.Operand("in");
  if (auto r = fs.Parse(args); !r) return r;
  if (!in->empty() && !url->empty()) {
    fs.Usage();
    return Fail(Errorf("give -in or -url, not both"));
  }
  if (in->empty() && url->empty()) {
    fs.Usage();
    return Fail(Errorf("-in or -url is required"));
  }
  // Without -profile, the profile is found once the video is at hand.
  std::optional<profile::Profile> p;
  // An unknown name is refused here, before any download starts.
  if (!prof->empty()) {
    auto named = profile::Lookup(*prof);
    if (!named) return Fail(named.error());
    p = *named;
  }
  auto tools = video::Find();
  if (!tools) return Fail(tools.error());
  tools->Withheld = withheldVariables(of.pass, of.idPass);
  auto req = of.request();
  if (!req) return Fail(req.error());
  // Called before the first report is printed, because standard output may itself be where the
  // recovered file goes.
  reportsAsideFrom(env, *out);

  platform::CancelToken never;
  // Holds the download, if there is one, and the recovered container. It is declared out here so
  // that both last until the payload is written, and so that each early return removes them.
  std::optional<TempDir> tmp;
  std::string videoPath = *in;
  if (!url->empty()) {
    auto ytdlp = fetch::Find();
    if (!ytdlp) return Fail(ytdlp.error());
    auto dir = TempDir::Make("ferroglyph-dl-");
    if (!dir) return Fail(dir.error());
    tmp.emplace(std::move(*dir));
    *env.Stdout << fmt::format("Downloading with {}...\n", *ytdlp) << std::flush;
    Result<std::string> got;
    {
      // The size is not known yet, so the line starts with a total of 0 and the reports below set
      // it.
      ProgressLine line(env.Stderr, env.StderrIsTerminal, "Downloading", 0,
                        ProgressLine::steadySeconds, ProgressUnit::Bytes);
      // Stays empty when standard error is not a terminal, so the download then has no progress
      // callback to run.
      fetch::ProgressFn report;
      if (env.StderrIsTerminal) {
        report = [&](const fetch::Progress& p) {
          line.SetTotal(p.Total);
          line.Update(p.Done);
        };
      }
      got = fetch::Get(never, *ytdlp, *url, tmp->Path(), kInputCeiling, tools->Withheld, report);
    }
    if (!got) return Fail(got.error());
    videoPath = *got;
    // Stat is called directly and not through fileSize, so that a download that left no file is an
    // error instead of 0 bytes.
    auto st = platform::Stat(videoPath);
    if (!st) return Fail(st.error());
    *env.Stdout << fmt::format("Downloaded {} ({} bytes).\n", baseName(videoPath), st->Size);
  }

  if (!p) {
    // FFmpeg is stopped as soon as the first pictures have settled it.
    auto finder = codec::ProfileFinder::New();
    if (!finder) return Fail(finder.error());
    video::Info first;
    auto read = video::Read(
        never, tools->FFmpeg, tools->FFprobe, videoPath,
        [&](GreyFrame&& f) -> Status {
          // This error is a signal and not a failure: it ends the reading once the finder is
          // satisfied, and Read has to turn it into success, since the check after the call
          // returns on any error.
          if (finder->Add(f)) return Fail(video::ErrStopReading);
          return {};
        },
        first, tools->Withheld);
    if (!read) return read;
    // Also reached when the video ended before the finder was satisfied; Found then decides
    // whether there is a profile to go on with.
    auto found = finder->Found();
    if (!found) return Fail(found.error());
    p = *found;
    *env.Stdout << fmt::format("Profile: {} (found from the first pictures).\n", p->Name);
  }
  auto c = codec::New(*p);
  if (!c) return Fail(c.error());

  // The container is streamed into a file as its blocks are rebuilt, so the decoder holds only
  // the blocks still short of frames.
  if (!tmp) {
    // Needed only for a local video: after a download the directory made for it is used again.
    auto dir = TempDir::Make("ferroglyph-decode-");
    if (!dir) return Fail(dir.error());
    tmp.emplace(std::move(*dir));
  }
  const std::string sealedPath = inDir(tmp->Path(), "recovered.fgly");
  auto sealedOut = platform::File::CreateNew(sealedPath);
  if (!sealedOut) return Fail(sealedOut.error());
  auto dec = (*c)->NewDecoder();
  // Has to be set before the first Add. The callback refers to sealedOut, which is declared before
  // the decoder and therefore outlives it.
  dec.StreamTo([&](ByteView b) { return sealedOut->Write(b); });
  video::Info info;
  {
    // Built inside the callback because its total comes from `info`, which Read fills in while it
    // runs.
    std::optional<ProgressLine> line;
    FrameTally frames;
    auto read = video::Read(
        never, tools->FFmpeg, tools->FFprobe, videoPath,
        [&](GreyFrame&& f) -> Status {
          if (!line) {
            // The probe has answered by the first frame.
            line.emplace(env.Stderr, env.StderrIsTerminal, "Decoding", info.Frames);
            frames.line = &*line;
          }
          dec.Add(f);
          frames.add();
          return {};
        },
        info, tools->Withheld);
    if (!read) return read;
  }
  *env.Stdout << fmt::format("Read {}: {}x{}, {} frames, {} unreadable.\n", videoPath, info.Width,
                             info.Height, dec.Seen(), dec.Unreadable());
  if (info.Width != p->Width || info.Height != p->Height) {
    *env.Stdout << fmt::format(
        "  (encoded at {}x{}, so this has been rescaled; check -profile if the decode fails)\n",
        p->Width, p->Height);
  }
  // With a stream set, the container goes to the file and only the error matters here. Finish runs
  // before Close so that blocks it still rebuilds have an open file to go to, and Close runs
  // before the file is opened again by name.
  if (auto done = dec.Finish(); !done) return Fail(done.error());
  if (auto st = sealedOut->Close(); !st) return Fail(st.error());
  // This count is taken over from the assembler inside Finish and means nothing before that call.
  if (dec.Discarded() > 0) {
    *env.Stdout << fmt::format(
        "  {} further frames were located but could not be repaired, and were skipped.\n",
        dec.Discarded());
  }
  // Flushed so that the reports so far come out ahead of anything printed while the container is
  // opened.
  env.Stdout->flush();
  auto opened = openSealedFile(env, sealedPath, *req, *out, *of.force);
  if (!opened) {
    adviseExisting(env, opened.error());
    return Fail(opened.error());
  }
  *env.Stdout << fmt::format("Recovered {} ({}).\n",
                             opened->Path == kStdStream ? "standard output" : opened->Path,
                             humanBytes(static_cast<int64_t>(opened->Payload.Size)));
  reportSigner(env, opened->Payload);
  return {};
}

// The payload of a simulation: the file given, or one block of a fixed pattern.
Result<Bytes> simulationPayload(const std::string& in, const codec::Codec& c) {
  if (!in.empty()) return readInput(in);
  // The length comes from the codec's layout, so the default payload differs from profile to
  // profile and fills exactly one block.
  Bytes b(static_cast<size_t>(c.Layout().BlockPayload()));
  // 31 * i alone would repeat every 256 bytes. The i / 251 term shifts the pattern, so byte 256 is
  // 1 where byte 0 is 0, and a piece decoded into the wrong place shows up in the comparison.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((31 * i + i / 251) % 256);
  return b;
}

// The videos of a simulation replace any left by an earlier run, by the safe rule.
Status encodeQuietly(const codec::Codec& c, const video::Tools& tools, ByteView payload, int crf,
                     const std::string& out, const std::string& preset,
                     FrameTally* tally = nullptr) {
  auto size = writeVideoTo(out, true, [&](const std::string& tmp) {
    // The payload is already in memory, so EncodeTo is used here in place of a file source.
    return renderAndWrite(
        [&](const codec::FrameSink& sink) { return c.EncodeTo(payload, sink); }, tools,
        writeOptions(c.Profile(), tmp, crf, preset), tally);
  });
  if (!size) return Fail(size.error());
  return {};
}

// Re-encodes the master at a CRF or, with rateKbps above 0, the way a platform makes a
// rendition: two passes at that average rate with x264's "slow" preset. target is the height
// to scale to (0 or less, or the profile's own: no scaling).
Status recompress(const video::Tools& tools, const std::string& master, const std::string& out,
                  int crf, const profile::Profile& p, int64_t target, FrameTally* tally = nullptr,
                  int rateKbps = 0) {
  platform::CancelToken never;
  std::vector<GreyFrame> frames;
  video::Info info;
  auto rd = video::Read(
      never, tools.FFmpeg, tools.FFprobe, master,
      [&](GreyFrame f) -> Status {
        // The whole master is held at once, at one byte a pixel or more: 100 frames of 1280x720
        // take about 92 MB.
        frames.push_back(std::move(f));
        if (tally != nullptr) tally->add();
        return {};
      },
      info);
  if (!rd) return rd;
  int w = p.Width, h = p.Height;
  if (target > 0 && target != p.Height) {
    // Multiplied in 64 bits before dividing, then both sides are made even, as 4:2:0 video needs.
    // A 1280x720 master scaled to 480 gives a width of 853, cut to 852; a target of 481 gives
    // 854x480.
    w = static_cast<int>(static_cast<int64_t>(p.Width) * target / p.Height);
    w -= w % 2;
    h = static_cast<int>(target & ~int64_t{1});
    // Scaled once, ahead of the writer, so that both passes of a rate variant see identical
    // pictures.
    frames = resizeFrames(frames, w, h);
  }
  // Hold is not set: the frames read back from the master already repeat each held picture, and a
  // second hold would multiply them.
  video::WriteOptions o;
  o.Width = w;
  o.Height = h;
  o.FPS = p.FPS;
  o.CRF = crf;
  o.Preset = rateKbps > 0 ? "slow" : "veryfast";
  o.RateKbps = rateKbps;
  // Hands the frames out once, or keeps them for the second pass.
  size_t i = 0;
  // While true, a frame is moved out as it is handed over, which frees memory early but spoils the
  // list for another run. It may be true only for the final pass.
  bool last = true;
  video::NextFrame next = [&]() -> Result<std::optional<GreyFrame>> {
    // An empty optional tells the writer that there are no more frames.
    if (i >= frames.size()) return std::optional<GreyFrame>();
    // Counts every hand-over, so a two-pass variant counts its frames twice, as the progress total
    // in runSimulate expects.
    if (tally != nullptr) tally->add();
    if (!last) return std::optional<GreyFrame>(frames[i++]);
    return std::optional<GreyFrame>(std::move(frames[i++]));
  };
  auto size = writeVideoTo(out, true, [&](const std::string& tmp) -> Status {
    if (rateKbps <= 0) {
      o.Output = tmp;
      return video::Write(never, tools.FFmpeg, tools.FFprobe, next, o);
    }
    // The first pass's statistics and its throwaway video live in a directory of their own.
    auto dir = TempDir::Make("ferroglyph-pass-");
    // The directory stays alive until the second pass has returned, as that pass still needs the
    // statistics in it.
    if (!dir) return Fail(dir.error());
    // Both passes must name the same log: the second spends its bits by what the first one
    // measured.
    o.PassLog = inDir(dir->Path(), "x264");
    o.Pass = 1;
    o.Output = inDir(dir->Path(), "pass1.mp4");
    // The first pass gets copies, so that the frames are still there for the second.
    last = false;
    if (auto st = video::Write(never, tools.FFmpeg, tools.FFprobe, next, o); !st) return st;
    // Rewinds to the first frame. Without this the second pass would find the list used up and
    // receive no pictures.
    i = 0;
    last = true;
    o.Pass = 2;
    o.Output = tmp;
    return video::Write(never, tools.FFmpeg, tools.FFprobe, next, o);
  });
  if (!size) return Fail(size.error());
  return {};
}

// Makes one master video for each profile, re-encodes it for every height and every CRF or rate,
// decodes each result and compares it with the payload. A variant that does not decode is a
// finding: it gets its row in the table, the run goes on and the command still succeeds. Only a
// failing tool, file or setting ends it early.
Status runSimulate(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "simulate", "[-in FILE] [-profile NAME] [geometry overrides]");
  auto* in = fs.String("in", "", "file to use as the payload (default: a synthetic one block payload)");
  auto* prof = fs.String("profile", "", "profile to test (default: all of them)");
  auto* crfText = fs.String("crf", "20,26,30,34,38,42", "comma separated x264 qualities to re-encode at");
  auto* heightsText = fs.String("heights", "",
                                "comma separated heights to also downscale to, mimicking a "
                                "platform's rendition ladder (default: the profile's own height only)");
  auto* ratesText = fs.String("rates", "",
                              "comma separated average rates (70k, 1.5M) to also re-encode at, in "
                              "two passes as a platform makes its renditions; given without -crf, "
                              "only these");
  auto* keep = fs.String("keep", "", "directory to leave the produced videos in, for inspection");
  auto* cell = fs.Int("cell", 0, "override the cell size in pixels");
  auto* levels = fs.Int("levels", 0, "override the amplitude levels per cell (2, 4 or 16)");
  auto* intra = fs.Float("intra-parity", 0, "override the intra-frame parity ratio, 0 to 1");
  auto* inter = fs.Int("inter-parity", 0, "override the number of parity frames per block");
  fs.Operand("in");
  if (auto r = fs.Parse(args); !r) return r;

  auto tools = video::Find();
  if (!tools) return Fail(tools.error());
  auto crfs = parseInts(*crfText);
  if (!crfs) return Fail(Wrapf(crfs.error(), "-crf: {}"));
  std::vector<int64_t> rates;
  if (!ratesText->empty()) {
    auto r = parseRates(*ratesText);
    if (!r) return Fail(Wrapf(r.error(), "-rates: {}"));
    rates = *r;
    // -rates 70k alone drops the default CRF list, while -crf 20 -rates 70k tests both.
    if (!fs.WasSet("crf")) crfs->clear();
  }
  std::vector<int64_t> heights;
  if (!heightsText->empty()) {
    auto h = parseInts(*heightsText);
    if (!h) return Fail(Wrapf(h.error(), "-heights: {}"));
    heights = *h;
  }
  auto named = profile::NamedOrAll(*prof);
  if (!named) return Fail(named.error());
  std::vector<profile::Profile> profiles = std::move(*named);
  // Zero stands for an override that was not given, so none of these can be used to set a value to
  // 0.
  if (*cell != 0 || *levels != 0 || *intra != 0 || *inter != 0) {
    if (profiles.size() != 1) {
      return Fail(Errorf("geometry overrides need a single -profile to start from"));
    }
    profile::Profile cand = profiles[0];
    // Values beyond an int become the largest or smallest int instead of wrapping round to a small
    // number that could look valid.
    auto toInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    if (*cell != 0) cand.CellSize = toInt(*cell);
    if (*levels != 0) cand.Levels = toInt(*levels);
    if (*intra != 0) cand.IntraParityRatio = *intra;
    if (*inter != 0) cand.InterParity = toInt(*inter);
    // The new name also goes into the file names, so videos kept from a candidate do not replace
    // those of the profile it started from.
    cand.Name += "-candidate";
    // Evidence recorded for the original geometry does not carry over to a changed one.
    cand.Evidence = profile::EvidenceUnmeasured;
    cand.EvidenceNote = "tuned by hand";
    // Checked here so that a bad combination is refused before any directory is made.
    if (auto r = cand.Validate(); !r) return r;
    profiles = {cand};
  }

  // Declared outside the loop so that the directory lasts until the last variant is done. It stays
  // empty with -keep, and nothing is removed then.
  std::optional<TempDir> tmp;
  std::string work;
  if (!keep->empty()) {
    // Created owner-only: the videos carry the payload's bytes.
    if (auto made = platform::MakeDirsOwnerOnly(*keep); !made) return Fail(made.error());
    work = *keep;
  } else {
    auto d = TempDir::Make("ferroglyph-simulate-");
    if (!d) return Fail(d.error());
    tmp.emplace(std::move(*d));
    work = tmp->Path();
  }

  auto& w = *env.Stdout;
  for (const auto& p : profiles) {
    auto c = codec::New(p);
    if (!c) return Fail(c.error());
    auto payload = simulationPayload(*in, **c);
    if (!payload) return Fail(payload.error());
    // A profile's own height counts as no scaling in recompress.
    std::vector<int64_t> hs = heights.empty() ? std::vector<int64_t>{p.Height} : heights;
    w << fmt::format("\n{}: {} payload, {} frames at {}x{}, {} px cells, {} levels\n", p.Name,
                     humanBytes(static_cast<int64_t>(payload->size())),
                     (*c)->FrameCount(static_cast<int64_t>(payload->size())), p.Width, p.Height,
                     p.CellSize, p.Levels)
      << std::flush;
    // One line for the whole profile: the master's frames are written once, then read, written
    // again and decoded for every variant.
    const int64_t frameCount = (*c)->FrameCount(static_cast<int64_t>(payload->size()));
    // A CRF variant writes the frames once and reads them twice; a rate variant writes twice.
    const int64_t crfVariants = static_cast<int64_t>(hs.size() * crfs->size());
    // For 100 frames, one height, six CRFs and two rates the total is 100 * (1 + 18 + 8) = 2700.
    const int64_t rateVariants = static_cast<int64_t>(hs.size() * rates.size());
    ProgressLine line(env.Stderr, env.StderrIsTerminal, "Simulating " + p.Name,
                      frameCount * (1 + 3 * crfVariants + 4 * rateVariants));
    FrameTally frames{&line, 0};
    std::string master = inDir(work, p.Name + "-master.mp4");
    // The master is written from single pictures, each standing for Hold frames of video.
    // Everything after it handles the frames of finished videos one by one, so the step goes back
    // to 1.
    frames.step = std::max(1, p.Hold);
    // CRF 16 is below every default CRF of the variants, so the master loses less than the copies
    // made from it.
    if (auto r = encodeQuietly(**c, *tools, *payload, 16, master, "medium", &frames); !r) return r;
    frames.step = 1;
    // Every variant of every height: the CRFs first, then the rates.
    std::vector<std::pair<bool, int64_t>> variants;  // (by rate, the CRF or the rate)
    for (int64_t crf : *crfs) variants.emplace_back(false, crf);
    for (int64_t r : rates) variants.emplace_back(true, r);
    for (int64_t h : hs) {
      for (const auto& [byRate, v] : variants) {
        // The size a cell shrinks to at this height: 8 px cells of a 720 line profile are 5.3 px
        // at 480.
        const double cellSeen = static_cast<double>(p.CellSize) * static_cast<double>(h) /
                                static_cast<double>(p.Height);
        std::string outPath, label;
        int crfValue = 0, rateKbps = 0;
        if (byRate) {
          // parseRates allows at most 1000000, so this cast cannot overflow. The CRFs have no such
          // bound, which is why they are clamped below.
          rateKbps = static_cast<int>(v);
          outPath = inDir(work, fmt::format("{}-h{}-{}k.mp4", p.Name, h, rateKbps));
          label = fmt::format("{}p {} kb/s cell {:4.1f} px", h, rateKbps, cellSeen);
        } else {
          crfValue = static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
          outPath = inDir(work, fmt::format("{}-h{}-crf{}.mp4", p.Name, h, v));
          label = fmt::format("{}p CRF {:<3} cell {:4.1f} px", h, v, cellSeen);
        }
        // A rate of 0 selects the single CRF pass.
        if (auto r = recompress(*tools, master, outPath, crfValue, p, h, &frames, rateKbps); !r) {
          return r;
        }
        // A decoder gathers frames over its whole life, so each variant needs a new one; frames of
        // another variant would hide this one's losses.
        auto dec = (*c)->NewDecoder();
        video::Info info;
        if (auto r = readInto(dec, *tools, outPath, info, &frames); !r) return r;
        std::string size = humanBytes(fileSize(outPath));
        // No stream is set here, so Finish gives the whole payload back, ready to compare with the
        // original.
        auto got = dec.Finish();
        // Takes the progress line off the screen first, so that the result row does not run into
        // it.
        line.Clear();
        if (!got) {
          w << fmt::format("  {:<28} {:<9} FAILED   {} of {} frames unreadable\n", label, size,
                           dec.Unreadable(), dec.Seen());
        } else if (*got != *payload) {
          w << fmt::format("  {:<28} {:<9} WRONG    decoded but the bytes differ\n", label, size);
        } else {
          w << fmt::format("  {:<28} {:<9} ok       {} of {} frames unreadable\n", label, size,
                           dec.Unreadable(), dec.Seen());
        }
        w << std::flush;
      }
    }
  }
  if (!keep->empty()) w << fmt::format("\nVideos left in {}\n", *keep);
  w << "\nThese are local re-encodes, not a platform. A platform also rescales,\n";
  w << "changes the frame rate and crops; treat this as a lower bound on the damage.\n";
  return {};
}

}  // namespace ferroglyph::cli
