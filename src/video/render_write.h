// Rendering pictures on one thread while FFmpeg writes them on another: the encoder's one way
// of making a video, for the command line and the page alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/grey.h"
#include "platform/process.h"
#include "video/video.h"

namespace ferroglyph::video {

// Takes each rendered picture with its index; an error stops the rendering.
using PictureSink = std::function<Status(int index, GreyFrame picture)>;

// Runs `render` (an encoding into the sink it is given) on a producer thread and writes its
// pictures through FFmpeg on this one; the two meet at a queue of two pictures. When the writer
// fails first, the queue is abandoned so the producer stops, and the writer's error is
// returned; the producer's own failure, running out of memory included, reaches the writer as
// the queue's last item. `cancel` ending (the page's peer gone, a Cancel) ends both threads'
// waits and is the error returned. `onPicture`, if set, is called for each picture handed to
// FFmpeg.
Status RenderAndWrite(const platform::CancelToken& cancel,
                      const std::function<Status(const PictureSink&)>& render,
                      const std::string& ffmpeg, const std::string& ffprobe,
                      const WriteOptions& opts, const std::vector<std::string>& withheld,
                      const std::function<void()>& onPicture);

}  // namespace ferroglyph::video
