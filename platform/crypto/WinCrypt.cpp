#include "platform/crypto/WinCrypt.h"

#include "platform/crypto/CryptFaults.h"

// The low-level MD5 interface keeps its whole state in a plain struct, so a hash object can hold
// it by value and a duplicate is a copy. (libcrypto 3 marks it deprecated in favour of EVP, whose
// contexts are allocated and reach the algorithm through a provider on every call: several
// times the cost of digesting a session cookie.)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <string.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace
{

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

// Whether a test watches the calls. Until then nothing reaches t_faults: in a module loaded at
// run time every thread-local access is a call into the dynamic linker.
std::atomic<bool> g_watched{false};

bool Watched() { return g_watched.load(std::memory_order_relaxed); }

// Counts the call and tells whether an armed fault makes it fail.
bool Fails(CryptCall call)
{
    if (!Watched())
        return false;
    int kind = static_cast<int>(call);
    ++t_faults.calls[kind];
    int& countdown = t_faults.countdown[kind];
    if (countdown == 0)
        return false;
    return --countdown == 0;
}

constexpr unsigned kPoolSize = 256;

struct HashObject
{
    MD5_CTX md5;
    bool finished = false;
    unsigned slot = kPoolSize; // its slot in the pool; kPoolSize: from the heap
    unsigned char digest[kMd5Size] = {};
};

// Hash objects come from a fixed pool, claimed and given back with one atomic exchange each, so
// a digest on the request path neither allocates nor locks. When every slot is taken (more
// threads hashing at once than the pool holds) an object comes from the heap. No per-thread
// cache: a thread_local with a destructor would keep a module that links this code from being
// unloaded while any thread that hashed is alive.
struct alignas(64) PoolSlot // one cache line each, so threads claiming slots do not collide
{
    std::atomic<bool> busy{false};
    HashObject object;
};
PoolSlot g_pool[kPoolSize];
// Each search starts at its thread's own group of slots, found from where the thread's stack
// lies: threads that hash at the same moment rarely reach for the same slot, and a thread keeps
// reusing a slot that is warm in its cache. It costs a multiplication, where asking for the CPU
// or a thread-local hint costs a call (in a module loaded at run time, into the dynamic linker).
constexpr unsigned kSlotsPerThread = 4;
constexpr unsigned kGroupBits = 6; // kPoolSize / kSlotsPerThread groups
static_assert((kSlotsPerThread << kGroupBits) == kPoolSize);
// Threads' stacks lie at least this far apart (a stack is larger than 64 KiB, its guard included),
// and one thread's digests run at about the same depth.
constexpr unsigned kStackSpacingShift = 16;

unsigned FirstSlot()
{
    char marker;
    const uint64_t stack = reinterpret_cast<std::uintptr_t>(&marker) >> kStackSpacingShift;
    // Mixed (Fibonacci hashing): stacks lie a power of two apart (8 MiB and its guard page, say),
    // which the low bits alone would map to the same group.
    const auto group = static_cast<unsigned>((stack * 0x9E3779B97F4A7C15ull) >> (64 - kGroupBits));
    return group * kSlotsPerThread;
}

HashObject* NewHash()
{
    const unsigned start = FirstSlot();
    for (unsigned i = 0; i < kPoolSize; ++i)
    {
        unsigned index = (start + i) % kPoolSize;
        PoolSlot& slot = g_pool[index];
        if (!slot.busy.load(std::memory_order_relaxed) &&
            !slot.busy.exchange(true, std::memory_order_acquire))
        {
            slot.object.finished = false;
            slot.object.slot = index;
            return &slot.object;
        }
    }
    return new (std::nothrow) HashObject;
}

void FreeHash(HashObject* object)
{
    // The state may hold what was hashed (a secret): wiped before the memory is given back, by a
    // clearing the compiler may not drop (glibc's, as fast as memset).
    explicit_bzero(&object->md5, sizeof(object->md5));
    explicit_bzero(object->digest, sizeof(object->digest));
    if (object->slot >= kPoolSize)
    {
        delete object;
        return;
    }
    g_pool[object->slot].busy.store(false, std::memory_order_release);
}

HashObject* FromHandle(HCRYPTHASH handle) { return reinterpret_cast<HashObject*>(handle); }

} // namespace

void CryptWatchCalls() { g_watched.store(true, std::memory_order_relaxed); }

bool CryptCallsWatched() { return Watched(); }

void CryptFailNthCall(CryptCall call, int nth)
{
    CryptWatchCalls();
    t_faults.countdown[static_cast<int>(call)] = nth > 0 ? nth : 0;
}

void CryptResetFaults()
{
    CryptWatchCalls();
    for (int i = 0; i < kCryptCallKinds; ++i)
    {
        t_faults.countdown[i] = 0;
        t_faults.calls[i] = 0;
    }
    t_faults.randomSource = nullptr;
    t_faults.randomUser = nullptr;
}

void CryptSetRandomSource(CryptRandomSource source, void* user)
{
    CryptWatchCalls();
    t_faults.randomSource = source;
    t_faults.randomUser = user;
}

int CryptCallCount(CryptCall call)
{
    if (!Watched())
        return -1;
    return t_faults.calls[static_cast<int>(call)];
}

int CryptOpenContexts()
{
    if (!Watched())
        return -1;
    return t_faults.openContexts;
}

int CryptOpenHashes()
{
    if (!Watched())
        return -1;
    return t_faults.openHashes;
}

BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR container, LPCSTR provider, DWORD provType,
                          DWORD flags)
{
    if (Fails(CryptCall::AcquireContext) || phProv == nullptr)
        return FALSE;
    if (provType != PROV_RSA_FULL || provider != nullptr || container != nullptr ||
        (flags & CRYPT_VERIFYCONTEXT) == 0)
        return FALSE;
    *phProv = kContext;
    if (Watched())
        ++t_faults.openContexts;
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD flags)
{
    bool fail = Fails(CryptCall::ReleaseContext);
    if (hProv != kContext || flags != 0)
        return FALSE;
    if (Watched())
        --t_faults.openContexts;
    return fail ? FALSE : TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID algId, HCRYPTKEY hKey, DWORD flags,
                     HCRYPTHASH* phHash)
{
    if (Fails(CryptCall::CreateHash) || phHash == nullptr)
        return FALSE;
    if (hProv != kContext || algId != CALG_MD5 || hKey != 0 || flags != 0)
        return FALSE;
    HashObject* object = NewHash();
    if (object == nullptr)
        return FALSE;
    if (MD5_Init(&object->md5) != 1)
    {
        FreeHash(object);
        return FALSE;
    }
    *phHash = reinterpret_cast<HCRYPTHASH>(object);
    if (Watched())
        ++t_faults.openHashes;
    return TRUE;
}

BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD flags, HCRYPTHASH* phHash)
{
    if (Fails(CryptCall::DuplicateHash) || phHash == nullptr)
        return FALSE;
    const HashObject* source = FromHandle(hHash);
    if (source == nullptr || pdwReserved != nullptr || flags != 0)
        return FALSE;
    HashObject* copy = NewHash();
    if (copy == nullptr)
        return FALSE;
    copy->md5 = source->md5;
    copy->finished = source->finished;
    std::memcpy(copy->digest, source->digest, kMd5Size);
    *phHash = reinterpret_cast<HCRYPTHASH>(copy);
    if (Watched())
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
    return MD5_Update(&object->md5, data, length) == 1 ? TRUE : FALSE;
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD param, BYTE* data, DWORD* length, DWORD flags)
{
    if (Fails(CryptCall::GetHashParam))
        return FALSE;
    HashObject* object = FromHandle(hHash);
    if (object == nullptr || param != HP_HASHVAL || length == nullptr || flags != 0)
        return FALSE;
    if (data == nullptr)
    {
        *length = kMd5Size;
        return TRUE;
    }
    if (*length < kMd5Size)
    {
        *length = kMd5Size;
        return FALSE;
    }
    if (!object->finished)
    {
        if (MD5_Final(object->digest, &object->md5) != 1)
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
    if (Watched())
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
    if (Watched() && t_faults.randomSource != nullptr)
    {
        t_faults.randomSource(buffer, length, t_faults.randomUser);
        return TRUE;
    }
    return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? TRUE : FALSE;
}
