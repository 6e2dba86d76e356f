// Version information blocks and the functions that read them.
//
// A version block has the shape of a VS_VERSIONINFO resource, with 8-bit texts (this platform's
// code page), so that a value read from it is a pointer into the block itself. Every node is:
//   WORD wLength       bytes of the node, its children included
//   WORD wValueLength  bytes of the value (a text counts its terminating NUL)
//   WORD wType         1: the value is text, 0: binary
//   char szKey[]       NUL-terminated, then padding to a multiple of 4 bytes
//   value              then padding to a multiple of 4 bytes
//   children           each starting on a multiple of 4 bytes
// The root "VS_VERSION_INFO" holds a VS_FIXEDFILEINFO and the children "StringFileInfo" (string
// tables named by 8 hexadecimal digits: language and code page; entries key = text) and
// "VarFileInfo" ("Translation": pairs of WORDs, language and code page).
#pragma once

#include "platform/base/WinTypes.h"

typedef uint16_t WORD;
typedef WORD LANGID;

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VOS__WINDOWS32 0x00000004u
#define VFT_APP 0x00000001u
#define VFT_DLL 0x00000002u

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) (static_cast<LANGID>((static_cast<WORD>(s) << 10) | static_cast<WORD>(p)))
#define PRIMARYLANGID(l) (static_cast<WORD>(l) & 0x3FF)

struct VS_FIXEDFILEINFO
{
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52, "the fixed part has its Windows size");

// Finds the value at `subBlock` in the version block `block`: "\" the fixed part,
// "\VarFileInfo\Translation" the translation pairs, "\StringFileInfo\<table>\<key>" a text.
// Keys compare without regard to case. On success `*buffer` points to the value inside the
// block and `*length` is its size (bytes; a text's count includes its NUL). Returns FALSE when
// the path names no node, or the block is malformed.
BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* buffer, UINT* length);

// The language of the user's locale (LC_ALL, LC_MESSAGES or LANG) as a Windows language
// identifier, for instance 0x0407 for de_DE; 0x0409 (English, United States) for the C locale
// and for languages this table does not know.
LANGID GetUserDefaultLangID();

#define VerQueryValue VerQueryValueA
