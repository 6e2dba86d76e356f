# Writes OUTPUT, a C++ file that defines signin::StyleSheet() and signin::Logo() with the bytes of
# STYLE_SHEET and LOGO. Run as cmake -P at build time.
function(bytes_of path out)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR count "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  set(${out} "${body}" PARENT_SCOPE)
  set(${out}_count ${count} PARENT_SCOPE)
endfunction()
bytes_of("${STYLE_SHEET}" css)
bytes_of("${LOGO}" gif)
file(WRITE "${OUTPUT}.tmp" "// Generated from the login pages' files; do not edit.
#include \"signin/Assets.h\"

namespace signin
{
namespace
{
const char kStyleSheet[] = {${css} 0};
const char kLogo[] = {${gif} 0};
} // namespace
std::string_view StyleSheet() { return std::string_view(kStyleSheet, ${css_count}); }
std::string_view Logo() { return std::string_view(kLogo, ${gif_count}); }
} // namespace signin
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
