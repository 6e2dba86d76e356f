// What the gate fuzzers share: stopping on a broken property, so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

inline void Check(bool ok, const char* what)
{
    if (!ok)
    {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

inline bool BeginsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Whether `text`, with every run of "/" read as one, begins with `prefix`.
inline bool BeginsWithMergingSlashes(std::string_view text, std::string_view prefix)
{
    std::string merged;
    for (char ch : text)
    {
        if (!(ch == '/' && !merged.empty() && merged.back() == '/'))
            merged += ch;
    }
    return BeginsWith(merged, prefix);
}
