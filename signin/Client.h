#pragma once
// Who is signing in: the client's address as a throttling key, and the checks of a typed user
// name before any back end sees it.

#include <string>
#include <string_view>

struct sockaddr;

namespace signin
{

// The key under which an address is counted: IPv4 in dotted form (an IPv4-mapped IPv6 address
// too), IPv6 as its /64 ("2001:db8:1:2::/64"), since one subscriber usually holds a whole /64.
// Empty for a text that is not an address.
std::string ClientKey(std::string_view address);

// True for a peer on this machine: a Unix socket or a loopback address.
bool IsLocalPeer(const sockaddr* peer);

// A user name that may be passed on: 1 to 256 bytes of valid UTF-8 (no overlong forms, no
// surrogates) without control characters (C0, DEL, C1).
bool IsAcceptableUserName(std::string_view name);

// The name without blanks (spaces, tabs) around it.
std::string_view TrimUserName(std::string_view name);

// The name as throttling counts it: trimmed and with ASCII letters folded to lower case, so that
// "Demo " and "demo" are one user.
std::string FoldUserName(std::string_view name);

} // namespace signin
