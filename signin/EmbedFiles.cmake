# Writes OUTPUT, a C++ file that defines, for each NAME=PATH of FILES, signin::NAME() returning
# the bytes of PATH (the functions of signin/Assets.h). Run as cmake -P at build time.
set(functions "")
foreach(entry IN LISTS FILES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR count "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  string(APPEND functions "
namespace
{
const char k${name}[] = {${body} 0};
} // namespace
std::string_view ${name}() { return std::string_view(k${name}, ${count}); }
")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from the files the service builds in; do not edit.
#include \"signin/Assets.h\"

namespace signin
{
${functions}
} // namespace signin
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
