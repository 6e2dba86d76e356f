// The pages of the login process, spelled once: the settings' path helpers (GetLoginPagePath,
// ...) join them to the virtual web path, and the filter's rules read the same table when its
// configuration is compiled. Each name begins with "/" and follows the virtual web path as it is.
#pragma once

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
