/*
 * Splits and builds the text of revocation entries, and prunes a list of them by splitting each
 * one and testing its cut-off against the time that the caller passes in.
 */
#include "settings/RevokedSessions.h"

#include <charconv>

bool SplitRevokedSession(std::string_view text, CRevokedSessionText& entry)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        return false;
    const std::string_view digits = text.substr(colon + 1);
    int64_t cutOff = 0;
    // from_chars skips no blanks and reports overflow; comparing `end` as well refuses "60x",
    // which would otherwise read as 60.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), cutOff);
    if (error != std::errc() || end != digits.data() + digits.size() || cutOff < 0)
        return false;
    // The name is a view into `text`, valid only while the caller's buffer lives.
    entry.encodedUser = text.substr(0, colon);
    entry.cutOff = cutOff;
    return true;
}

std::string MakeRevocationEntry(std::string_view user, int64_t cutOff)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string entry;
    for (char ch : user)
    {
        const auto byte = static_cast<unsigned char>(ch);
        if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
            ch == '-' || ch == '_' || ch == '.')
        {
            entry += ch;
        }
        else
        {
            // A space, 0x20, becomes "%20"; the unsigned byte keeps both indexes within 0 to 15.
            const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
            entry.append(escape, 3);
        }
    }
    entry += ':';
    entry += std::to_string(cutOff);
    return entry;
}

bool DropSpentRevocations(CStringArray& entries, int64_t longestLifetime, int64_t now)
{
    CStringArray kept;
    for (const CString& text : entries)
    {
        CRevokedSessionText entry;
        if (!SplitRevokedSession(text.view(), entry) ||
            IsRevocationInForce(entry.cutOff, longestLifetime, now))
            kept.Add(text);
    }
    // Entries are only ever left out, so equal sizes mean that nothing changed.
    if (kept.GetSize() == entries.GetSize())
        return false;
    entries.Copy(kept);
    return true;
}
