# Script mode: writes OUT, a C++ file defining server::web::Files(), the
# files under BASE named in FILES (a ;-separated list of paths relative to
# BASE) as byte arrays, so the service carries its web page inside its binary.
#   cmake -DOUT=... -DBASE=... -DFILES=... -P EmbedFiles.cmake
set(body "")
set(table "")
set(i 0)
foreach(rel IN LISTS FILES)
  file(READ ${BASE}/${rel} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Keep lines short for the compiler's diagnostics and the reader.
  string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',){20}))" "\\1\n" bytes "${bytes}")
  string(APPEND body "constexpr char file${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"/${rel}\", {file${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from the files under web/ by cmake/EmbedFiles.cmake. Do not edit.
#include \"server/web_files.h\"

namespace signal_server::web {
namespace {
${body}
constexpr EmbeddedFile files[] = {
${table}};
}  // namespace

std::span<const EmbeddedFile> Files() { return files; }

}  // namespace signal_server::web
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
