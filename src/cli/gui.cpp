// The gui command: starts the browser interface's server on the loopback address and opens
// the page in the user's browser, or prints its address.
#include "base/format.h"
#include "cli/cli.h"
#include "platform/browser.h"
#include "webui/webui.h"

namespace ferroglyph::cli {

Status runGUI(Env& env, const std::vector<std::string>& args) {
  auto fs = newFlagSet(env, "gui", "[-no-browser]");
  auto* noBrowser = fs.Bool("no-browser", false, "print the address instead of opening a browser");
  if (auto r = fs.Parse(args); !r) return r;
  webui::Version = Version;
  auto srv = webui::Server::New();
  if (!srv) return Fail(srv.error());
  struct closer {
    webui::Server& s;
    ~closer() { (void)s.Close(); }
  } closeOnReturn{**srv};
  auto& out = *env.Stdout;
  out << fmt::format("FerroGlyph interface on {}\n", (*srv)->Addr());
  out << "  Loopback only, not reachable from the network.\n";
  out << "  Stop it with Ctrl-C.\n";
  if (*noBrowser) {
    out << fmt::format("\n  {}\n", (*srv)->URL());
  } else {
    platform::OpenBrowser((*srv)->URL());
    out << "\n  Opening your browser. If nothing happens, run with -no-browser\n";
    out << "  to print the address.\n";
  }
  out.flush();
  return (*srv)->Serve();
}

}  // namespace ferroglyph::cli
