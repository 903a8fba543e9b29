// The shell command where associations live in the desktop's data directory: a shared-mime-info
// type application/x-ferroglyph for *.fgly with the container icon, a desktop entry that
// decrypts a container in a terminal (the type's default action) and one that seals any file
// for this machine. Everything goes below the user's data directory; the helpers that refresh
// the desktop's caches run when they are installed and are skipped when they are not.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/format.h"
#include "cli/fileio.h"
#include "cli/shell.h"
#include "cli/shell_files.h"
#include "platform/file.h"
#include "platform/safewrite.h"
#include "platform/tempdir.h"

namespace ferroglyph::cli {

namespace {

constexpr const char* kMimeType = "application/x-ferroglyph";
constexpr const char* kDecryptEntry = "ferroglyph-decrypt.desktop";

struct DesktopFile {
  const char* path;  // below the data directory
  std::string content;
};

std::string desktopEntry(const std::string& program, const char* name, const char* comment,
                         const char* arguments, const char* mimeTypes) {
  const std::string exec = quoteExecArgument(program) + " " + arguments;
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment={}\n"
      "Icon=ferroglyph\n"
      "Exec={}\n"
      "Terminal=true\n"
      "NoDisplay=true\n"
      "MimeType={}\n",
      name, comment, escapeDesktopValue(exec), mimeTypes);
}

// Every file register writes, in order, and unregister removes. The encrypt entry comes first:
// status reads it.
constexpr const char* kEncryptPath = "applications/ferroglyph-encrypt.desktop";
constexpr const char* kDecryptPath = "applications/ferroglyph-decrypt.desktop";
constexpr const char* kMimePath = "mime/packages/ferroglyph.xml";
constexpr const char* kTypeIconPath = "icons/hicolor/scalable/mimetypes/application-x-ferroglyph.svg";
constexpr const char* kAppIconPath = "icons/hicolor/scalable/apps/ferroglyph.svg";

std::vector<DesktopFile> desktopFiles(const std::string& program) {
  return {
      {kEncryptPath,
       desktopEntry(program, "Encrypt with FerroGlyph", "Seal the file for this machine",
                    "-pause seal -in %f -to-self", "application/octet-stream;")},
      {kDecryptPath,
       desktopEntry(program, "Decrypt with FerroGlyph",
                    "Decrypt a .fgly container back to the original file",
                    "-pause open -in %f", "application/x-ferroglyph;")},
      {kMimePath, std::string(MimeInfoXml)},
      {kTypeIconPath, std::string(ContainerIconSvg)},
      {kAppIconPath, std::string(ProgramIconSvg)},
  };
}

std::string underData(const std::string& dataHome, const char* rel) {
  return dataHome + "/" + rel;
}

Status makeParent(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = platform::PathFromUtf8(path);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return Fail(Errorf("{}", ec.message()));
  return {};
}

// Runs a cache helper; its failure is told on standard error and does not undo the files.
void runHelper(Env& env, const ShellSystem& sys, const std::string& name,
               const std::vector<std::string>& args) {
  if (!sys.RunHelper) return;
  if (auto st = sys.RunHelper(name, args); !st) {
    *env.Stderr << fmt::format("  {} failed: {}\n", name, st.error());
  }
}

bool isDir(const std::string& path) {
  auto info = platform::Stat(path);
  return info && info->Kind == platform::FileKind::Directory;
}

// The value of the Exec key in the [Desktop Entry] group, unescaped; nothing when absent.
std::optional<std::string> execValue(std::string_view text) {
  bool inEntry = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry || line.substr(0, 4) != "Exec") continue;
    std::string_view rest = line.substr(4);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos || TrimSpace(rest.substr(0, eq)) != "") continue;
    std::string_view value = rest.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    return unescapeDesktopValue(value);
  }
  return std::nullopt;
}

}  // namespace

std::string quoteExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string escapeDesktopValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescapeDesktopValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    switch (value[++i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 's': out += ' '; break;
      default:  // not an escape: kept as written
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

std::string execProgramPath(std::string_view exec) {
  if (exec.empty() || exec.front() != '"') return {};
  std::string path;
  for (size_t i = 1; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == '"') return path;
    if ((c == '\\' || c == '%') && i + 1 < exec.size() && (c == '\\' || exec[i + 1] == '%')) {
      path += exec[++i];
      continue;
    }
    path += c;
  }
  return {};  // no closing quote
}

Status desktopRegister(Env& env, const ShellSystem& sys) {
  auto p = shellProgramPath(sys);
  if (!p) return Fail(p.error());
  if (!sys.DataHome) return Fail(Wrapf(sys.DataHome.error(), "finding the data directory: {}"));
  const std::string& data = *sys.DataHome;

  for (const DesktopFile& f : desktopFiles(*p)) {
    const std::string path = underData(data, f.path);
    Status st = makeParent(path);
    if (st) {
      if (auto w = platform::WriteFileSafely(path, AsBytes(f.content), true); !w) {
        st = Fail(w.error());
      }
    }
    if (!st) return Fail(Wrapf(st.error(), "writing {1}: {0}", path));
  }

  runHelper(env, sys, "update-mime-database", {underData(data, "mime")});
  runHelper(env, sys, "xdg-mime", {"default", kDecryptEntry, kMimeType});

  std::ostream& out = *env.Stdout;
  out << fmt::format("Shell integration registered, pointing at:\n  {}\n", *p);
  out << "\n  Open a .fgly              Decrypt with FerroGlyph, the default action of its type\n"
         "  Open With, on any file    Encrypt with FerroGlyph, sealed for this machine\n"
         "\nThat path is recorded as it stands. Move or rename this program and the\n"
         "entries stop working; run 'ferroglyph shell register' again to repair them.\n";
  return {};
}

Status desktopUnregister(Env& env, const ShellSystem& sys) {
  if (!sys.DataHome) return Fail(Wrapf(sys.DataHome.error(), "finding the data directory: {}"));
  const std::string& data = *sys.DataHome;
  for (const DesktopFile& f : desktopFiles("")) {
    const std::string path = underData(data, f.path);
    if (auto st = platform::RemoveFile(path); !st) {
      *env.Stderr << fmt::format("  could not remove {}: {}\n", path, st.error());
    }
  }
  // The type's caches are rebuilt only where there is a package directory to rebuild them
  // from, so that a machine that never registered gets no new files.
  if (isDir(underData(data, "mime/packages"))) {
    runHelper(env, sys, "update-mime-database", {underData(data, "mime")});
  }
  *env.Stdout << "Shell integration removed.\n";
  return {};
}

Status desktopStatus(Env& env, const ShellSystem& sys) {
  if (!sys.DataHome) return Fail(Wrapf(sys.DataHome.error(), "finding the data directory: {}"));
  const std::string path = underData(*sys.DataHome, kEncryptPath);
  auto info = platform::Stat(path);
  if (!info) {
    shellNotRegistered(env);
    return {};
  }
  auto text = readInput(path);
  if (!text) return Fail(text.error());
  auto exec = execValue(AsText(*text));
  if (!exec) return Fail(Errorf("{}: no Exec line", path));
  *env.Stdout << fmt::format("Shell integration is registered:\n  {}\n", *exec);
  shellReportProgram(env, sys, execProgramPath(*exec));
  return {};
}

}  // namespace ferroglyph::cli
