// The pages of the login process, spelled once: the settings' path helpers (GetLoginPagePath,
// ...) join them to the virtual web path, and the filter's rules read the same table when its
// configuration is compiled. Each name begins with "/" and follows the virtual web path as it is.
// Below them, the rule of every login page for the address it sends the browser back to.
#pragma once

#include <string>
#include <string_view>

inline constexpr std::string_view kLoginPageName = "/owalogon.asp";
inline constexpr std::string_view kStyleSheetName = "/corvane.css";
inline constexpr std::string_view kImagePageName = "/image.asp";
inline constexpr std::string_view kMessagePageName = "/message.asp";
inline constexpr std::string_view kResetPageName = "/reset.asp";
inline constexpr std::string_view kCheckUserPageName = "/checkUser.asp";
inline constexpr std::string_view kLogoName = "/halvet-logo.gif";
// The OWA-auth page: a login-process path for everything below it, but the page itself (nothing
// after it) always needs a session.
inline constexpr std::string_view kOwaAuthPageName = "/owaauth.dll";
// The folder of the login pages' own programs: refused to everyone, exempt or not.
inline constexpr std::string_view kBinFolderName = "/bin";

// The login-process pages in the order in which the gate tests them: a request whose path
// begins with the virtual web path followed by one of them passes without a session cookie.
inline constexpr std::string_view kLoginProcessPages[] = {
    kLoginPageName, kStyleSheetName,    kImagePageName, kMessagePageName,
    kResetPageName, kCheckUserPageName, kLogoName,      kOwaAuthPageName,
};

// Passes without a session wherever it lies: browsers ask for it on their own, before any login.
inline constexpr std::string_view kFaviconPath = "/favicon.ico";

// True for a path on this site, where a login page may send the browser after a sign-in: one
// leading "/" not followed by "/" or "\" (which browsers read as another host), and no control
// bytes (which could split a header).
inline bool IsLocalPath(std::string_view path)
{
    if (path.empty() || path[0] != '/')
        return false;
    if (path.size() > 1 && (path[1] == '/' || path[1] == '\\'))
        return false;
    for (unsigned char ch : path)
    {
        if (ch < 0x20 || ch == 0x7f)
            return false;
    }
    return true;
}

// Where to send the user after a sign-in: the decoded return address when it is a local path,
// else `defaultPath` (itself only when it is local), else "/".
inline std::string ChooseReturnAddress(std::string_view decodedReturnAddress,
                                       std::string_view defaultPath)
{
    if (IsLocalPath(decodedReturnAddress))
        return std::string(decodedReturnAddress);
    if (IsLocalPath(defaultPath))
        return std::string(defaultPath);
    return "/";
}
