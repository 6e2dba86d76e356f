#pragma once
// The language of the service's pages, chosen per request from the client's Accept-Language.

#include <string_view>

namespace signin
{

enum class Language
{
    English,
    German,
};

// The language the client prefers among those the pages speak: the highest q-value wins, an
// earlier range on a tie; "de" and "de-..." ranges are German, "en" and "en-..." English, "*"
// either (English first); q=0 refuses a language. English when nothing acceptable is named, for
// a missing header and for one that cannot be read.
Language ChooseLanguage(std::string_view acceptLanguage);

// The language's tag for the page's lang attribute and Content-Language: "en", "de".
const char* LanguageTag(Language language);

} // namespace signin
