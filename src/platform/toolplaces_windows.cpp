/*
 * Lists the fixed directories and glob patterns in which the tools are looked for on Windows.
 * Entries that name a variable lie under its value, the others are absolute paths.
 */
#include "platform/toolplaces.h"

namespace ferroglyph::platform {

ToolPlaceList FFmpegPlaces() {
  return ToolPlaceList{
      .Dirs = {{"", {"C:\\ffmpeg\\bin"}},
               {"LOCALAPPDATA", {"Microsoft\\WinGet\\Links"}},
               {"LOCALAPPDATA", {"Programs\\ffmpeg\\bin"}},
               {"USERPROFILE", {"scoop\\shims"}},
               {"", {"C:\\ProgramData\\chocolatey\\bin"}}},
      .Patterns = {{"LOCALAPPDATA", {"Microsoft\\WinGet\\Packages", "*FFmpeg*", "*", "bin"}}},
  };
}

// The package pattern ends at the package directory itself, while the one for FFmpeg goes on
// through one more directory to bin.
ToolPlaceList YtdlpPlaces() {
  return ToolPlaceList{
      .Dirs = {{"LOCALAPPDATA", {"Microsoft\\WinGet\\Links"}},
               {"LOCALAPPDATA", {"Programs\\yt-dlp"}},
               {"USERPROFILE", {"scoop\\shims"}},
               {"", {"C:\\ProgramData\\chocolatey\\bin"}}},
      .Patterns = {{"LOCALAPPDATA", {"Microsoft\\WinGet\\Packages", "*yt-dlp*"}}},
  };
}

}  // namespace ferroglyph::platform
