// For tests: makes chosen calls of the CryptoAPI stand-in fail, and counts calls and open
// handles. Everything here is per thread, so tests on different threads do not disturb each
// other. A failing release or destroy still frees what the handle held.
//
// The stand-in keeps no counts and checks for no faults until a program asks it to watch its
// calls (CryptWatchCalls, or any call below that arms, resets or replaces something): a module
// that never does pays nothing for them on its digests. Test programs that read the counts
// link watch_crypt_calls (tests/support/WatchCryptCalls.cpp), which watches from before main.
#pragma once

enum class CryptCall
{
    AcquireContext,
    ReleaseContext,
    CreateHash,
    HashData,
    GetHashParam,
    DestroyHash,
    GenRandom,
    DuplicateHash,
};
constexpr int kCryptCallKinds = 8;

// From now on, in every thread: counts calls and handles and lets armed faults fire.
void CryptWatchCalls();
// Whether the calls are watched.
bool CryptCallsWatched();

// The `nth` call of `call` on this thread from now on (1 = the next one) fails; 0 disarms.
void CryptFailNthCall(CryptCall call, int nth);
// Replaces the random source on this thread: CryptGenRandom asks `source` to fill its buffer.
// Null restores the real source.
typedef void (*CryptRandomSource)(unsigned char* buffer, unsigned length, void* user);
void CryptSetRandomSource(CryptRandomSource source, void* user);
// Disarms every fault, restores the random source and zeroes the call counts (not the open
// handle counts).
void CryptResetFaults();
// The counts below are -1 while the calls are not watched: a program that forgot to watch them
// fails its checks instead of reading zeros.
// Calls of `call` made on this thread since the last reset, failed ones included.
int CryptCallCount(CryptCall call);
// Contexts acquired and not released, hash objects created and not destroyed, on this thread.
int CryptOpenContexts();
int CryptOpenHashes();

// Arms one fault for its lifetime and resets all faults at its end.
class CScopedCryptFault
{
public:
    CScopedCryptFault(CryptCall call, int nth)
    {
        CryptResetFaults();
        CryptFailNthCall(call, nth);
    }
    ~CScopedCryptFault() { CryptResetFaults(); }
    CScopedCryptFault(const CScopedCryptFault&) = delete;
    CScopedCryptFault& operator=(const CScopedCryptFault&) = delete;
};
