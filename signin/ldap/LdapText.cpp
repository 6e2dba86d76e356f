/*
 * Builds the DN and filter texts for directory requests and the keys by which DNs are compared.
 * The functions share no state and return new strings. ExpandUser inserts its value as it is, so
 * the value must first pass through EscapeDnValue for a DN or EscapeFilterValue for a filter.
 * InChainFilter and MemberFilter escape for themselves and take plain DNs; escaping twice would
 * turn "\2A" into "\5C2A" and change the value.
 */
#include "signin/ldap/LdapText.h"

#include "platform/text/Ascii.h"

#include <ldap.h>

namespace signin::ldaptext
{

namespace
{

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHex(std::string& out, unsigned char byte)
{
    out += '\\';
    // The high four bits come first: "*" is 0x2A, so it becomes "\2A".
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
}

} // namespace

std::string EscapeDnValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 8);
    for (size_t i = 0; i < value.size(); ++i)
    {
        // Where char is signed, UTF-8 bytes are negative and would pass for control bytes in the
        // test below.
        const unsigned char c = static_cast<unsigned char>(value[i]);
        const bool first = i == 0;
        const bool last = i + 1 == value.size();
        if (c < 0x20 || c == 0x7f)
            AppendHex(out, c);
        else if (c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' ||
                 c == ';' || c == '=' || (first && (c == ' ' || c == '#')) || (last && c == ' '))
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string EscapeFilterValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 8);
    for (const char ch : value)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c < 0x20 || c >= 0x7f)
            AppendHex(out, c);
        else
            out += ch;
    }
    return out;
}

std::string ExpandUser(std::string_view pattern, std::string_view value)
{
    static constexpr std::string_view kPlaceholder = "{user}";
    std::string out;
    size_t start = 0;
    for (;;)
    {
        const size_t at = pattern.find(kPlaceholder, start);
        if (at == std::string_view::npos)
            break;
        out.append(pattern.substr(start, at - start));
        out.append(value);
        // The search goes on in the pattern, not in the output, so a "{user}" inside the value
        // isn't expanded again.
        start = at + kPlaceholder.size();
    }
    out.append(pattern.substr(start));
    return out;
}

bool HasControlBytes(std::string_view text)
{
    for (const char ch : text)
    {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

std::string InChainFilter(const std::vector<std::string>& groups)
{
    std::string terms;
    for (const std::string& group : groups)
        terms += "(memberOf:1.2.840.113556.1.4.1941:=" + EscapeFilterValue(group) + ")";
    // A single term stands without "(|...)"; an empty list gives "(|)".
    return groups.size() == 1 ? terms : "(|" + terms + ")";
}

std::string MemberFilter(const std::vector<std::string>& members)
{
    std::string filter = "(|";
    for (const std::string& member : members)
    {
        const std::string value = EscapeFilterValue(member);
        filter += "(member=" + value + ")(uniqueMember=" + value + ")";
    }
    return filter + ")";
}

std::string DnKey(std::string_view dn)
{
    // The library needs NUL-terminated text, which a string_view doesn't promise.
    std::string text(dn);
    char* normal = nullptr;
    if (ldap_dn_normalize(text.c_str(), LDAP_DN_FORMAT_LDAP, &normal, LDAP_DN_FORMAT_LDAPV3) ==
            LDAP_SUCCESS &&
        normal != nullptr)
    {
        // Copied before the library's buffer is freed. When parsing fails, `text` still holds the
        // DN as given.
        text = normal;
        ldap_memfree(normal);
    }
    for (char& c : text)
        c = AsciiToLower(c);
    return text;
}

} // namespace signin::ldaptext
