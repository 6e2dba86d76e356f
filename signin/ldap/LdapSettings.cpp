// The directory back end's options from the settings (the SigninLdap... keys).
#include "signin/ldap/LdapBackend.h"

#include "platform/text/Ascii.h"
#include "settings/CSettings.h"
#include "signin/ldap/LdapText.h"

namespace signin
{

namespace
{

// Strips blanks and tabs only; other white space such as a line end stays part of the value. The
// result is a new string, so it doesn't depend on the text passed in.
std::string Trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    // Empty or all-blank text has to leave here: substr with npos as its start would throw
    // std::out_of_range.
    if (first == std::string_view::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// URIs separated by blanks or commas, as ldap.conf's URI takes them.
std::vector<std::string> SplitUris(const std::string& text)
{
    std::vector<std::string> uris;
    size_t start = 0;
    while (start < text.size())
    {
        const size_t end = text.find_first_of(" \t,", start);
        const std::string uri = text.substr(start, end == std::string::npos ? end : end - start);
        if (!uri.empty())
            uris.push_back(uri);
        // The last URI has no separator after it. Going on would wrap npos + 1 to 0 and start over
        // at the first URI without end.
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return uris;
}

// Group DNs separated by ";"; an escaped "\;" inside a DN stays part of it.
std::vector<std::string> SplitGroups(const std::string& text)
{
    std::vector<std::string> groups;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // The backslash and the byte after it are copied as a pair, so that byte never reaches the
        // ";" test. The backslash is kept because it belongs to the DN's own escaping. Pairing
        // also means that in "a\\;b" the two backslashes go together and the ";" still separates.
        // A lone backslash at the very end is copied like any other byte.
        if (text[i] == '\\' && i + 1 < text.size())
        {
            current += text[i];
            current += text[++i];
        }
        else if (text[i] == ';')
        {
            if (!Trimmed(current).empty())
                groups.push_back(Trimmed(current));
            current.clear();
        }
        else
            current += text[i];
    }
    // The last group has no ";" after it, so it is added here; a trailing ";" adds nothing.
    if (!Trimmed(current).empty())
        groups.push_back(Trimmed(current));
    return groups;
}

} // namespace

bool LdapOptionsFromSettings(CSettings& settings, LdapOptions& options, std::string& error)
{
    // Nothing from an earlier call survives. On a false return the options are already partly
    // filled in, so the caller must not use them.
    options = LdapOptions();
    options.uris = SplitUris(settings.GetSigninLdapUri().str());
    options.requireTls = settings.GetSigninLdapRequireTls();
    options.caFile = settings.GetSigninLdapCaFile().str();
    options.connectTimeoutMs = settings.GetSigninLdapConnectTimeout();
    options.operationTimeoutMs = settings.GetSigninLdapTimeout();
    options.followReferrals = settings.GetSigninLdapFollowReferrals();
    options.userDnTemplate = settings.GetSigninLdapUserDnTemplate().str();
    options.searchBase = settings.GetSigninLdapSearchBase().str();
    options.searchFilter = settings.GetSigninLdapSearchFilter().str();
    options.bindDn = settings.GetSigninLdapBindDn().str();
    options.bindPasswordFile = settings.GetSigninLdapBindPasswordFile().str();
    options.nameAttribute = settings.GetSigninLdapNameAttribute().str();
    options.groups = SplitGroups(settings.GetSigninLdapGroups().str());
    options.nestingDepth = settings.GetSigninLdapNestingDepth();
    options.groupBase = settings.GetSigninLdapGroupBase().str();

    const std::string attribute = settings.GetSigninLdapGroupAttribute().str();
    if (AsciiEqualsNoCase(attribute, "memberOf"))
        options.groupAttribute = LdapGroupAttribute::MemberOf;
    else if (AsciiEqualsNoCase(attribute, "member"))
        options.groupAttribute = LdapGroupAttribute::Member;
    else
    {
        error = "SigninLdapGroupAttribute \"" + attribute + "\": must be memberOf or member";
        return false;
    }
    const std::string nesting = settings.GetSigninLdapNesting().str();
    if (AsciiEqualsNoCase(nesting, "none"))
        options.nesting = LdapNesting::None;
    else if (AsciiEqualsNoCase(nesting, "service"))
        options.nesting = LdapNesting::Service;
    else if (AsciiEqualsNoCase(nesting, "ad"))
        options.nesting = LdapNesting::ActiveDirectory;
    else
    {
        error = "SigninLdapNesting \"" + nesting + "\": must be none, service or ad";
        return false;
    }
    for (const std::string& uri : options.uris)
    {
        if (uri.rfind("ldap://", 0) != 0 && uri.rfind("ldaps://", 0) != 0 &&
            uri.rfind("ldapi://", 0) != 0)
        {
            error = "SigninLdapUri \"" + uri + "\": must be an ldap://, ldaps:// or ldapi:// URI";
            return false;
        }
    }
    return true;
}

} // namespace signin
