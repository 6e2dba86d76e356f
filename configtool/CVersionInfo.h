// The program's product version, read from its own version resource in memory.
#pragma once

#include "platform/base/CObject.h"
#include "platform/text/CString.h"

class CVersionInfo : public CObject
{
public:
    // The product version in dotted form ("1.2.0.1"); empty when it cannot be read. Read once
    // and kept; a failed read is tried again on the next call.
    CString GetProductVersion();
    // The value of `key` in the string table of the program's version resource; empty when any
    // step fails.
    CString GetVersionString(const CString& key);
    // The dotted form of a version text: "1, 2, 0, 1" and "1,2,0,1" give "1.2.0.1"; a text
    // without commas loses its trailing white space only.
    CString FormatVersion(const CString& version);

private:
    CString m_strProductVersion;
};
