/*
 * Reduces what a client sends to stable keys and checks it: an address becomes the text under
 * which it is counted, a peer is sorted into local or remote, and a user name is validated,
 * trimmed or folded. The functions keep no state and report bad input by an empty string or false.
 * FoldUserName trims through TrimUserName, so both agree on which blanks count.
 */
#include "signin/Client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace signin
{

std::string ClientKey(std::string_view address)
{
    // INET6_ADDRSTRLEN includes the terminator, so a longer text cannot be an address; the copy
    // below gives inet_pton its terminated string.
    if (address.empty() || address.size() >= INET6_ADDRSTRLEN)
        return std::string();
    const std::string text(address);
    char out[INET6_ADDRSTRLEN];
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return inet_ntop(AF_INET, &v4, out, sizeof(out)) ? out : std::string();
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return std::string();
    if (IN6_IS_ADDR_V4MAPPED(&v6))
    {
        std::memcpy(&v4, &v6.s6_addr[12], 4);
        return inet_ntop(AF_INET, &v4, out, sizeof(out)) ? out : std::string();
    }
    // Clearing the lower 64 bits makes 2001:db8:1:2:3:4:5:6 and its neighbours share the key
    // "2001:db8:1:2::/64".
    std::memset(&v6.s6_addr[8], 0, 8);
    if (inet_ntop(AF_INET6, &v6, out, sizeof(out)) == nullptr)
        return std::string();
    return std::string(out) + "/64";
}

bool IsLocalPeer(const sockaddr* peer)
{
    if (peer == nullptr)
        return false;
    if (peer->sa_family == AF_UNIX)
        return true;
    if (peer->sa_family == AF_INET)
    {
        const auto* in = reinterpret_cast<const sockaddr_in*>(peer);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer->sa_family == AF_INET6)
    {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

bool IsAcceptableUserName(std::string_view name)
{
    if (name.empty() || name.size() > 256)
        return false;
    size_t i = 0;
    while (i < name.size())
    {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x80)
        {
            if (b < 0x20 || b == 0x7f)
                return false;
            ++i;
            continue;
        }
        size_t length;
        uint32_t cp;
        if ((b & 0xe0) == 0xc0)
        {
            length = 2;
            cp = b & 0x1f;
        }
        else if ((b & 0xf0) == 0xe0)
        {
            length = 3;
            cp = b & 0x0f;
        }
        else if ((b & 0xf8) == 0xf0)
        {
            length = 4;
            cp = b & 0x07;
        }
        else
        {
            return false;
        }
        // A sequence cut off by the end of the name is refused before its missing bytes are read.
        if (i + length > name.size())
            return false;
        for (size_t k = 1; k < length; ++k)
        {
            const auto c = static_cast<unsigned char>(name[i + k]);
            if ((c & 0xc0) != 0x80)
                return false;
            // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
            cp = cp << 6 | (c & 0x3f);
        }
        // Indexed by sequence length: C0 AF decodes to 0x2F, below the 0x80 that two bytes must
        // reach, so it is refused as overlong.
        static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kSmallest[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ||
            (cp >= 0x80 && cp <= 0x9f))
            return false;
        i += length;
    }
    return true;
}

std::string_view TrimUserName(std::string_view name)
{
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
        name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    return name;
}

std::string FoldUserName(std::string_view name)
{
    std::string folded(TrimUserName(name));
    for (char& ch : folded)
    {
        // Bytes of multi-byte characters are 0x80 or above and stay as they are.
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    }
    return folded;
}

} // namespace signin
