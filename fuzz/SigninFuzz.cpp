// What a client or a file hands the sign-in service's text readers: an Accept-Language header of
// any bytes, and a message catalogue of any bytes (the reader checks every offset itself).
#include "signin/Catalogue.h"
#include "signin/Language.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const signin::Language language = signin::ChooseLanguage(text);
    if (language != signin::Language::English && language != signin::Language::German)
        __builtin_trap();
    signin::CCatalogue catalogue;
    if (catalogue.Read(text))
    {
        // Every text found lies inside the input.
        constexpr std::string_view kMessage = "Sign in";
        const std::string_view found = catalogue.Find(kMessage);
        if (found.data() != kMessage.data() &&
            (found.data() < text.data() || found.data() + found.size() > text.data() + size))
            __builtin_trap();
    }
    else if (catalogue.Size() != 0)
        __builtin_trap();
    return 0;
}
