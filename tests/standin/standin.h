// Stand-in tools for the tests: the stand-in program (standin.cpp, which describes its script)
// copied into a directory under a tool's name, with the script it runs.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/lookpath.h"
#include "platform/tempdir.h"

namespace ferroglyph::standin {

// Places the stand-in in `dir` as `name` plus the executable suffix, running `script` from now
// on; returns the copy's path. The copy is made once; a later call only replaces the script.
inline std::string Place(const std::string& dir, const std::string& name,
                         const std::string& script) {
  namespace fs = std::filesystem;
  // Made absolute before any test moves the working directory.
  static const fs::path program = fs::absolute(platform::PathFromUtf8(FG_STANDIN_EXE));
  fs::path base = platform::PathFromUtf8(dir) / platform::PathFromUtf8(name);
  fs::path exe = base;
  exe += platform::ExeSuffix;
  if (!fs::exists(exe)) fs::copy_file(program, exe);
  fs::path scriptPath = base;
  scriptPath += ".script";
  std::ofstream(scriptPath, std::ios::binary | std::ios::trunc) << script << '\n';
  return platform::Utf8FromPath(exe);
}

}  // namespace ferroglyph::standin
