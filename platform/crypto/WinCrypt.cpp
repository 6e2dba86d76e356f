#include "platform/crypto/WinCrypt.h"

#include "platform/crypto/CryptFaults.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <new>

namespace {

constexpr DWORD kMd5Size = 16;
// The one context: every context reaches the same stateless provider.
constexpr HCRYPTPROV kContext = 0x50524F56;

struct FaultState
{
    int countdown[kCryptCallKinds] = {};
    int calls[kCryptCallKinds] = {};
    int openContexts = 0;
    int openHashes = 0;
    CryptRandomSource randomSource = nullptr;
    void* randomUser = nullptr;
};
thread_local FaultState t_faults;

// Counts the call and tells whether an armed fault makes it fail.
bool Fails(CryptCall call)
{
    int kind = static_cast<int>(call);
    ++t_faults.calls[kind];
    int& countdown = t_faults.countdown[kind];
    if (countdown == 0)
        return false;
    return --countdown == 0;
}

// The MD5 method, fetched once: looking the algorithm up costs more than hashing a cookie. It is
// given back when the image that holds this code is unloaded or the program ends (before
// libcrypto's own clean-up, which was registered earlier, by the fetch).
struct FetchedMd5
{
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    ~FetchedMd5() { EVP_MD_free(md); }
};

const EVP_MD* Md5()
{
    static const FetchedMd5 fetched;
    return fetched.md;
}

struct HashObject
{
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
    unsigned char digest[kMd5Size] = {};
};

// No per-thread cache of hash objects: a thread_local with a destructor would keep a module
// that links this code from being unloaded while any thread that hashed is alive.
HashObject* NewHash()
{
    const EVP_MD* md = Md5();
    if (md == nullptr)
        return nullptr;
    HashObject* object = new (std::nothrow) HashObject;
    if (object == nullptr)
        return nullptr;
    object->ctx = EVP_MD_CTX_new();
    if (object->ctx == nullptr || EVP_DigestInit_ex(object->ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(object->ctx);
        delete object;
        return nullptr;
    }
    return object;
}

void FreeHash(HashObject* object)
{
    EVP_MD_CTX_free(object->ctx);
    delete object;
}

HashObject* FromHandle(HCRYPTHASH handle)
{
    return reinterpret_cast<HashObject*>(handle);
}

} // namespace

void CryptFailNthCall(CryptCall call, int nth)
{
    t_faults.countdown[static_cast<int>(call)] = nth > 0 ? nth : 0;
}

void CryptResetFaults()
{
    for (int i = 0; i < kCryptCallKinds; ++i) {
        t_faults.countdown[i] = 0;
        t_faults.calls[i] = 0;
    }
    t_faults.randomSource = nullptr;
    t_faults.randomUser = nullptr;
}

void CryptSetRandomSource(CryptRandomSource source, void* user)
{
    t_faults.randomSource = source;
    t_faults.randomUser = user;
}

int CryptCallCount(CryptCall call)
{
    return t_faults.calls[static_cast<int>(call)];
}

int CryptOpenContexts()
{
    return t_faults.openContexts;
}

int CryptOpenHashes()
{
    return t_faults.openHashes;
}

BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags)
{
    if (Fails(CryptCall::AcquireContext) || phProv == nullptr)
        return FALSE;
    if (provType != PROV_RSA_FULL || provider != nullptr || container != nullptr || (flags & CRYPT_VERIFYCONTEXT) == 0)
        return FALSE;
    *phProv = kContext;
    ++t_faults.openContexts;
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD flags)
{
    bool fail = Fails(CryptCall::ReleaseContext);
    if (hProv != kContext || flags != 0)
        return FALSE;
    --t_faults.openContexts;
    return fail ? FALSE : TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID algId, HCRYPTKEY hKey, DWORD flags, HCRYPTHASH* phHash)
{
    if (Fails(CryptCall::CreateHash) || phHash == nullptr)
        return FALSE;
    if (hProv != kContext || algId != CALG_MD5 || hKey != 0 || flags != 0)
        return FALSE;
    HashObject* object = NewHash();
    if (object == nullptr)
        return FALSE;
    *phHash = reinterpret_cast<HCRYPTHASH>(object);
    ++t_faults.openHashes;
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* data, DWORD length, DWORD flags)
{
    if (Fails(CryptCall::HashData))
        return FALSE;
    HashObject* object = FromHandle(hHash);
    if (object == nullptr || object->finished || flags != 0 || (data == nullptr && length != 0))
        return FALSE;
    return EVP_DigestUpdate(object->ctx, data, length) == 1 ? TRUE : FALSE;
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD param, BYTE* data, DWORD* length, DWORD flags)
{
    if (Fails(CryptCall::GetHashParam))
        return FALSE;
    HashObject* object = FromHandle(hHash);
    if (object == nullptr || param != HP_HASHVAL || length == nullptr || flags != 0)
        return FALSE;
    if (data == nullptr) {
        *length = kMd5Size;
        return TRUE;
    }
    if (*length < kMd5Size) {
        *length = kMd5Size;
        return FALSE;
    }
    if (!object->finished) {
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(object->ctx, object->digest, &size) != 1 || size != kMd5Size)
            return FALSE;
        object->finished = true;
    }
    std::memcpy(data, object->digest, kMd5Size);
    *length = kMd5Size;
    return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hHash)
{
    bool fail = Fails(CryptCall::DestroyHash);
    HashObject* object = FromHandle(hHash);
    if (object == nullptr)
        return FALSE;
    FreeHash(object);
    --t_faults.openHashes;
    return fail ? FALSE : TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD length, BYTE* buffer)
{
    if (Fails(CryptCall::GenRandom))
        return FALSE;
    if (hProv != kContext || (buffer == nullptr && length != 0))
        return FALSE;
    if (length == 0)
        return TRUE;
    if (t_faults.randomSource != nullptr) {
        t_faults.randomSource(buffer, length, t_faults.randomUser);
        return TRUE;
    }
    return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? TRUE : FALSE;
}
