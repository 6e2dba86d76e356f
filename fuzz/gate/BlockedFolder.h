// The fuzzers' oracle for the blocked folder: a path lies under it when any server's reading of
// the path does, with runs of slashes merged: the gate's own reading, and those of servers that
// take a backslash as a name character or keep empty segments (see filter/RequestPath.h).
#pragma once

#include "FuzzProperty.h"
#include "filter/RequestPath.h"

#include <string_view>

inline bool UnderBlockedFolder(std::string_view text, RequestPathInput input)
{
    for (const bool backslashIsName : {false, true})
    {
        for (const bool keepsEmptySegments : {false, true})
        {
            const CRequestPath reading(text, input, {backslashIsName, keepsEmptySegments});
            if (BeginsWithMergingSlashes(reading.View(), "/exchweb/bin/auth/bin"))
                return true;
        }
    }
    return false;
}
