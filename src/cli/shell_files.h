// The files the shell command installs, built into the executable from res/ (generated source):
// the program's mark and the sealed-container icon as SVG text, and the shared-mime-info type of
// .fgly. The Linux packages install the same files; the Windows executable carries the same
// drawings as icon resources.
#pragma once

#include <string_view>

namespace ferroglyph::cli {

extern const std::string_view ProgramIconSvg;
extern const std::string_view ContainerIconSvg;
extern const std::string_view MimeInfoXml;

}  // namespace ferroglyph::cli
