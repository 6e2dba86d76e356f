// The compiled prefix screen answers as a plain walk over its prefixes does, for generated
// prefix sets and paths: short and empty prefixes, prefixes equal to the path or longer than
// it, many prefixes in one slot, and more prefixes than slots.
#include "filter/PathScreen.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// The answer by a walk over every prefix.
uint64_t PlainMatch(const std::vector<CPathScreen::CPrefix>& prefixes, std::string_view path)
{
    uint64_t hits = 0;
    for (const CPathScreen::CPrefix& prefix : prefixes)
    {
        if (path.substr(0, prefix.text.size()) == prefix.text)
            hits |= uint64_t{1} << prefix.slot;
    }
    return hits;
}

// Texts over a small alphabet, so that prefixes share bytes at every position.
std::string RandomText(std::mt19937& random, size_t maxLength)
{
    static const char kAlphabet[] = "/ab.";
    std::uniform_int_distribution<size_t> length(0, maxLength);
    std::uniform_int_distribution<int> pick(0, 3);
    std::string text(length(random), '/');
    for (char& ch : text)
        ch = kAlphabet[pick(random)];
    return text;
}

// Paths that meet the prefixes every way: each prefix itself, cut short by one, extended, a
// byte changed at every position, and unrelated texts.
std::vector<std::string> PathsFor(const std::vector<std::string>& texts, std::mt19937& random)
{
    std::vector<std::string> paths = {""};
    for (const std::string& text : texts)
    {
        paths.push_back(text);
        if (!text.empty())
            paths.push_back(text.substr(0, text.size() - 1));
        paths.push_back(text + RandomText(random, 12));
        for (size_t i = 0; i < text.size(); ++i)
        {
            std::string changed = text + "/x";
            changed[i] = changed[i] == 'a' ? 'b' : 'a';
            paths.push_back(changed);
        }
    }
    for (int i = 0; i < 50; ++i)
        paths.push_back(RandomText(random, 48));
    return paths;
}

void ExpectSameAnswers(const std::vector<std::string>& texts, const std::vector<unsigned>& slots,
                       std::mt19937& random)
{
    std::vector<CPathScreen::CPrefix> prefixes;
    for (size_t i = 0; i < texts.size(); ++i)
        prefixes.push_back({slots[i], texts[i]});
    const CPathScreen screen(prefixes);
    for (const std::string& path : PathsFor(texts, random))
    {
        // The path alone in a buffer of its own size, so that any read past it is caught by
        // the sanitizers.
        const std::unique_ptr<char[]> exact(new char[path.size()]);
        path.copy(exact.get(), path.size());
        const std::string_view view(exact.get(), path.size());
        ASSERT_EQ(screen.Match(view), PlainMatch(prefixes, view))
            << "path \"" << path << "\", positions " << screen.SpreadPosition() << " and "
            << screen.DeepPosition();
    }
}

TEST(PathScreen, AnswersAsAWalkOverGeneratedPrefixSets)
{
    std::mt19937 random(35);
    for (int round = 0; round < 400; ++round)
    {
        std::uniform_int_distribution<size_t> count(0, 12);
        std::uniform_int_distribution<unsigned> slot(0, round % 2 == 0 ? 63 : 4);
        std::vector<std::string> texts;
        std::vector<unsigned> slots;
        const size_t n = count(random);
        for (size_t i = 0; i < n; ++i)
        {
            // Lengths around the word sizes; now and then an empty prefix or a copy of another.
            texts.push_back(i > 0 && slot(random) % 5 == 0 ? texts[i - 1]
                                                           : RandomText(random, round % 40));
            slots.push_back(slot(random));
        }
        ExpectSameAnswers(texts, slots, random);
    }
}

TEST(PathScreen, AnswersAsAWalkWithMorePrefixesThanSlots)
{
    std::mt19937 random(64);
    std::vector<std::string> texts;
    std::vector<unsigned> slots;
    for (unsigned i = 0; i < 200; ++i)
    {
        texts.push_back("/" + RandomText(random, 20));
        slots.push_back(i % CPathScreen::kSlots);
    }
    ExpectSameAnswers(texts, slots, random);
}

TEST(PathScreen, SpecialPrefixes)
{
    const CPathScreen empty;
    EXPECT_EQ(empty.Match(""), 0u);
    EXPECT_EQ(empty.Match("/anything"), 0u);

    // An empty prefix is the beginning of every path, the empty one too.
    const CPathScreen everything({{3, ""}, {5, "/exchange/logoff"}});
    EXPECT_EQ(everything.Match(""), uint64_t{1} << 3);
    EXPECT_EQ(everything.Match("/exchange/alice/inbox/"), uint64_t{1} << 3);
    EXPECT_EQ(everything.Match("/exchange/logoff"), (uint64_t{1} << 3) | (uint64_t{1} << 5));
    EXPECT_EQ(everything.Match("/exchange/logof"), uint64_t{1} << 3);

    EXPECT_THROW(CPathScreen({{64, "/x"}}), std::invalid_argument);
}

} // namespace
