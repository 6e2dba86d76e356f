// The CryptoAPI stand-in in a program that has not asked to watch its calls, as in the filter
// module: digests work, no counts are kept, and the counts say so; watching starts them.
// One test: the watch is process-wide and cannot be undone.
#include "platform/crypto/CryptFaults.h"
#include "platform/crypto/WinCrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string Md5Of(const std::string& text, HCRYPTPROV context)
{
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(context, CALG_MD5, 0, 0, &hash));
    EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(text.data()),
                              static_cast<DWORD>(text.size()), 0));
    BYTE digest[16];
    DWORD size = sizeof(digest);
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0));
    EXPECT_TRUE(CryptDestroyHash(hash));
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (BYTE b : digest)
        out += {hex[b >> 4], hex[b & 15]};
    return out;
}

TEST(WinCryptUnwatched, CountsStartWithTheWatch)
{
    ASSERT_FALSE(CryptCallsWatched());
    HCRYPTPROV context = 0;
    ASSERT_TRUE(
        CryptAcquireContextA(&context, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(Md5Of("abc", context), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(CryptOpenContexts(), -1);
    EXPECT_EQ(CryptOpenHashes(), -1);
    EXPECT_EQ(CryptCallCount(CryptCall::CreateHash), -1);
    EXPECT_TRUE(CryptReleaseContext(context, 0));

    CryptWatchCalls();
    EXPECT_TRUE(CryptCallsWatched());
    EXPECT_EQ(CryptOpenContexts(), 0);
    EXPECT_EQ(CryptOpenHashes(), 0);
    ASSERT_TRUE(
        CryptAcquireContextA(&context, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(context, CALG_MD5, 0, 0, &hash));
    EXPECT_EQ(CryptOpenHashes(), 1);
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_EQ(Md5Of("abc", context), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(CryptCallCount(CryptCall::CreateHash), 2);
    EXPECT_EQ(CryptOpenHashes(), 0);
    EXPECT_EQ(CryptOpenContexts(), 1);

    CryptFailNthCall(CryptCall::CreateHash, 1);
    EXPECT_FALSE(CryptCreateHash(context, CALG_MD5, 0, 0, &hash));
    EXPECT_EQ(CryptOpenHashes(), 0);
    EXPECT_TRUE(CryptReleaseContext(context, 0));
    EXPECT_EQ(CryptOpenContexts(), 0);
}

} // namespace
