// The interface's page, script and style sheet, built into the program. A file is found by its
// name ("assets/index.html"); a name that is not there gives nothing, which the handlers answer
// as an error rather than looking on disk.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace ferroglyph::webui {

struct EmbeddedFile {
  std::string_view Name;
  std::string_view Content;
};

// The files embedded at build time (generated source).
const std::vector<EmbeddedFile>& embeddedFiles();

// The content of the named file among `files`, or nothing.
inline std::optional<std::string_view> findFile(const std::vector<EmbeddedFile>& files,
                                                std::string_view name) {
  for (const auto& f : files) {
    if (f.Name == name) return f.Content;
  }
  return std::nullopt;
}

}  // namespace ferroglyph::webui
