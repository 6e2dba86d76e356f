// The built-in catalogues (signin/Assets.h), each read once, on first use.
#include "signin/Assets.h"
#include "signin/Catalogue.h"

namespace signin
{

namespace
{

// The built-in files are checked by msgfmt when they are built and by the tests.
CCatalogue Load(std::string_view mo)
{
    CCatalogue catalogue;
    catalogue.Read(mo);
    return catalogue;
}

} // namespace

std::string_view Translate(Language language, std::string_view message)
{
    static const CCatalogue english = Load(EnglishCatalogue());
    static const CCatalogue german = Load(GermanCatalogue());
    return (language == Language::German ? german : english).Find(message);
}

} // namespace signin
