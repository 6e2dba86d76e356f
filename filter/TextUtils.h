// Text and digest utilities of the filter: URL encoding for cookie values, MD5 digests for the
// session cookie's signature and random printable secrets.
#pragma once

#include "platform/text/CString.h"

// Percent-encodes every byte outside letters, digits and $ - _ . + ! * ' ( ) , (upper-case hex).
CString UrlEncode(const CString& text);
// "+" gives a space, %XX gives byte XX; malformed escapes stay; the result ends at a NUL.
CString UrlDecode(const CString& text);
// MD5 of the text's bytes as 32 lower-case hex digits; empty (after a debug line) on failure.
CString Md5Hex(const CString& text);
// 64 random characters from 32 to 126; shorter (after a debug line) when the source fails.
CString RandomPrintableString();
