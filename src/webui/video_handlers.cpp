// The video endpoints: which tools are installed, the cost estimate, encoding an upload into an
// MP4, and decoding an uploaded or downloaded video back into the file.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <stop_token>

#include "base/format.h"
#include "codec/codec.h"
#include "codec/find_profile.h"
#include "fetch/fetch.h"
#include "platform/file.h"
#include "profile/profile.h"
#include "video/render_write.h"
#include "video/video.h"
#include "webui/multipart.h"
#include "webui/tempfiles.h"
#include "webui/webui.h"

namespace ferroglyph::webui {

namespace {

// Sixteen times kMaxUpload; it bounds videos fetched by URL, not uploads.
constexpr int64_t kDownloadLimit = 8589934592;  // 8 GiB

// The profile carries any hold override from the request, and the codec was built from that same
// copy, so the two agree.
struct ProfileAndCodec {
  profile::Profile p;
  std::shared_ptr<const codec::Codec> c;
};

// The "profile" field's profile, held for the "hold" field's frames when it is given, and its
// codec; or a 400 answer.
std::optional<ProfileAndCodec> profileCodec(const FormRequest& req, Response& w) {
  auto p = profile::Lookup(req.profile);
  if (!p) {
    fail(w, 400, p.error());
    return std::nullopt;
  }
  if (!req.hold.empty()) {
    int hold = 0;
    const char* end = req.hold.data() + req.hold.size();
    // The number must fill the whole field: "12" is accepted, while "12x" stops early, and " 12"
    // or a value too large for int sets ec. Each of those is a 400.
    if (auto [at, ec] = std::from_chars(req.hold.data(), end, hold);
        ec != std::errc() || at != end) {
      fail(w, 400, Errorf("hold: {} is not a number of frames", Quote(req.hold)));
      return std::nullopt;
    }
    p->Hold = hold;  // the codec refuses a hold out of range
  }
  auto c = codec::New(*p);
  if (!c) {
    fail(w, 400, c.error());
    return std::nullopt;
  }
  return ProfileAndCodec{*p, *c};
}

// The profile the video at path was made with, from its first pictures; FFmpeg is stopped as
// soon as they settle it.
Result<profile::Profile> foundProfile(const platform::CancelToken& ctx, const video::Tools& tools,
                                      const std::string& path) {
  auto finder = codec::ProfileFinder::New();
  if (!finder) return Fail(finder.error());
  video::Info info;
  auto st = video::Read(
      ctx, tools.FFmpeg, tools.FFprobe, path,
      [&finder](GreyFrame&& f) -> Status {
        // Add returning true means the profile is settled, and the error returned here is the
        // signal that ends the read early.
        if (finder->Add(f)) return Fail(video::ErrStopReading);
        return {};
      },
      info);
  if (!st) return Fail(st.error());
  // A video that ends before the finder has settled still gets here, and Found() then decides
  // between a profile and an error.
  return finder->Found();
}

// The first "task" parameter of the query, or an empty string when there is none, which beginTask
// takes as a request without progress tracking.
std::string taskId(const Request& r) {
  for (const auto& [k, v] : parseURLEncoded(r.Query)) {
    if (k == "task") return v;
  }
  return {};
}

// The answer to a request whose task the page stopped: FFmpeg has been stopped and the
// temporary files are gone by the time it is sent.
void answerStopped(Response& w) {
  fail(w, 409, Errorf("cancelled at your request; nothing was written"));
}

}  // namespace

// The codec pushes its pictures into a sink that leads to FFmpeg. The rendering lambda captures
// sealed and c by reference, so both must stay alive until this returns.
Status encodeToPath(platform::CancelToken& ctx, const codec::Codec& c, const std::string& ffmpeg,
                    const std::string& ffprobe, const std::string& output, ByteView sealed,
                    const std::function<void(int64_t)>& onFrames) {
  video::WriteOptions opts;
  opts.Output = output;
  opts.Width = c.Profile().Width;
  opts.Height = c.Profile().Height;
  opts.FPS = c.Profile().FPS;
  opts.Hold = c.Profile().Hold;
  // Each picture is shown for the profile's hold: that many frames of the video.
  const int64_t frames = std::max(1, c.Profile().Hold);
  return video::RenderAndWrite(
      ctx, [&](const video::PictureSink& sink) { return c.EncodeTo(sealed, sink); }, ffmpeg,
      ffprobe, opts, {},
      [&] {
        // With a hold of 3, ten pictures add up to 30 frames; a hold of 0 still counts one frame a
        // picture.
        if (onFrames) onFrames(frames);
      });
}

// A missing tool is a normal answer, not a failure: the status is 200 either way, with the tool's
// path when it is found and the reason when it is not.
void Server::handleTools(Request&, Response& w) const {
  nlohmann::json j;
  if (auto y = fetch::Find(); !y) {
    j["ytdlp"] = false;
    j["ytdlpReason"] = y.error().Message();
  } else {
    j["ytdlp"] = true;
    j["ytdlpPath"] = *y;
  }
  if (auto t = video::Find(); !t) {
    j["ffmpeg"] = false;
    j["reason"] = t.error().Message();
  } else {
    j["ffmpeg"] = true;
    j["ffmpegPath"] = t->FFmpeg;
  }
  writeJSON(w, 200, j);
}

// Really seals the upload, because the cost depends on the sealed length, but registers no task
// and does not look for FFmpeg.
void Server::handleEstimate(Request& r, Response& w) const {
  auto req = readRequest(r, true);
  if (!req) {
    fail(w, 400, req.error());
    return;
  }
  auto pc = profileCodec(*req, w);
  if (!pc) return;
  const profile::Profile* prof = &pc->p;
  // Taken before seal(), which releases the upload's bytes once they are packed.
  int64_t input = static_cast<int64_t>(req->data.size());
  auto s = seal(*req);
  if (s.Err) {
    fail(w, s.Status, *s.Err);
    return;
  }
  int64_t sealedLen = static_cast<int64_t>(s.Data.size());
  auto cost = prof->Estimate(input, sealedLen);
  nlohmann::ordered_json j;
  j["evidence"] = std::string(profile::String(prof->Evidence));
  j["fps"] = prof->FPS;
  j["frames"] = cost.Frames;
  j["height"] = prof->Height;
  j["hold"] = prof->Hold;
  j["profile"] = prof->Name;
  j["sealed"] = sealedLen;
  j["seconds"] = cost.Seconds;
  j["width"] = prof->Width;
  writeJSON(w, 200, j);
}

bool Server::beginTask(Request& r, Response& w, TaskScope& scope) const {
  std::string id = taskId(r);
  if (id.empty()) return true;
  // The board is given the request's context, so that a cancel arriving as a separate request can
  // reach this one's work.
  auto st = tasks_.Begin(id, r.Context(), scope);
  if (!st) fail(w, st.error().Is(ErrTaskInUse) ? 409 : 400, st.error());
  return st.has_value();
}

void Server::handleProgress(Request& r, Response& w) const {
  std::string id = taskId(r);
  auto p = tasks_.Progress(id);
  // The id is not on the board: it was never started, or its request has already ended and its
  // scope is gone.
  if (!p) {
    fail(w, 404, Errorf("no task {} is running", Quote(id)));
    return;
  }
  writeJSON(w, 200, *p);
}

// Marks the task as stopped; the request that runs it notices through Stopped() and gives its own
// answer, a 409 from answerStopped.
void Server::handleCancel(Request& r, Response& w) const {
  std::string id = taskId(r);
  if (!tasks_.Stop(id)) {
    fail(w, 404, Errorf("no task {} is running", Quote(id)));
    return;
  }
  nlohmann::ordered_json j;
  j["cancelled"] = true;
  writeJSON(w, 200, j);
}

// The task is registered before the body is read, so the page can follow or stop it during the
// upload. A bad profile or missing FFmpeg is refused before the costlier sealing. The MP4 is
// written to a temporary file, which the server sends after this handler has returned.
void Server::handleEncode(Request& r, Response& w) const {
  TaskScope task;
  if (!beginTask(r, w, task)) return;
  auto req = readRequest(r, true);
  if (!req) {
    fail(w, 400, req.error());
    return;
  }
  // Called once readRequest is done with the body, since both use the connection; tests leave it
  // unset.
  if (r.WatchPeer) r.WatchPeer();
  if (task->Stopped()) {
    answerStopped(w);
    return;
  }
  auto pc = profileCodec(*req, w);
  if (!pc) return;
  auto tools = video::Find();
  if (!tools) {
    fail(w, 503, tools.error());
    return;
  }
  task->Stage(TaskStage::Sealing);
  auto s = seal(*req);
  if (s.Err) {
    fail(w, s.Status, *s.Err);
    return;
  }
  // seal() takes no context, so a stop during sealing is noticed here, before a temporary file is
  // made.
  if (task->Stopped()) {
    answerStopped(w);
    return;
  }
  auto path = createTempFile("ferroglyph-", ".mp4");
  if (!path) {
    fail(w, 500, path.error());
    return;
  }
  // Shared because std::function needs a copyable callable and Removal can only be moved. The copy
  // in After keeps the file in place until the answer has been sent.
  auto removal = std::make_shared<Removal>(*path);
  w.After.push_back([removal] { removal->Run(); });
  task->Stage(TaskStage::Encoding, pc->c->FrameCount(static_cast<int64_t>(s.Data.size())));
  if (auto st = encodeToPath(r.Context(), *pc->c, tools->FFmpeg, tools->FFprobe, *path, s.Data,
                             [&task](int64_t n) { task->Add(n); });
      !st) {
    removal->Run();  // FFmpeg has been waited for: nothing writes there any more
    // Cancelling makes the encode fail like any other error; this tells a stop by the page from a
    // real failure.
    if (task->Stopped()) {
      answerStopped(w);
    } else {
      fail(w, 500, st.error());
    }
    return;
  }
  // The size is read after FFmpeg has finished, so Content-Length matches the complete file.
  auto info = platform::Stat(*path);
  if (!info) {
    fail(w, 500, info.error());
    return;
  }
  w.Set("Content-Type", "video/mp4");
  w.Set("Content-Length", std::to_string(info->Size));
  w.Set("Content-Disposition", "attachment; filename=" + Quote(req->name + ".mp4"));
  w.Status = 200;
  w.BodyFile = *path;
}

// Path is the video to read, Cleanup what to delete afterwards: the same file for an upload, the
// whole download directory for a URL. When Err is set, Status is the code to answer with and the
// other two are empty.
struct LocalVideo {
  std::string Path;
  Removal Cleanup;
  int Status = 200;
  std::optional<Error> Err;
};

// A URL takes precedence over uploaded bytes. On each path a local Removal owns what was created
// and moves into the result only on success, so an early return deletes a partial download or
// copy.
LocalVideo localCopy(platform::CancelToken& ctx, const FormRequest& req,
                     const fetch::ProgressFn& onProgress) {
  LocalVideo out;
  if (!req.url.empty()) {
    auto ytdlp = fetch::Find();
    if (!ytdlp) {
      out.Status = 503;
      out.Err = ytdlp.error();
      return out;
    }
    auto dir = createTempDir("ferroglyph-dl-");
    if (!dir) {
      out.Status = 500;
      out.Err = dir.error();
      return out;
    }
    Removal cleanup(*dir);
    auto got = fetch::Get(ctx, *ytdlp, req.url, *dir, kDownloadLimit, {}, onProgress);
    if (!got) {
      // 408 remains for a context cancelled without the page's stop, such as a client that went
      // away; handleDecode answers 409 for a stopped task.
      out.Status = ctx.Cancelled() ? 408 : 400;
      out.Err = got.error();
      return out;
    }
    out.Path = *got;
    out.Cleanup = std::move(cleanup);
    return out;
  }
  auto path = createTempFile("ferroglyph-in-", video::FormatExtension(req.name));
  if (!path) {
    out.Status = 500;
    out.Err = path.error();
    return out;
  }
  Removal cleanup(*path);
  // Opening the existing file keeps the owner-only permissions it was created with.
  auto f = platform::File::OpenWriteExisting(*path);
  if (!f) {
    out.Status = 500;
    out.Err = f.error();
    return out;
  }
  if (auto st = f->Write(req.data); !st) {
    (void)f->Close();
    out.Status = 500;
    out.Err = st.error();
    return out;
  }
  // Checked like the write, since a write error may surface only at close.
  if (auto st = f->Close(); !st) {
    out.Status = 500;
    out.Err = st.error();
    return out;
  }
  out.Path = *path;
  out.Cleanup = std::move(cleanup);
  return out;
}

// Obtains a local copy of the video, settles the profile, reads the frames into a decoder, then
// opens the recovered bytes. A named profile is checked before a download starts, an automatic one
// only after it; both paths fill pc before the decoder is made.
void Server::handleDecode(Request& r, Response& w) const {
  TaskScope task;
  if (!beginTask(r, w, task)) return;
  auto req = readRequest(r, false);
  if (!req) {
    fail(w, 400, req.error());
    return;
  }
  if (r.WatchPeer) r.WatchPeer();
  // "auto", or no profile: found from the video's first pictures once the video is at hand.
  const bool automatic = req->profile.empty() || req->profile == "auto";
  std::optional<ProfileAndCodec> pc;
  // An empty result means profileCodec has already written the 400.
  if (!automatic && !(pc = profileCodec(*req, w))) return;
  auto tools = video::Find();
  if (!tools) {
    fail(w, 503, tools.error());
    return;
  }
  if (!req->url.empty()) task->Stage(TaskStage::Downloading);
  auto local = localCopy(r.Context(), *req, [&task](const fetch::Progress& p) {
    // The download reports running totals, so they are set here, while the frame callback below
    // adds one at a time.
    task->SetTotal(p.Total);
    task->SetDone(p.Done);
  });
  if (local.Err) {
    if (task->Stopped()) {
      answerStopped(w);
    } else {
      fail(w, local.Status, *local.Err);
    }
    return;
  }
  // The upload's bytes now sit in the local copy.
  WipedBytes().swap(req->data);
  auto cleanup = std::make_shared<Removal>(std::move(local.Cleanup));
  w.After.push_back([cleanup] { cleanup->Run(); });
  if (automatic) {
    task->Stage(TaskStage::Decoding);
    auto found = foundProfile(r.Context(), *tools, local.Path);
    if (!found) {
      if (task->Stopped()) {
        answerStopped(w);
      } else {
        fail(w, 400, found.error());
      }
      return;
    }
    req->profile = found->Name;
    // The found name goes through profileCodec like a named one, so the "hold" field applies to it
    // too.
    if (!(pc = profileCodec(*req, w))) return;
    w.Set("X-FerroGlyph-Profile", found->Name);  // said only when it was found
  }
  codec::Decoder dec = pc->c->NewDecoder();
  video::Info info;
  task->Stage(TaskStage::Decoding);
  // Reads the video from its start again: the search for the profile fed its pictures to a finder,
  // not to this decoder.
  auto st = video::Read(
      r.Context(), tools->FFmpeg, tools->FFprobe, local.Path,
      [&dec, &info, &task](GreyFrame&& f) -> Status {
        // The probe has answered by the first frame.
        if (dec.Seen() == 0) task->SetTotal(info.Frames);
        dec.Add(f);
        task->Add(1);
        return {};
      },
      info);
  if (!st) {
    if (task->Stopped()) {
      cleanup->Run();  // FFmpeg has been waited for
      answerStopped(w);
    } else {
      fail(w, 400, st.error());
    }
    return;
  }
  task->Stage(TaskStage::Opening);
  auto sealed = dec.Finish();
  if (!sealed) {
    const auto& p = pc->p;
    // Sizes are compared only once decoding has failed, so a rescaled video that still decodes is
    // accepted. A 1280x720 video under a 1920x1080 profile gets the longer message; equal sizes
    // get the plain error.
    if (info.Width == p.Width && info.Height == p.Height) {
      fail(w, 400, sealed.error());
    } else {
      fail(w, 400,
           Wrapf(sealed.error(),
                 "{} (this video is {}x{} and the {} profile encodes at {}x{}, so either it has "
                 "been rescaled by a platform or the profile is wrong)",
                 info.Width, info.Height, p.Name, p.Width, p.Height));
    }
    return;
  }
  auto o = open(*sealed, *req);
  if (o.Err) {
    fail(w, o.Status, *o.Err);
    return;
  }
  // The frame counts travel as headers, leaving the body to the opened payload.
  w.Set("X-FerroGlyph-Frames", std::to_string(dec.Seen()));
  w.Set("X-FerroGlyph-Unreadable", std::to_string(dec.Unreadable()));
  w.Set("X-FerroGlyph-Discarded", std::to_string(dec.Discarded()));
  writeOpened(w, o.Payload);
}

}  // namespace ferroglyph::webui
