// The program's two icons as SVG text, built into the executable from res/icons/ (generated
// source): the program's mark and the sealed-container icon. The desktop data directory form of
// the shell command installs them; the Windows executable carries the same drawings as icon
// resources.
#pragma once

#include <string_view>

namespace ferroglyph::cli {

extern const std::string_view ProgramIconSvg;
extern const std::string_view ContainerIconSvg;

}  // namespace ferroglyph::cli
