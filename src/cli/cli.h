#pragma once
#include <string>
#include <vector>
namespace ferroglyph::cli {
int Main(const std::vector<std::string>& args);
}
