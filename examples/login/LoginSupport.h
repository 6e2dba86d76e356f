// Helpers of the sample login page: form and cookie parsing and the check of a user name and
// password against an htpasswd file. HTML escaping (platform/text/HtmlText.h) and the choice of
// the return address (settings/LoginPages.h) are shared with the sign-in service.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace login
{

// Decodes one application/x-www-form-urlencoded field: "+" is a blank, %XX the byte XX;
// malformed escapes are kept as they are.
std::string FormDecode(std::string_view text);

// Fields of an application/x-www-form-urlencoded body; the first of repeated names counts.
std::map<std::string, std::string> ParseForm(std::string_view body);

// The value of cookie `name` in a Cookie header ("a=1; b=2"), matched by its whole name;
// empty when absent.
std::string FindCookie(std::string_view header, std::string_view name);

enum class PasswordCheck
{
    Accepted,
    Rejected,
    FileUnreadable
};

// Checks `user` and `password` against an htpasswd file whose lines are "name:hash" with a
// hash that crypt(3) understands (bcrypt from "htpasswd -B", say). Unknown users, empty
// passwords and unusable hashes are rejected.
PasswordCheck CheckPassword(const std::string& userFile, std::string_view user,
                            std::string_view password);

} // namespace login
