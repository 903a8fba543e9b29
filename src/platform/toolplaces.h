// Where FFmpeg, ffprobe and yt-dlp are usually installed on this system, besides the search
// path: fixed directories and glob patterns, each one either a fixed path or a path under the
// value of an environment variable.
#pragma once

#include <string>
#include <vector>

namespace ferroglyph::platform {

// One place: the elements of a path, joined by the caller with the system's separator. When
// Env is set, the place lies under that variable's value, and is dropped while it is unset or
// empty (it must never turn into a path relative to the current directory).
struct ToolPlace {
  std::string Env;
  std::vector<std::string> Elems;
};

struct ToolPlaceList {
  std::vector<ToolPlace> Dirs;
  std::vector<ToolPlace> Patterns;
};

// FFmpeg and ffprobe: on Windows C:\ffmpeg\bin, WinGet's links and packages, the manual
// install under LOCALAPPDATA, Scoop's shims and Chocolatey's bin; on Linux the usual bin
// directories, ~/.local/bin, snaps and /opt.
ToolPlaceList FFmpegPlaces();
// yt-dlp: the same managers on Windows; on Linux the usual bin directories and pipx.
ToolPlaceList YtdlpPlaces();

}  // namespace ferroglyph::platform
