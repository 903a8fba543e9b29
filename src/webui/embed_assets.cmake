# Turns the interface's files into a C++ source holding each as a byte array under its name, so
# that the program needs no files beside it. Run as a script:
#   cmake -DOUT=<file.cpp> -DBASE=<dir> -DNAMES="assets/index.html;..." -P embed_assets.cmake
set(entries "")
set(arrays "")
set(i 0)
foreach(name IN LISTS NAMES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char file${i}[] = {\n    ${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", {reinterpret_cast<const char*>(file${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the interface's files at build time; do not edit.
#include \"webui/assets.h\"

namespace ferroglyph::webui {
namespace {
${arrays}}  // namespace

const std::vector<EmbeddedFile>& embeddedFiles() {
  static const std::vector<EmbeddedFile> files = {
${entries}  };
  return files;
}

}  // namespace ferroglyph::webui
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
