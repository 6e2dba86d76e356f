// A cryptographic service provider in the shape of the platform's CryptoAPI, for the calls that
// compute MD5 digests and draw random bytes. Digests and random bytes come from OpenSSL's
// libcrypto (MD5 as in RFC 1321; RAND_bytes, a cryptographically strong generator).
//
// Handles are opaque numbers. A context holds no state (every context reaches the same
// provider), so acquiring one costs nothing; a hash object keeps one digest in progress, and
// creating, duplicating or destroying one neither allocates nor locks while fewer than a few
// hundred are open at once. Every function may be called on any thread; a handle is used by one
// thread at a time, except that any number of threads may duplicate one that none changes.
#pragma once

#include "platform/base/WinTypes.h"

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTKEY;
typedef UINT ALG_ID;

#define PROV_RSA_FULL 1
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CALG_MD5 0x00008003u
#define HP_HASHVAL 0x0002u

// Acquires a context of provider type `provType`. Only PROV_RSA_FULL with no container
// (CRYPT_VERIFYCONTEXT) is offered; `provider` must be null.
BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR container, LPCSTR provider, DWORD provType,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD flags);

// Creates a hash object for `algId` (only CALG_MD5; no key, no flags).
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID algId, HCRYPTKEY hKey, DWORD flags,
                     HCRYPTHASH* phHash);
// A new hash object in the same state as `hHash` (what it has absorbed, or its final value):
// a fixed prefix absorbed once can be duplicated for every digest that starts with it.
// `pdwReserved` must be null and `flags` 0.
BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD flags, HCRYPTHASH* phHash);
// Feeds `length` bytes; fails once the value has been read.
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* data, DWORD length, DWORD flags);
// HP_HASHVAL: the digest into `data` (*length in: buffer size, out: digest size). With a null
// `data` only the size is reported; a buffer that is too small fails and reports the size.
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD param, BYTE* data, DWORD* length, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);

// Fills `buffer` with `length` random bytes.
BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD length, BYTE* buffer);
