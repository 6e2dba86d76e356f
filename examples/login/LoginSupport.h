// Helpers of the sample login page: form and cookie parsing, HTML escaping, the check of a
// user name and password against an htpasswd file, and the choice of the return address.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace login
{

// Escapes & < > " ' so the text can go into HTML content and attribute values.
std::string HtmlEscape(std::string_view text);

// Decodes one application/x-www-form-urlencoded field: "+" is a blank, %XX the byte XX;
// malformed escapes are kept as they are.
std::string FormDecode(std::string_view text);

// Fields of an application/x-www-form-urlencoded body; the first of repeated names counts.
std::map<std::string, std::string> ParseForm(std::string_view body);

// The value of cookie `name` in a Cookie header ("a=1; b=2"), matched by its whole name;
// empty when absent.
std::string FindCookie(std::string_view header, std::string_view name);

// True for a path on this site: one leading "/", not followed by "/" or "\" (which browsers
// read as another host), and no control characters (which could split a header).
bool IsLocalPath(std::string_view path);

// Where to send the user after a successful login: the decoded return address when it is a
// local path, else `defaultPath` (itself only when it is local, else "/").
std::string ChooseReturnAddress(std::string_view decodedReturnAddress,
                                std::string_view defaultPath);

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
