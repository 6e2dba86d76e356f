// nginx's reading of a request path: the path it maps to a location and serves (r->uri), made as
// nginx 1.22 makes it from the request target, for the tests and the fuzzer of the gate. The
// module itself never computes it (nginx hands it r->uri); the end-to-end tests compare this
// reading with the one nginx gives the filter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nginx_reading
{

// The path nginx serves for request target `target` (the origin form "/path?query", or the
// absolute form "scheme://authority/path?query"), under merge_slashes on or off: escapes
// decoded (a decoded "%", "#" or "?" stays a plain byte, any other takes its part, so "%2F" is a
// slash and "%2e" a dot), "." and ".." segments resolved, slash runs merged when merging, the
// query and a fragment cut off. Nothing when nginx refuses the request itself (400): a bad or
// unfinished escape, an escaped zero byte, a ".." above the root, a target it does not parse.
std::optional<std::string> ServedPath(std::string_view target, bool mergeSlashes);

} // namespace nginx_reading
