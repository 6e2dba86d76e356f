#pragma once
// The files built into the program, so that the service reads none from disk: the pages' style
// sheet and logo (from examples/login) and the compiled message catalogues (signin/po).

#include <string_view>

namespace signin
{

std::string_view StyleSheet();
std::string_view Logo();
std::string_view EnglishCatalogue();
std::string_view GermanCatalogue();

} // namespace signin
