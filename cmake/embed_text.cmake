# Turns text files into a C++ source that holds each as a std::string_view constant, so that the
# program carries them without files beside it. Run as a script:
#   cmake -DOUT=<file.cpp> -DHEADER=<dir/file.h> -DNAMESPACE=<ns> \
#         -DENTRIES="Name=<path>|Name=<path>" -P embed_text.cmake
# Each Name becomes `extern const std::string_view Name;`, which HEADER declares.
set(body "")
string(REPLACE "|" ";" entries "${ENTRIES}")
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "const unsigned char ${name}Bytes[] = {\n    ${bytes}0x00};\n"
    "const std::string_view ${name}(reinterpret_cast<const char*>(${name}Bytes), ${size});\n\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated at build time by cmake/embed_text.cmake; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

${body}}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
