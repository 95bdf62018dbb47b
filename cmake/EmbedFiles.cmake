# cmake -D OUTPUT=<file.cpp> -D PREFIX=<url prefix> -D FILES="<a|b|...>" -P EmbedFiles.cmake
#
# Writes a C++ source that holds each file's bytes as an array, with its path
# under PREFIX and its media type (by extension), for UiAssets()
# (src/simulator/server/ui_assets.h). Run by the build whenever a file changes.
string(REPLACE "|" ";" FILES "${FILES}")
set(types_html "text/html; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_svg "image/svg+xml")
set(types_png "image/png")

set(arrays "")
set(rows "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  get_filename_component(ext ${file} LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  set(type "${types_${ext}}")
  if(type STREQUAL "")
    set(type "application/octet-stream")
  endif()
  file(READ ${file} hex HEX)
  file(SIZE ${file} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND rows "    {\"${PREFIX}${name}\", \"${type}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Made by cmake/EmbedFiles.cmake from src/simulator/server/ui/; do not edit.
#include \"simulator/server/ui_assets.h\"

namespace kelvox::sim {
namespace {
${arrays}
const UiAsset kAssets[] = {
${rows}};
}  // namespace

std::span<const UiAsset> UiAssets() { return kAssets; }

}  // namespace kelvox::sim
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
