# Compresses the page's files with gzip and writes them into a C++ source as byte arrays.
# Usage: cmake -DOUTPUT=page_assets.cpp -DWORK_DIR=dir -DFILES="a;b;c" -P embed_page.cmake
# The gzip header's timestamp (bytes 4–7) is zeroed so the output depends only on the files.

set(body "")
set(table "")
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" ident)
  set(gz "${WORK_DIR}/${name}.gz")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  file(ARCHIVE_CREATE OUTPUT "${gz}" PATHS "${file}" FORMAT raw COMPRESSION GZip)
  file(READ "${gz}" hex HEX)
  string(SUBSTRING "${hex}" 0 8 head)
  string(SUBSTRING "${hex}" 16 -1 tail)
  set(hex "${head}00000000${tail}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char k_${ident}[] = {${bytes}};\n")
  string(APPEND table "    {\"/${name}\", k_${ident}, sizeof(k_${ident})},\n")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated from ladderline_gui/page by cmake/embed_page.cmake. Do not edit.
#include \"shell/page_assets.hpp\"

namespace ladderline::gui {
namespace {
${body}
const EmbeddedFile kFiles[] = {
${table}};
}  // namespace

std::span<const EmbeddedFile> embedded_page_files() { return kFiles; }

}  // namespace ladderline::gui
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
