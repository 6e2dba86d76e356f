/*
 * Turns the SigninBackend setting into a working back end by looking its text up in a table whose
 * rows pair a name with a function that reads settings and builds that back end. Only the matching
 * row's function runs, so a bad LDAP key does not stop a service set to "file". The lookup and the
 * list of names in its error text walk the same table, so a new row serves both.
 */
#include "signin/Backends.h"

#include "settings/CSettings.h"
#include "signin/FileBackend.h"
#include "signin/ldap/LdapBackend.h"
#include "signin/pam/PamBackend.h"

#include <functional>
#include <string_view>

namespace signin
{

namespace
{

struct BackendMaker
{
    std::string_view name;
    std::function<std::unique_ptr<IAuthBackend>(CSettings&, std::string&)> make;
};

// One row per back end.
const BackendMaker kBackends[] = {
    {"file",
     [](CSettings& settings, std::string& error) -> std::unique_ptr<IAuthBackend>
     {
         const CString path = settings.GetSigninPasswordFile();
         // Refused here so that the error names the key, before any back end is made.
         if (path.IsEmpty())
         {
             error = "SigninPasswordFile is empty";
             return nullptr;
         }
         return std::make_unique<CFileBackend>(std::string(path.view()));
     }},
    {"pam",
     [](CSettings& settings, std::string& error) -> std::unique_ptr<IAuthBackend>
     { return MakePamBackend(PamOptionsFromSettings(settings), error); }},
    {"ldap",
     [](CSettings& settings, std::string& error) -> std::unique_ptr<IAuthBackend>
     {
         // The maker runs only on options that were read successfully.
         LdapOptions options;
         if (!LdapOptionsFromSettings(settings, options, error))
             return nullptr;
         return MakeLdapBackend(options, error);
     }},
};

} // namespace

std::unique_ptr<IAuthBackend> MakeBackend(CSettings& settings, std::string& error)
{
    const CString name = settings.GetSigninBackend();
    for (const BackendMaker& maker : kBackends)
    {
        // The match is exact: "LDAP" finds no row and ends in the error below.
        if (maker.name == name.view())
            return maker.make(settings, error);
    }
    error = "SigninBackend \"" + std::string(name.view()) + "\" is none of " + BackendNames();
    return nullptr;
}

std::string BackendNames()
{
    std::string names;
    for (const BackendMaker& maker : kBackends)
    {
        if (!names.empty())
            names += ", ";
        names += maker.name;
    }
    return names;
}

} // namespace signin
