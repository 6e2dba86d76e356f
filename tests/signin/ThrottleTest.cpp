/*
 * Checks how failed sign-ins add up for a pair of address and user, for an address and for a user.
 * The first two end in a ban, the last only in a growing delay. Time is an argument in
 * milliseconds, so windows and bans run out without waiting. RecordFailure and RecordSuccess
 * change the counts, and Check gives the verdict for the moment passed to it.
 */
#include "signin/Throttle.h"

#include <gtest/gtest.h>

using namespace signin;

namespace
{

// Limits low enough for a handful of calls to reach: three failures of a pair or five of an
// address within ten seconds bring a ban of one minute.
ThrottleLimits Limits(size_t capacity = 1000)
{
    ThrottleLimits limits;
    limits.pairFailures = 3;
    limits.addressFailures = 5;
    limits.windowMs = 10'000;
    limits.banTimeMs = 60'000;
    limits.firstDelayMs = 500;
    limits.maxDelayMs = 4'000;
    limits.capacity = capacity;
    return limits;
}

} // namespace

TEST(Throttle, PairBanWindowAndExpiry)
{
    CThrottle throttle(Limits());
    throttle.RecordFailure("a", "u", 0);
    throttle.RecordFailure("a", "u", 1000);
    EXPECT_FALSE(throttle.Check("a", "u", 2000).refused);
    // The third failure within the window starts the ban at 2000, so it runs to 2000 + 60000 =
    // 62000. At 61999 it still holds, at 62000 it is over.
    throttle.RecordFailure("a", "u", 2000);
    EXPECT_TRUE(throttle.Check("a", "u", 2001).refused);
    EXPECT_FALSE(throttle.Check("b", "u", 2001).refused);
    EXPECT_FALSE(throttle.Check("a", "v", 2001).refused);
    EXPECT_TRUE(throttle.Check("a", "u", 62'000 - 1).refused);
    EXPECT_FALSE(throttle.Check("a", "u", 62'000).refused);
    // After the ban the count starts afresh.
    throttle.RecordFailure("a", "u", 62'000);
    EXPECT_FALSE(throttle.Check("a", "u", 62'001).refused);
}

TEST(Throttle, FailuresOutsideTheWindowDoNotAddUp)
{
    CThrottle throttle(Limits());
    throttle.RecordFailure("a", "u", 0);
    throttle.RecordFailure("a", "u", 5000);
    // The window opened at 0 and spans 10000, so this failure counts as the first of a new one,
    // not as the third.
    throttle.RecordFailure("a", "u", 10'001); // a new window begins
    EXPECT_FALSE(throttle.Check("a", "u", 10'002).refused);
}

TEST(Throttle, AddressBanCoversEveryUser)
{
    CThrottle throttle(Limits());
    // A new user each time leaves every pair at one failure, so only the count of the address can
    // reach its limit of five.
    for (int i = 0; i < 5; ++i)
        throttle.RecordFailure("a", "user" + std::to_string(i), i);
    EXPECT_TRUE(throttle.Check("a", "anyone", 10).refused);
    EXPECT_FALSE(throttle.Check("b", "anyone", 10).refused);
}

TEST(Throttle, SuccessClearsItsPairOnly)
{
    ThrottleLimits limits = Limits();
    // Seven failures come from this one address below, which would pass the usual limit of five
    // and hide what the pairs do.
    limits.addressFailures = 100;
    CThrottle throttle(limits);
    throttle.RecordFailure("a", "u", 0);
    throttle.RecordFailure("a", "u", 1);
    throttle.RecordFailure("a", "v", 2);
    throttle.RecordFailure("a", "v", 3);
    throttle.RecordSuccess("a", "u", 4);
    throttle.RecordFailure("a", "u", 5);
    throttle.RecordFailure("a", "u", 6);
    EXPECT_FALSE(throttle.Check("a", "u", 7).refused);
    // The other pair kept its two failures: a third bans it.
    throttle.RecordFailure("a", "v", 8);
    EXPECT_TRUE(throttle.Check("a", "v", 9).refused);
    EXPECT_FALSE(throttle.Check("a", "u", 9).refused);
}

TEST(Throttle, OneUserFromManyAddressesIsDelayedNeverBanned)
{
    CThrottle throttle(Limits());
    // Three failures are free: the fourth check sees three and gets 500, then each further failure
    // doubles the delay until 4000 caps it.
    const int64_t expected[] = {0, 0, 0, 500, 1000, 2000, 4000, 4000, 4000};
    for (int i = 0; i < 9; ++i)
    {
        // The check comes before the failure of the same round, so round i sees i failures. The
        // address "fresh" never fails itself, so the delay can only come from the user.
        const ThrottleVerdict verdict = throttle.Check("fresh", "victim", i);
        EXPECT_FALSE(verdict.refused) << i;
        EXPECT_EQ(verdict.delayMs, expected[i]) << i;
        throttle.RecordFailure("addr" + std::to_string(i), "victim", i);
    }
    EXPECT_EQ(throttle.Check("fresh", "other", 10).delayMs, 0);
}

TEST(Throttle, BansCanBeListedAndLifted)
{
    CThrottle throttle(Limits());
    for (int i = 0; i < 3; ++i)
        throttle.RecordFailure("a", "u", i);
    for (int i = 0; i < 5; ++i)
        throttle.RecordFailure("b", "x" + std::to_string(i), i);
    auto bans = throttle.ListBans(100);
    ASSERT_EQ(bans.size(), 2u);
    // The ban of b began at 4 and that of a at 2, so b has longer to run. An empty user marks a
    // ban on the whole address.
    EXPECT_EQ(bans[0].address, "b");
    EXPECT_EQ(bans[0].user, "");
    EXPECT_EQ(bans[1].address, "a");
    EXPECT_EQ(bans[1].user, "u");
    EXPECT_EQ(bans[1].remainingMs, 60'000 + 2 - 100);
    EXPECT_EQ(throttle.LiftBans("a", 100), 1u);
    EXPECT_FALSE(throttle.Check("a", "u", 101).refused);
    EXPECT_EQ(throttle.ListBans(101).size(), 1u);
}

// Memory stays bounded, and when the table is full the unbanned entries go before any ban.
TEST(Throttle, BoundedKeepingActiveBansLongest)
{
    CThrottle throttle(Limits(100));
    for (int i = 0; i < 3; ++i)
        throttle.RecordFailure("banned", "u", i);
    // Each round has an address and a user not seen before, so nothing here is banned, yet ten
    // thousand entries compete for a hundred places.
    for (int i = 0; i < 10'000; ++i)
        throttle.RecordFailure("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                               "spray" + std::to_string(i), 10 + i);
    EXPECT_LE(throttle.AddressEntries(), 100u);
    EXPECT_LE(throttle.PairEntries(), 100u);
    EXPECT_LE(throttle.UserEntries(), 100u);
    // This ban began at 2 and lasts to 60002, so it must have outlived the flood.
    EXPECT_TRUE(throttle.Check("banned", "u", 20'000).refused);

    // A table full of bans drops the one that ends first.
    CThrottle full(Limits(2));
    // All three bans begin at 4 and so end together; p, banned first, is the one expected to give
    // way.
    for (const char* address : {"p", "q", "r"})
        for (int i = 0; i < 5; ++i)
            full.RecordFailure(address, "x" + std::to_string(i), i);
    EXPECT_FALSE(full.Check("p", "y", 10).refused);
    EXPECT_TRUE(full.Check("q", "y", 10).refused);
    EXPECT_TRUE(full.Check("r", "y", 10).refused);
}
