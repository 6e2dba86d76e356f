// The CryptoAPI stand-in: MD5 digests, random bytes, the handle rules and fault injection.
#include "platform/crypto/CryptFaults.h"
#include "platform/crypto/WinCrypt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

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
        EXPECT_TRUE(CryptAcquireContextA(&context, nullptr, nullptr, PROV_RSA_FULL,
                                         CRYPT_VERIFYCONTEXT | CRYPT_MACHINE_KEYSET));
        return context;
    }

    static std::string Hex(const BYTE* bytes, DWORD size)
    {
        std::string out;
        char two[3];
        for (DWORD i = 0; i < size; ++i) {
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
        ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(part), static_cast<DWORD>(std::strlen(part)), 0));

    DWORD size = 0;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0));
    EXPECT_EQ(size, 16u);
    BYTE small[15];
    size = sizeof(small);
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

TEST_F(WinCrypt, RefusesWhatItDoesNotOffer)
{
    HCRYPTPROV context = 0;
    EXPECT_FALSE(CryptAcquireContextA(&context, nullptr, nullptr, 24 /* another type */, CRYPT_VERIFYCONTEXT));
    EXPECT_FALSE(CryptAcquireContextA(&context, "container", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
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
    const CryptCall calls[] = {CryptCall::AcquireContext, CryptCall::ReleaseContext, CryptCall::CreateHash,
                               CryptCall::HashData,       CryptCall::GetHashParam,   CryptCall::DestroyHash,
                               CryptCall::GenRandom};
    for (CryptCall failing : calls) {
        CScopedCryptFault fault(failing, 1);
        HCRYPTPROV context = 0;
        BOOL acquired = CryptAcquireContextA(&context, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
        EXPECT_EQ(acquired == FALSE, failing == CryptCall::AcquireContext);
        if (!acquired)
            continue;
        HCRYPTHASH hash = 0;
        BOOL created = CryptCreateHash(context, CALG_MD5, 0, 0, &hash);
        EXPECT_EQ(created == FALSE, failing == CryptCall::CreateHash);
        if (created) {
            BYTE digest[16];
            DWORD size = sizeof(digest);
            EXPECT_EQ(CryptHashData(hash, digest, 0, 0) == FALSE, failing == CryptCall::HashData);
            EXPECT_EQ(CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) == FALSE,
                      failing == CryptCall::GetHashParam);
            // A failing destroy still frees the object (the open count is checked at the end).
            EXPECT_EQ(CryptDestroyHash(hash) == FALSE, failing == CryptCall::DestroyHash);
        }
        BYTE bytes[4];
        EXPECT_EQ(CryptGenRandom(context, sizeof(bytes), bytes) == FALSE, failing == CryptCall::GenRandom);
        EXPECT_EQ(CryptReleaseContext(context, 0) == FALSE, failing == CryptCall::ReleaseContext);
    }
}

} // namespace
