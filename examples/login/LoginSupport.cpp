/*
 * Takes apart what a browser sends to a login page and checks a password against a file of crypt
 * hashes. ParseForm cuts the body at its separators first and passes each piece to FormDecode,
 * while FindCookie returns cookie values undecoded. CheckPassword looks up the user's line and
 * hashes the typed password again with the stored salt. The functions share no state and can be
 * called in any order.
 */
#include "examples/login/LoginSupport.h"

#include "filter/SessionCookie.h"
#include "platform/text/Ascii.h"

#include <crypt.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace login
{

std::string FormDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        char ch = text[i];
        if (ch == '+')
        {
            out += ' ';
        }
        else if (ch == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
                 HexDigitValue(text[i + 2]) >= 0)
        {
            // For "%2B" this is 2 * 16 + 11 = 43, a "+". The result is not scanned again, so
            // "%252B" becomes "%2B" and no more.
            out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
            i += 2;
        }
        else
        {
            out += ch;
        }
    }
    return out;
}

std::map<std::string, std::string> ParseForm(std::string_view body)
{
    std::map<std::string, std::string> fields;
    while (!body.empty())
    {
        size_t amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty())
            continue;
        size_t eq = pair.find('=');
        // Decoding comes after the split, so an escaped separator stays in its value: "a=b%26c"
        // gives "b&c".
        std::string name = FormDecode(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1));
        // emplace leaves an existing entry alone, which is what makes the first of repeated names
        // count.
        fields.emplace(std::move(name), std::move(value));
    }
    return fields;
}

std::string FindCookie(std::string_view header, std::string_view name)
{
    while (!header.empty())
    {
        size_t semi = header.find(';');
        std::string_view item = TrimBlanks(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        size_t eq = item.find('=');
        // The split is at the first "=", so a value may contain more: "a=xy==" gives "xy==".
        if (eq != std::string_view::npos && TrimBlanks(item.substr(0, eq)) == name)
            return std::string(TrimBlanks(item.substr(eq + 1)));
    }
    return std::string();
}

PasswordCheck CheckPassword(const std::string& userFile, std::string_view user,
                            std::string_view password)
{
    std::ifstream in(userFile);
    if (!in)
        return PasswordCheck::FileUnreadable;
    // crypt_r reads a C string and would stop at a NUL, checking only the part before it.
    if (user.empty() || password.empty() || user.find(':') != std::string_view::npos ||
        password.find('\0') != std::string_view::npos)
        return PasswordCheck::Rejected;

    std::string line;
    // Stays empty when no line names the user, and the length test below then rejects it.
    std::string hash;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos || std::string_view(line).substr(0, colon) != user)
            continue;
        hash = line.substr(colon + 1);
        break;
    }
    // Only salted crypt schemes ("$id$..."); an empty or old DES hash is no protection.
    if (hash.size() < 4 || hash[0] != '$')
        return PasswordCheck::Rejected;

    auto data = std::make_unique<crypt_data>();
    // crypt_r requires zeroed data before its first use.
    std::memset(data.get(), 0, sizeof(crypt_data));
    std::string typed(password);
    // The stored hash doubles as the setting: crypt_r takes scheme and salt from its start, so the
    // right password reproduces the whole string.
    const char* result = crypt_r(typed.c_str(), hash.c_str(), data.get());
    if (result == nullptr || result[0] == '*')
        return PasswordCheck::Rejected;
    return ConstantTimeEquals(result, hash) ? PasswordCheck::Accepted : PasswordCheck::Rejected;
}

} // namespace login
