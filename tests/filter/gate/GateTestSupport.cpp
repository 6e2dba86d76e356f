/*
 * Builds the expected values the gate tests compare against and runs requests through a real
 * filter. The signature, the name encoding and the cookie value are worked out here by plain
 * string code and libcrypto, so a mistake in the filter's own code does not repeat itself in the
 * expectation. The rig's constructor writes a configuration to disk, loads it and hands it to the
 * filter; each run then resets the host, describes one request to it and returns the filter's
 * status.
 */
#include "GateTestSupport.h"

#include "platform/text/HtmlText.h"
#include "platform/text/StringResources.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// The filter class's start-up, linked in with it, loads its description from the program's table.
const STRING_RESOURCE* ModuleStringTable(size_t* count)
{
    // Static, because the caller receives a pointer to the table that must outlive this call.
    static const STRING_RESOURCE strings[] = {{101, "Corvane Filter"}};
    *count = 1;
    return strings;
}

std::string ReferenceMd5Hex(const std::string& bytes)
{
    // The buffer fits the largest digest libcrypto offers; only the `size` bytes reported back are
    // turned into text.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 unavailable");
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i)
    {
        // High half first: byte 0x3f gives "3", then "f".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string ReferenceSignature(const std::string& secret, int64_t expiry, const std::string& user)
{
    // The inner digest goes in as its 32 hex characters, not as 16 raw bytes.
    return ReferenceMd5Hex(secret + ReferenceMd5Hex(secret + std::to_string(expiry) + user));
}

std::string ReferenceNameEncode(const std::string& name)
{
    static const std::string keep = "-_.!*'(),$";
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (char ch : name)
    {
        // Without the cast, a byte from 0x80 up could be negative and index outside `hex`. A space
        // (0x20) becomes "%20".
        unsigned char byte = static_cast<unsigned char>(ch);
        bool alnum = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                     (byte >= 'A' && byte <= 'Z');
        if (alnum || keep.find(ch) != std::string::npos)
        {
            text += ch;
        }
        else
        {
            text += '%';
            text += hex[byte >> 4];
            text += hex[byte & 15];
        }
    }
    return text;
}

std::string ReferenceCookie(int64_t expiry, const std::string& user, const std::string& secret)
{
    // No separators: the signature is 32 characters, so the expiry starts at offset 32. For alice
    // at kNow the value ends in "1800000000alice".
    return ReferenceSignature(secret, expiry, user) + std::to_string(expiry) +
           ReferenceNameEncode(user);
}

std::string RedirectBytes(const std::string& returnAddress, const std::string& location)
{
    return "HTTP/1.1 302 Object moved\r\nLocation: " + location +
           "\r\nSet-Cookie: CORVANE_URL=" + returnAddress + "; path=/;\r\n\r\n";
}

std::string SessionCookieLine(const std::string& value, bool secure)
{
    return "Set-Cookie: CORVANE=" + value + "; path=/; HttpOnly; SameSite=Lax" +
           (secure ? "; Secure" : "") + "\r\n";
}

std::string TestingLine(const std::string& url) { return "Testing path: " + url + "\n"; }

CConfig DefaultConfig() { return {{"CookieSecret", kSecret}}; }

CGateRig::CGateRig(const CConfig& config, int64_t now) : m_clock(now)
{
    std::ofstream file(m_dir.Path() + "/config.xml", std::ios::binary);
    file << "<?xml version=\"1.0\"?>\n<configuration>\n  <Corvane>\n";
    // HTML's escapes are XML's: the values read back as they are.
    for (const auto& [key, value] : config)
        file << "    <property name=\"" << key << "\" value=\"" << HtmlEscape(value) << "\"/>\n";
    file << "  </Corvane>\n</configuration>\n";
    // Closing flushes the buffered text, so that Load() reads the whole file.
    file.close();

    auto settings = std::make_unique<CLocalSettings>(CString(m_dir.Path().c_str()), m_clock);
    if (!settings->Load())
        throw std::runtime_error("settings did not load");
    // Taken before the move below empties `settings`; the object itself stays at the same address.
    m_settings = settings.get();
    // As start-up leaves the filter: its configuration compiled from the loaded settings.
    m_filter = std::make_unique<COstragate>(m_clock);
    m_filter->AttachSettings(std::move(settings));
}

CGateRig::~CGateRig() = default;

DWORD CGateRig::Run(const CRequest& request)
{
    // Must come first, or it would wipe the request being set up.
    m_host.Reset();
    m_host.SetUrl(request.url);
    if (request.urlUnreadable)
        m_host.MakeUnreadable("URL");
    if (!request.address.empty())
        m_host.SetClientAddress(request.address);
    if (!request.cookie.empty())
        m_host.SetRequestHeader("Cookie:", request.cookie);
    for (const auto& [name, value] : request.headers)
        m_host.SetRequestHeader(name, value);
    // Tested for presence, not for emptiness: an empty server path is still handed to the host,
    // unlike an empty cookie or address.
    if (request.serverUrl)
        m_host.SetServerUrl(*request.serverUrl);
    m_host.SetSecurePort(request.https);
    if (request.refuseUserHeader)
        m_host.RefuseSetHeader("X-User:");
    return m_host.Run(*m_filter);
}
