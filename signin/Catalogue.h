#pragma once
// The service's messages in each language of its pages, from the gettext catalogue built into
// the program (signin/po/*.po, compiled with msgfmt when the service is built).
//
// The catalogue is read here rather than through libintl: gettext() picks its translation by
// the process's locale (or a thread's uselocale()), which needs the language's locale generated
// on the machine, and the answer to each request is in the language that request asks for.
// Reading the compiled .mo file ourselves serves both languages side by side from any thread,
// whatever locales the machine has.

#include "signin/Language.h"

#include <string_view>
#include <unordered_map>

namespace signin
{

// Marks a message for xgettext (-kN_) where it is written; translated when a page is made.
constexpr const char* N_(const char* message) { return message; }

// The messages of one compiled catalogue (GNU .mo format), looked up by their English text.
class CCatalogue
{
public:
    // Reads `mo`, which must outlive the catalogue (the texts are not copied). False, with an
    // empty catalogue, when `mo` is not a well-formed .mo file.
    bool Read(std::string_view mo);

    // The translation of `message`, or `message` itself when the catalogue has none.
    std::string_view Find(std::string_view message) const;

    size_t Size() const { return m_texts.size(); }

private:
    std::unordered_map<std::string_view, std::string_view> m_texts;
};

// `message` (its English text, as marked with N_) in `language`.
std::string_view Translate(Language language, std::string_view message);

} // namespace signin
