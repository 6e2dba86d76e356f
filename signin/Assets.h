#pragma once
// The style sheet and the logo of the pages, built into the program from examples/login.

#include <string_view>

namespace signin
{

std::string_view StyleSheet();
std::string_view Logo();

} // namespace signin
