#include "cli/cli.h"
namespace ferroglyph::cli {
int Main(const std::vector<std::string>&) { return 2; }
}
