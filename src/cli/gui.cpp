// The gui command: starts the browser interface's server on the loopback address and opens
// the page in the user's browser, or prints its address.
#include <optional>

#include "base/format.h"
#include "cli/cli.h"
#include "platform/browser.h"
#include "platform/safewrite.h"
#include "platform/tempdir.h"
#include "webui/webui.h"

namespace ferroglyph::cli {

namespace {

// The page the browser is opened on: it sends the browser on to the interface's address. The
// address holds the access token, and a browser's own arguments are visible to every user of
// the machine while it starts, so the token travels in this file instead, owner-only in a
// private directory that lives as long as the server.
Result<std::string> writeOpeningPage(const platform::TempDir& dir, const std::string& url) {
  std::string path =
      platform::Utf8FromPath(platform::PathFromUtf8(dir.Path()) / "open-ferroglyph.html");
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>FerroGlyph</title></head>\n"
      "<body><p><a href=\"{0}\">Open the FerroGlyph interface</a></p></body></html>\n",
      url);
  if (auto w = platform::WriteFileSafely(path, AsBytes(page), false); !w) return Fail(w.error());
  return path;
}

}  // namespace

Status runGUI(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "gui", "[-no-browser]");
  auto* noBrowser = fs.Bool("no-browser", false, "print the address instead of opening a browser");
  if (auto r = fs.Parse(args); !r) return r;
  webui::Version = Version;
  auto srv = webui::Server::New();
  if (!srv) return Fail(srv.error());
  struct Closer {
    webui::Server& s;
    ~Closer() { (void)s.Close(); }
  } closeOnReturn{**srv};
  auto& out = *env.Stdout;
  out << fmt::format("FerroGlyph interface on {}\n", (*srv)->Addr());
  out << "  Loopback only, not reachable from the network.\n";
  out << "  Stop it with Ctrl-C.\n";
  std::optional<platform::TempDir> pageDir;  // until the server stops
  if (*noBrowser) {
    out << fmt::format("\n  {}\n", (*srv)->URL());
  } else {
    auto dir = platform::TempDir::Make("ferroglyph-open-");
    if (!dir) return Fail(Wrapf(dir.error(), "preparing the page that opens the browser: {}"));
    pageDir.emplace(std::move(*dir));
    auto page = writeOpeningPage(*pageDir, (*srv)->URL());
    if (!page) return Fail(Wrapf(page.error(), "preparing the page that opens the browser: {}"));
    platform::OpenBrowser(platform::FileAddress(*page));
    out << "\n  Opening your browser. If nothing happens, run with -no-browser\n";
    out << "  to print the address.\n";
  }
  out.flush();
  return (*srv)->Serve();
}

}  // namespace ferroglyph::cli
