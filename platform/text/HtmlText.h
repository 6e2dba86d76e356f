// Text put into an HTML page: content or a quoted attribute value.
#pragma once

#include <string>
#include <string_view>

// Escapes & < > " ' so the text can go into HTML content and attribute values (either quote);
// every other byte stays as it is.
std::string HtmlEscape(std::string_view text);
