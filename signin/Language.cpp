#include "signin/Language.h"

#include "platform/text/Ascii.h"

#include <cstddef>

namespace signin
{

namespace
{

constexpr int kRefused = -1;

// A range names `language` ("de") itself or one of its regional forms ("de-AT").
bool Names(std::string_view range, std::string_view language)
{
    if (range.size() < language.size() ||
        !AsciiEqualsNoCase(range.substr(0, language.size()), language))
        return false;
    return range.size() == language.size() || range[language.size()] == '-';
}

// A qvalue ("1", "0.5", "1.000") in thousandths, or kRefused when it is not one.
int ParseQuality(std::string_view text)
{
    if (text.empty() || (text[0] != '0' && text[0] != '1'))
        return kRefused;
    int value = (text[0] - '0') * 1000;
    if (text.size() == 1)
        return value;
    if (text[1] != '.' || text.size() > 5)
        return kRefused;
    int scale = 100;
    for (size_t i = 2; i < text.size(); ++i, scale /= 10)
    {
        if (text[i] < '0' || text[i] > '9')
            return kRefused;
        value += (text[i] - '0') * scale;
    }
    return value <= 1000 ? value : kRefused;
}

// What the header says about one language: its q-value (the most specific range that names it
// decides, "*" only when none does) and the position of that range.
struct Preference
{
    int quality = kRefused;
    size_t position = 0;
    bool specific = false;
};

void Consider(Preference& preference, bool specific, int quality, size_t position)
{
    if (preference.specific && !specific)
        return;
    if (preference.quality != kRefused && preference.specific == specific)
        return; // the first range of the same kind counts
    preference = {quality, position, specific};
}

} // namespace

Language ChooseLanguage(std::string_view header)
{
    Preference german, english;
    size_t position = 0;
    while (!header.empty())
    {
        const size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        const size_t semicolon = item.find(';');
        const std::string_view range = TrimBlanks(item.substr(0, semicolon));
        if (range.empty())
            continue;
        int quality = 1000;
        if (semicolon != std::string_view::npos)
        {
            // Only "q=" is defined for this header ("de;q=0.8"); anything after it is ignored.
            std::string_view weight = item.substr(semicolon + 1);
            weight = TrimBlanks(weight.substr(0, weight.find(';')));
            if (weight.size() < 2 || AsciiToLower(weight[0]) != 'q' || weight[1] != '=')
                continue;
            quality = ParseQuality(TrimBlanks(weight.substr(2)));
            if (quality == kRefused)
                continue;
        }
        ++position;
        if (range == "*")
        {
            Consider(german, false, quality, position);
            Consider(english, false, quality, position);
        }
        else if (Names(range, "de"))
            Consider(german, true, quality, position);
        else if (Names(range, "en"))
            Consider(english, true, quality, position);
    }
    const bool germanWanted = german.quality > 0;
    const bool englishWanted = english.quality > 0;
    if (germanWanted && (!englishWanted || german.quality > english.quality ||
                         (german.quality == english.quality && german.position < english.position)))
        return Language::German;
    return Language::English;
}

const char* LanguageTag(Language language) { return language == Language::German ? "de" : "en"; }

} // namespace signin
