/*
 * Turns the locale environment variables into a Windows language identifier. The first variable
 * that is set and not empty decides alone; its value is stripped to language and country, looked
 * up whole, then by language only, and US English is the answer when nothing fits.
 */
#include "platform/version/VersionInfo.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

struct Locale
{
    const char* name; // language, or language_COUNTRY
    LANGID id;
};

// Locales with their own Windows identifier; a language alone stands for its default country.
const Locale kLocales[] = {
    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_IE", 0x1809},
    {"en_NZ", 0x1409}, {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"fr_FR", 0x040C},
    {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"es_ES", 0x0C0A}, {"es_MX", 0x080A},
    {"it_IT", 0x0410}, {"it_CH", 0x0810}, {"nl_NL", 0x0413}, {"nl_BE", 0x0813}, {"pt_BR", 0x0416},
    {"pt_PT", 0x0816}, {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"sv_SE", 0x041D},
    {"sv_FI", 0x081D}, {"en", 0x0409},    {"de", 0x0407},    {"fr", 0x040C},    {"es", 0x0C0A},
    {"it", 0x0410},    {"nl", 0x0413},    {"pt", 0x0416},    {"zh", 0x0804},    {"sv", 0x041D},
    {"ja", 0x0411},    {"ko", 0x0412},    {"ru", 0x0419},    {"pl", 0x0415},    {"cs", 0x0405},
    {"da", 0x0406},    {"fi", 0x040B},    {"nb", 0x0414},    {"no", 0x0414},    {"hu", 0x040E},
    {"tr", 0x041F},    {"el", 0x0408},    {"he", 0x040D},    {"ar", 0x0401},    {"uk", 0x0422},
};

const LANGID kDefault = 0x0409;

// Returns 0 for a miss, which no table entry has as its id, so callers can test the result
// directly. The match is exact and case-sensitive.
LANGID Find(const std::string& name)
{
    for (const Locale& locale : kLocales)
        if (name == locale.name)
            return locale.id;
    return 0;
}

} // namespace

LANGID GetUserDefaultLangID()
{
    const char* value = nullptr;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0')
            break;
    }
    if (value == nullptr || value[0] == '\0')
        return kDefault;
    // language[_COUNTRY][.codeset][@modifier]
    std::string locale(value);
    // "de_AT.UTF-8@euro" becomes "de_AT" and gives 0x0C07; without either mark the whole value is
    // kept.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (LANGID id = Find(locale))
        return id;
    // "de_LU" is not in the table, so "de" gives 0x0407; "C" misses both times and falls to the
    // default.
    if (LANGID id = Find(locale.substr(0, locale.find('_'))))
        return id;
    return kDefault;
}
