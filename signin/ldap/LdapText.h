#pragma once
// The texts that the directory back end sends: a user name put into a DN or a search filter is
// escaped so that it can only ever be one attribute value, never more of the DN or the filter.

#include <string>
#include <string_view>
#include <vector>

namespace signin::ldaptext
{

// An attribute value of a DN by RFC 4514: the specials , + " \ < > ; = are escaped with a
// backslash, a leading blank or "#" and a trailing blank too, and control bytes (NUL included) as
// \XX. Other bytes (UTF-8) stay as they are.
std::string EscapeDnValue(std::string_view value);

// An assertion value of a search filter by RFC 4515: * ( ) \ NUL as \XX, and every other byte
// outside printable ASCII as \XX too, so that no byte of the value can end the assertion.
std::string EscapeFilterValue(std::string_view value);

// `pattern` with every "{user}" replaced by `value` (already escaped by the caller).
std::string ExpandUser(std::string_view pattern, std::string_view value);

// True when a user name holds a byte that no directory name needs and that could only confuse a
// DN or a filter: NUL, the other C0 controls and DEL.
bool HasControlBytes(std::string_view text);

// The filter that Active Directory's in-chain matching rule (LDAP_MATCHING_RULE_IN_CHAIN) answers
// for membership at any depth: "(memberOf:1.2.840.113556.1.4.1941:=<group>)", one per group,
// joined by "(|...)" when there are several. Group DNs are escaped as filter values.
std::string InChainFilter(const std::vector<std::string>& groups);

// Groups that list any of `members` directly: "(|(member=<dn>)(uniqueMember=<dn>)...)".
std::string MemberFilter(const std::vector<std::string>& members);

// A DN in one spelling for comparison: normalised by the client library where it can parse it,
// then ASCII letters folded to lower case. Returns the text folded as it is when it is not a DN.
std::string DnKey(std::string_view dn);

} // namespace signin::ldaptext
