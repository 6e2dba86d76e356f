// The built-in catalogues (signin/Assets.h), each read once, on first use.
#include "signin/Assets.h"
#include "signin/Catalogue.h"

namespace signin
{

std::string_view Translate(Language language, std::string_view message)
{
    // Read once, on first use; the built-in files are checked by msgfmt and by the tests.
    static const CCatalogue english = []
    {
        CCatalogue catalogue;
        catalogue.Read(EnglishCatalogue());
        return catalogue;
    }();
    static const CCatalogue german = []
    {
        CCatalogue catalogue;
        catalogue.Read(GermanCatalogue());
        return catalogue;
    }();
    return (language == Language::German ? german : english).Find(message);
}

} // namespace signin
