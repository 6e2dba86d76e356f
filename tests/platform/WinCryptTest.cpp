// The CryptoAPI stand-in: MD5 digests, random bytes, the handle rules and fault injection.
#include "platform/crypto/WinCrypt.h"
#include "platform/crypto/CryptFaults.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Starts each test with no fault armed, and afterwards checks that the test closed every context
// and hash it opened. The counts read -1 while calls are not watched, so these checks also need
// the watch to be on.
class WinCrypt : public ::testing::Test
{
protected:
    void SetUp() override { CryptResetFaults(); }
    void TearDown() override
    {
        CryptResetFaults();
        EXPECT_EQ(CryptOpenContexts(), 0);
        EXPECT_EQ(CryptOpenHashes(), 0);
    }

    static HCRYPTPROV Acquire()
    {
        HCRYPTPROV context = 0;
        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning a handle cannot do.
        EXPECT_TRUE(CryptAcquireContextA(&context, nullptr, nullptr, PROV_RSA_FULL,
                                         CRYPT_VERIFYCONTEXT | CRYPT_MACHINE_KEYSET));
        return context;
    }

    static std::string Hex(const BYTE* bytes, DWORD size)
    {
        std::string out;
        // Room for two hex digits and the terminator that snprintf writes.
        char two[3];
        for (DWORD i = 0; i < size; ++i)
        {
            std::snprintf(two, sizeof(two), "%02x", bytes[i]);
            out += two;
        }
        return out;
    }
};

TEST_F(WinCrypt, Md5InPiecesEqualsMd5AtOnce)
{
    HCRYPTPROV context = Acquire();
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(context, CALG_MD5, 0, 0, &hash));
    const char* parts[] = {"message", " ", "digest"};
    for (const char* part : parts)
        ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(part),
                                  static_cast<DWORD>(std::strlen(part)), 0));

    DWORD size = 0;
    // A null buffer asks for the size alone and does not finish the hash: the digest can still be
    // read below.
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0));
    EXPECT_EQ(size, 16u);
    BYTE small[15];
    size = sizeof(small);
    // A buffer one byte short is refused, yet size is still set to the 16 bytes needed, so a
    // caller can retry with the right size.
    EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, small, &size, 0));
    EXPECT_EQ(size, 16u);

    BYTE digest[16];
    size = sizeof(digest);
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0));
    EXPECT_EQ(Hex(digest, size), "f96b697d7cb7938d525a2f31aaf161d0"); // RFC 1321 "message digest"
    // The value is final once read: reading again gives it again, feeding more fails.
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0));
    EXPECT_EQ(Hex(digest, size), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_FALSE(CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0));
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptReleaseContext(context, 0));
}

TEST_F(WinCrypt, DuplicateCarriesOnFromTheSameState)
{
    HCRYPTPROV context = Acquire();
    HCRYPTHASH prefix = 0;
    ASSERT_TRUE(CryptCreateHash(context, CALG_MD5, 0, 0, &prefix));
    // More than one 64-byte block, so that the state holds both a digested block and a tail.
    const std::string head(70, 'm');
    // Of the 70 bytes, 64 form a digested block and 6 stay in the tail; a duplicate has to carry
    // both.
    ASSERT_TRUE(CryptHashData(prefix, reinterpret_cast<const BYTE*>(head.data()), 70, 0));

    struct Case
    {
        std::string tail;
        const char* expected; // MD5 of head + tail
    };
    const Case cases[] = {
        {"", "1a38db0aaea415d558fcb1371c88c4fc"},
        {"essage digest", "ee04917142a186cf24243928f74eb289"},
    };
    // The second round repeats the same cases to show that feeding and finishing the copies in the
    // first round left prefix as it was.
    for (int round = 0; round < 2; ++round)
    {
        for (const Case& c : cases)
        {
            HCRYPTHASH copy = 0;
            ASSERT_TRUE(CryptDuplicateHash(prefix, nullptr, 0, &copy));
            ASSERT_NE(copy, prefix);
            ASSERT_TRUE(CryptHashData(copy, reinterpret_cast<const BYTE*>(c.tail.data()),
                                      static_cast<DWORD>(c.tail.size()), 0));
            BYTE digest[16];
            DWORD size = sizeof(digest);
            ASSERT_TRUE(CryptGetHashParam(copy, HP_HASHVAL, digest, &size, 0));
            EXPECT_EQ(Hex(digest, size), c.expected) << c.tail;
            EXPECT_TRUE(CryptDestroyHash(copy));
        }
    }
    // All the copies are gone, and the one hash still open is prefix.
    EXPECT_EQ(CryptOpenHashes(), 1);

    // A finished hash duplicates as finished: same value, no more data.
    BYTE digest[16];
    DWORD size = sizeof(digest);
    // Reading the value finishes prefix, so this has to come after the rounds above: later
    // duplicates accept no more data.
    ASSERT_TRUE(CryptGetHashParam(prefix, HP_HASHVAL, digest, &size, 0));
    HCRYPTHASH copy = 0;
    ASSERT_TRUE(CryptDuplicateHash(prefix, nullptr, 0, &copy));
    BYTE again[16];
    ASSERT_TRUE(CryptGetHashParam(copy, HP_HASHVAL, again, &size, 0));
    EXPECT_EQ(Hex(again, size), Hex(digest, size));
    EXPECT_FALSE(CryptHashData(copy, reinterpret_cast<const BYTE*>("x"), 1, 0));

    DWORD reserved = 0;
    HCRYPTHASH refused = 0;
    // Each call breaks one rule: a reserved pointer that is not null, flags that are not 0, a zero
    // handle, and no place for the result. None of them may leave a hash open, or TearDown would
    // count it.
    EXPECT_FALSE(CryptDuplicateHash(prefix, &reserved, 0, &refused));
    EXPECT_FALSE(CryptDuplicateHash(prefix, nullptr, 1, &refused));
    EXPECT_FALSE(CryptDuplicateHash(0, nullptr, 0, &refused));
    EXPECT_FALSE(CryptDuplicateHash(prefix, nullptr, 0, nullptr));
    EXPECT_TRUE(CryptDestroyHash(copy));
    EXPECT_TRUE(CryptDestroyHash(prefix));
    EXPECT_TRUE(CryptReleaseContext(context, 0));
}

// More hash objects open at once than the pool holds: the rest come from the heap, and every
// one digests on its own.
TEST_F(WinCrypt, ManyOpenHashesAtOnce)
{
    HCRYPTPROV context = Acquire();
    std::vector<HCRYPTHASH> hashes(600, 0);
    for (size_t i = 0; i < hashes.size(); ++i)
    {
        ASSERT_TRUE(CryptCreateHash(context, CALG_MD5, 0, 0, &hashes[i]));
        // Neighbouring hashes get different letters, for example index 4 gets 'b', so two objects
        // sharing state would give a wrong digest.
        const BYTE byte = static_cast<BYTE>('a' + i % 3);
        ASSERT_TRUE(CryptHashData(hashes[i], &byte, 1, 0));
    }
    EXPECT_EQ(CryptOpenHashes(), 600);
    const char* expected[] = {"0cc175b9c0f1b6a831c399e269772661",
                              "92eb5ffee6ae2fec3ad71c777531578f",
                              "4a8a08f09d37b73795649038408b5f33"}; // "a", "b", "c"
    // The digests are read in a second pass, while the hashes not yet reached are still open, so
    // that the states have to coexist.
    for (size_t i = 0; i < hashes.size(); ++i)
    {
        BYTE digest[16];
        DWORD size = sizeof(digest);
        ASSERT_TRUE(CryptGetHashParam(hashes[i], HP_HASHVAL, digest, &size, 0));
        EXPECT_EQ(Hex(digest, size), expected[i % 3]);
        EXPECT_TRUE(CryptDestroyHash(hashes[i]));
    }
    EXPECT_TRUE(CryptReleaseContext(context, 0));
}

TEST_F(WinCrypt, RefusesWhatItDoesNotOffer)
{
    HCRYPTPROV context = 0;
    EXPECT_FALSE(CryptAcquireContextA(&context, nullptr, nullptr, 24 /* another type */,
                                      CRYPT_VERIFYCONTEXT));
    EXPECT_FALSE(
        CryptAcquireContextA(&context, "container", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    // A valid context is needed from here on, so that the first refusal below can come from the
    // algorithm alone and not from the handle.
    context = Acquire();
    HCRYPTHASH hash = 0;
    EXPECT_FALSE(CryptCreateHash(context, 0x8004 /* SHA-1 */, 0, 0, &hash));
    EXPECT_FALSE(CryptCreateHash(0, CALG_MD5, 0, 0, &hash));
    BYTE bytes[4];
    EXPECT_FALSE(CryptGenRandom(0, sizeof(bytes), bytes));
    EXPECT_TRUE(CryptReleaseContext(context, 0));
}

TEST_F(WinCrypt, RandomBytesVary)
{
    HCRYPTPROV context = Acquire();
    // Both buffers start as zeros, so a call that reports success without writing anything leaves
    // them equal and fails the test.
    BYTE a[32] = {};
    BYTE b[32] = {};
    ASSERT_TRUE(CryptGenRandom(context, sizeof(a), a));
    ASSERT_TRUE(CryptGenRandom(context, sizeof(b), b));
    EXPECT_NE(Hex(a, sizeof(a)), Hex(b, sizeof(b)));
    EXPECT_TRUE(CryptReleaseContext(context, 0));
}

TEST_F(WinCrypt, FaultFailsExactlyTheNthCallOfItsKind)
{
    HCRYPTPROV context = Acquire();
    // Calls are counted by kind, and the fault is spent once it fires: calls 1 and 2 succeed, 3
    // fails and 4 succeeds again. The failed call counts too, so the total is 4.
    CryptFailNthCall(CryptCall::GenRandom, 3);
    BYTE bytes[8];
    EXPECT_TRUE(CryptGenRandom(context, sizeof(bytes), bytes));
    EXPECT_TRUE(CryptGenRandom(context, sizeof(bytes), bytes));
    EXPECT_FALSE(CryptGenRandom(context, sizeof(bytes), bytes));
    EXPECT_TRUE(CryptGenRandom(context, sizeof(bytes), bytes));
    EXPECT_EQ(CryptCallCount(CryptCall::GenRandom), 4);
    EXPECT_EQ(CryptCallCount(CryptCall::HashData), 0);
    EXPECT_TRUE(CryptReleaseContext(context, 0));
}

TEST_F(WinCrypt, EveryCallCanBeMadeToFail)
{
    const CryptCall calls[] = {CryptCall::AcquireContext, CryptCall::ReleaseContext,
                               CryptCall::CreateHash,     CryptCall::HashData,
                               CryptCall::GetHashParam,   CryptCall::DestroyHash,
                               CryptCall::GenRandom,      CryptCall::DuplicateHash};
    // Each pass arms one kind of call to fail the first time and then runs a whole sequence. Every
    // check compares "this call failed" with "this is the armed kind", so a fault that hits the
    // wrong call is caught as well as one that does not fire.
    for (CryptCall failing : calls)
    {
        CScopedCryptFault fault(failing, 1);
        HCRYPTPROV context = 0;
        BOOL acquired =
            CryptAcquireContextA(&context, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
        EXPECT_EQ(acquired == FALSE, failing == CryptCall::AcquireContext);
        // With no context there is nothing to hash or release, so the pass ends here.
        if (!acquired)
            continue;
        HCRYPTHASH hash = 0;
        BOOL created = CryptCreateHash(context, CALG_MD5, 0, 0, &hash);
        EXPECT_EQ(created == FALSE, failing == CryptCall::CreateHash);
        if (created)
        {
            BYTE digest[16];
            DWORD size = sizeof(digest);
            // The length is 0, so the uninitialised digest buffer is passed merely as a valid
            // pointer.
            EXPECT_EQ(CryptHashData(hash, digest, 0, 0) == FALSE, failing == CryptCall::HashData);
            EXPECT_EQ(CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) == FALSE,
                      failing == CryptCall::GetHashParam);
            HCRYPTHASH copy = 0;
            BOOL duplicated = CryptDuplicateHash(hash, nullptr, 0, &copy);
            EXPECT_EQ(duplicated == FALSE, failing == CryptCall::DuplicateHash);
            if (duplicated)
            {
                // The copy is destroyed first and so uses up an armed DestroyHash fault. The
                // destroy of the original below is then the second call and succeeds, which is why
                // its check also asks for !duplicated.
                EXPECT_EQ(CryptDestroyHash(copy) == FALSE, failing == CryptCall::DestroyHash);
            }
            // A failing destroy still frees the object (the open count is checked at the end).
            EXPECT_EQ(CryptDestroyHash(hash) == FALSE,
                      failing == CryptCall::DestroyHash && !duplicated);
        }
        BYTE bytes[4];
        EXPECT_EQ(CryptGenRandom(context, sizeof(bytes), bytes) == FALSE,
                  failing == CryptCall::GenRandom);
        // A release that reports failure must still close the context, since TearDown expects none
        // open.
        EXPECT_EQ(CryptReleaseContext(context, 0) == FALSE, failing == CryptCall::ReleaseContext);
    }
}

// Threads duplicate one shared state at once, as requests do with the absorbed cookie secret.
TEST(WinCryptConcurrency, ThreadsDuplicateOneSharedState)
{
    HCRYPTPROV context = 0;
    ASSERT_TRUE(
        CryptAcquireContextA(&context, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH prefix = 0;
    ASSERT_TRUE(CryptCreateHash(context, CALG_MD5, 0, 0, &prefix));
    ASSERT_TRUE(CryptHashData(prefix, reinterpret_cast<const BYTE*>("message "), 8, 0));
    // Each thread writes to its own element, so the counters need no lock, and they are compared
    // after the joins.
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back(
            [t, prefix, &failures]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    HCRYPTHASH copy = 0;
                    BYTE digest[16];
                    DWORD size = sizeof(digest);
                    // The chain stops at the first failing call. The first and last bytes of the
                    // digest are enough to notice a state disturbed by another thread.
                    bool ok = CryptDuplicateHash(prefix, nullptr, 0, &copy) &&
                              CryptHashData(copy, reinterpret_cast<const BYTE*>("digest"), 6, 0) &&
                              CryptGetHashParam(copy, HP_HASHVAL, digest, &size, 0) &&
                              digest[0] == 0xf9 && digest[15] == 0xd0; // "message digest"
                    if (copy != 0)
                        CryptDestroyHash(copy);
                    // The expected count is 0 although prefix stays open and other threads hold
                    // copies, so the open count has to be the calling thread's own.
                    if (!ok || CryptOpenHashes() != 0)
                        ++failures[t];
                }
            });
    }
    // All threads must have ended before prefix is destroyed, because they duplicate it until
    // their last round.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
    EXPECT_TRUE(CryptDestroyHash(prefix));
    EXPECT_TRUE(CryptReleaseContext(context, 0));
}

} // namespace
