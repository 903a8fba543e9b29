/*
 * Lists the fixed directories and glob patterns in which the tools are looked for on POSIX
 * systems. An entry with an empty variable name is an absolute path; one with HOME lies under the
 * user's home directory.
 */
#include "platform/toolplaces.h"

namespace ferroglyph::platform {

ToolPlaceList FFmpegPlaces() {
  return ToolPlaceList{
      .Dirs = {{"", {"/usr/local/bin"}},
               {"", {"/usr/bin"}},
               {"", {"/opt/ffmpeg/bin"}},
               {"HOME", {".local", "bin"}},
               {"", {"/snap/bin"}}},
      .Patterns = {{"", {"/opt/*ffmpeg*/bin"}}},
  };
}

ToolPlaceList YtdlpPlaces() {
  return ToolPlaceList{
      .Dirs = {{"", {"/usr/local/bin"}},
               {"", {"/usr/bin"}},
               {"HOME", {".local", "bin"}},
               {"", {"/snap/bin"}}},
      .Patterns = {{"HOME", {".local", "pipx", "venvs", "*yt-dlp*", "bin"}}},
  };
}

}  // namespace ferroglyph::platform
