/*
 * Passes pictures from a producer thread through a bounded queue to Write, which pulls them with
 * `next` on the calling thread, and joins the producer before returning on success or failure.
 */
#include "video/render_write.h"

#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/frame_queue.h"

namespace ferroglyph::video {

Status RenderAndWrite(const platform::CancelToken& cancel,
                      const std::function<Status(const PictureSink&)>& render,
                      const std::string& ffmpeg, const std::string& ffprobe,
                      const WriteOptions& opts, const std::vector<std::string>& withheld,
                      const std::function<void()>& onPicture) {
  FrameQueue queue(2);
  std::stop_callback onCancel(cancel.Token(), [&queue] { queue.Abandon(); });
  std::thread producer([&] {
    ProduceFrames(queue, [&] {
      return render([&](int, GreyFrame pic) -> Status {
        if (queue.Put(FrameItem{std::move(pic), std::nullopt})) return {};
        if (auto st = cancel.Err(); !st) return st;
        return Fail(platform::ErrCancelled);  // the writer gave up: its error is the one told
      });
    });
  });
  NextFrame next = [&]() -> Result<std::optional<GreyFrame>> {
    auto it = queue.Take();
    if (!it) {
      // An empty Take also follows a cancel; without this check Write would see a normal end of
      // pictures.
      if (auto st = cancel.Err(); !st) return Fail(st.error());
      return std::optional<GreyFrame>();
    }
    if (it->err) return Fail(*it->err);
    if (onPicture) onPicture();
    return std::move(it->img);
  };
  auto st = Write(cancel, ffmpeg, ffprobe, next, opts, withheld);
  // A producer waiting in Put for room would otherwise never wake, and the join below would hang.
  if (!st) queue.Abandon();
  producer.join();
  return st;
}

}  // namespace ferroglyph::video
