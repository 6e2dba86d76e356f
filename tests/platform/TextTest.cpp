// CString, CStringArray and string resources: the behaviour the filter and the settings store
// rely on.
#include "platform/base/ModuleFile.h"
#include "platform/text/Ascii.h"
#include "platform/text/ByteCompare.h"
#include "platform/text/CString.h"
#include "platform/text/CStringArray.h"
#include "platform/text/StringResources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

// This program's string table.
const STRING_RESOURCE* ModuleStringTable(size_t* count)
{
    // Static, because the caller keeps the returned pointer after this function ends. Entry 102 is
    // an empty text, which LoadStringA reports like an id that is not in the table; 103 is five
    // bytes long, since its last letter takes two in UTF-8.
    static const STRING_RESOURCE strings[] = {
        {101, "Corvane Filter"},
        {102, ""},
        {103, "caf\xC3\xA9"},
    };
    *count = sizeof(strings) / sizeof(strings[0]);
    return strings;
}

namespace
{

TEST(CString, CopiesAreIndependentValues)
{
    CString a("alpha");
    CString b = a;
    // Both ways of changing b, growing it and writing one byte in place, must leave a alone.
    b += "-beta";
    b.SetAt(0, 'A');
    EXPECT_EQ(a, "alpha");
    EXPECT_EQ(b, "Alpha-beta");
    CString c;
    c = b;
    b.Empty();
    EXPECT_EQ(c, "Alpha-beta");
    EXPECT_TRUE(b.IsEmpty());
}

TEST(CString, CopyUsedOnAnotherThreadIsUnaffectedByTheOriginal)
{
    CString original(std::string(200, 'q'));
    CString copy = original;
    // The lambda captures by value, so the thread reads a CString of its own while this thread
    // changes the original. The join must come before the end of the scope: destroying a joinable
    // std::thread ends the program.
    std::thread reader([copy] { EXPECT_EQ(copy.GetLength(), 200); });
    original.MakeUpper();
    original += "more";
    reader.join();
    EXPECT_EQ(copy, CString(std::string(200, 'q')));
}

TEST(CString, MakeLowerAndCompareNoCaseTouchOnlyAsciiLetters)
{
    // '@' and '[' sit just outside 'A' to 'Z', so a range check that is off by one shows here. The
    // bytes from 0x80 up must come through unchanged.
    CString text("ABC/xyz \xC3\x89\xE9 [@]_Z");
    text.MakeLower();
    EXPECT_EQ(text, "abc/xyz \xC3\x89\xE9 [@]_z");
    EXPECT_EQ(CString("/OWA").CompareNoCase("/owa"), 0);
    EXPECT_NE(CString("\xC3\x89").CompareNoCase("\xC3\xA9"), 0);
    // Compared without folding this would be positive, as 'a' (0x61) is above 'A' (0x41); folded,
    // 'c' against 'd' decides.
    EXPECT_LT(CString("abc").CompareNoCase("ABD"), 0);
    EXPECT_GT(CString("abcd").CompareNoCase("ABC"), 0);
}

TEST(Ascii, EqualsNoCaseFoldsOnlyAsciiLetters)
{
    // The last row passes its length, 3: a string_view made from the bare literal would stop at
    // the NUL and compare only "a" with "A".
    const struct
    {
        std::string_view a;
        std::string_view b;
        bool equal;
    } cases[] = {
        {"Alice", "aLICE", true},
        {"Alice", "Alic", false},
        {"", "", true},
        {"a", "", false},
        {"de-AT", "DE-at", true},
        {"[", "{", false},               // 0x5b and 0x7b differ by the case bit but are no letters
        {"@", "`", false},               // likewise 0x40 and 0x60
        {"\xc3\x89", "\xc3\xa9", false}, // É and é: bytes of UTF-8 stay as they are
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AsciiEqualsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Compiles only while AsciiEqualsNoCase can be evaluated as a constant expression.
    static_assert(AsciiEqualsNoCase("SameUser", "sameuser"));
}

TEST(CString, FindMidLeftRightEdgeCases)
{
    const CString text("a=1;b=2;a=3");
    struct FindCase
    {
        const char* what;
        int start;
        int expected;
    };
    // The text has 11 characters, with "a=" at 0 and 8. An empty needle is found at the start
    // position itself, up to and including the end (11) but not beyond (12). A negative start
    // searches from the beginning.
    const FindCase finds[] = {
        {"a=", 0, 0}, {"a=", 1, 8},  {"a=", 9, -1},
        {"", 0, 0},   {"", 11, 11},  {"", 12, -1},
        {"x", 0, -1}, {"a=3", 0, 8}, {"a=1;b=2;a=3;", 0, -1},
        {"b", -5, 4},
    };
    for (const FindCase& f : finds)
        EXPECT_EQ(text.Find(f.what, f.start), f.expected) << f.what << " from " << f.start;
    EXPECT_EQ(text.Find(';'), 3);
    EXPECT_EQ(text.Find(';', 4), 7);
    EXPECT_EQ(text.Find(';', 100), -1);
    EXPECT_EQ(text.ReverseFind('a'), 8);
    EXPECT_EQ(text.ReverseFind('z'), -1);

    struct MidCase
    {
        int first;
        int count; // -1: to the end
        const char* expected;
    };
    // A first below 0 counts as 0, one past the end gives an empty text, and a count too large
    // stops at the end: {8, 100} gives the three characters left.
    const MidCase mids[] = {
        {0, -1, "a=1;b=2;a=3"},
        {4, -1, "b=2;a=3"},
        {11, -1, ""},
        {50, -1, ""},
        {-3, -1, "a=1;b=2;a=3"},
        {4, 3, "b=2"},
        {8, 100, "a=3"},
        {4, 0, ""},
        {4, -2, ""},
        {11, 1, ""},
    };
    for (const MidCase& m : mids)
    {
        // -1 selects the overload without a count and is never passed as one, so the row for a
        // negative count uses -2.
        CString got = m.count == -1 ? text.Mid(m.first) : text.Mid(m.first, m.count);
        EXPECT_EQ(got, m.expected) << m.first << "," << m.count;
    }
    EXPECT_EQ(text.Left(3), "a=1");
    EXPECT_EQ(text.Left(0), "");
    EXPECT_EQ(text.Left(99), text);
    EXPECT_EQ(text.Right(3), "a=3");
    EXPECT_EQ(text.Right(99), text);
    EXPECT_EQ(text.Right(-1), "");
}

TEST(CString, FormatAndAppendFormat)
{
    CString text;
    text.Format("%s=%d", "n", 42);
    EXPECT_EQ(text, "n=42");
    std::string big(600, 'b');
    text.AppendFormat(";%s", big.c_str());
    EXPECT_EQ(text, "n=42;" + big);
    // Formatting a text from itself, short and long.
    CString self("abc");
    // The argument points into the text being replaced, so Format has to finish reading it before
    // it overwrites or frees that buffer.
    self.Format("[%s]", self.GetString());
    EXPECT_EQ(self, "[abc]");
    CString longSelf(std::string(300, 'l'));
    // The same for appending: growing from 300 to 601 characters may move the buffer that %s still
    // reads.
    longSelf.AppendFormat("+%s", longSelf.GetString());
    EXPECT_EQ(longSelf, std::string(300, 'l') + "+" + std::string(300, 'l'));
}

TEST(CString, DeleteAndEmbeddedBytes)
{
    CString text("\"a\", \"b\", ");
    // Ten characters less the trailing comma and blank: Delete returns the new length, 8. An index
    // past the end removes nothing and returns the length as it is.
    EXPECT_EQ(text.Delete(text.GetLength() - 2, 2), 8);
    EXPECT_EQ(text, "\"a\", \"b\"");
    EXPECT_EQ(text.Delete(100, 2), 8);
    CString withNul("ab\0cd", 5);
    EXPECT_EQ(withNul.GetLength(), 5);
}

TEST(CStringArray, KeepsOrderDuplicatesAndEmptyEntries)
{
    CStringArray list;
    EXPECT_EQ(list.Add("/owa"), 0);
    EXPECT_EQ(list.Add(""), 1);
    EXPECT_EQ(list.Add("/owa"), 2);
    ASSERT_EQ(list.GetSize(), 3);
    EXPECT_EQ(list[0], "/owa");
    EXPECT_EQ(list[1], "");
    EXPECT_EQ(list[2], "/owa");

    CStringArray copy;
    copy.Copy(list);
    list.RemoveAt(0);
    // After RemoveAt the list is "", "/owa", so this overwrites the empty entry. The copy still
    // has its own three, and Append puts "changed" at index 3.
    list.ElementAt(0) = "changed";
    EXPECT_EQ(copy.GetSize(), 3);
    EXPECT_EQ(copy[1], "");
    copy.Append(list);
    EXPECT_EQ(copy.GetSize(), 5);
    EXPECT_EQ(copy[3], "changed");
    EXPECT_THROW(list.RemoveAt(5), std::out_of_range);
    EXPECT_THROW(list.RemoveAt(-1), std::out_of_range);
    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
}

// Eight bytes in a word and sixteen in a register lower-cased at once, as each one alone: every
// byte value in every position.
TEST(ByteCompare, EightAndSixteenBytesLowerAsEachByte)
{
    for (int byte = 0; byte < 256; ++byte)
    {
        for (int at = 0; at < 16; ++at)
        {
            // Filled anew each time so that only one byte varies. 0xC1 and 0xDA are 'A' and 'Z'
            // with the high bit set: they catch a lowering that ignores that bit or lets a carry
            // reach the next byte.
            unsigned char bytes[16] = {'A', 'z', '@', '[', 'Z', 0x80, 0xC1, '`',
                                       'a', 'Z', '{', '/', 'M', 0xFF, 0xDA, 0x5A};
            bytes[at] = static_cast<unsigned char>(byte);
            unsigned char out[16];
            // The word covers the first eight bytes only; a change further on would not reach it.
            if (at < 8)
            {
                uint64_t word;
                std::memcpy(&word, bytes, 8);
                const uint64_t lowered = AsciiToLowerEight(word);
                std::memcpy(out, &lowered, 8);
                for (int i = 0; i < 8; ++i)
                    ASSERT_EQ(static_cast<char>(out[i]), AsciiToLower(static_cast<char>(bytes[i])))
                        << byte << " at " << at;
            }
#if defined(__SSE2__)
            // Unaligned load and store, as neither array is guaranteed 16-byte alignment.
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(out),
                AsciiToLowerSixteen(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes))));
            for (int i = 0; i < 16; ++i)
                ASSERT_EQ(static_cast<char>(out[i]), AsciiToLower(static_cast<char>(bytes[i])))
                    << byte << " at " << at << " of sixteen";
#endif
        }
    }
}

// Equal bytes, prefixes and lower-cased equality of texts of every length up to 70, with one
// byte changed anywhere (or nothing), as a byte-at-a-time comparison answers.
TEST(ByteCompare, AnswersAsAByteAtATimeComparison)
{
    // A fixed seed, so a failing round comes back on every run.
    std::mt19937 random(70);
    const std::string alphabet = "aAzZ@[`{/.\x80\xC1";
    for (int round = 0; round < 20000; ++round)
    {
        const size_t length = round % 71;
        std::string a(length, ' ');
        for (char& ch : a)
            ch = alphabet[random() % alphabet.size()];
        std::string lowered = a;
        for (char& ch : lowered)
            ch = AsciiToLower(ch);
        std::string b = a;
        std::string c = lowered;
        // Length 0 has no byte to change, and a modulo by it would be undefined. The byte drawn
        // may equal the old one, so the checks below compare with a == b instead of expecting a
        // difference.
        if (length != 0 && round % 3 != 0)
        {
            b[random() % length] = alphabet[random() % alphabet.size()];
            c[random() % length] = alphabet[random() % alphabet.size()];
        }
        SCOPED_TRACE(a + " / " + b + " / " + c);
        ASSERT_EQ(SameBytes(a.data(), b.data(), length), a == b);
        // a and b have the same length, so a longer text that starts with a begins with b only
        // when the two are equal.
        ASSERT_EQ(BeginsWithBytes(a + "tail", b), a == b);
        ASSERT_EQ(BeginsWithBytes(b, a + "x"), false);
        // Only the first argument is lowered: an 'A' put into c makes the answer false even where
        // a has an 'A'.
        ASSERT_EQ(LowersTo(a, c), lowered == c);
        ASSERT_EQ(LowersTo(a, c + "x"), false);
    }
}

TEST(LoadString, ReadsTheModulesTableIntoABoundedBuffer)
{
    struct Case
    {
        UINT id;
        int bufferMax;
        int expectedLength;
        const char* expected;
    };
    // The size includes the terminator: 8 leaves room for seven characters, 1 for none.
    const Case cases[] = {
        {101, 257, 14, "Corvane Filter"}, {101, 8, 7, "Corvane"}, {101, 1, 0, ""},
        {103, 16, 5, "caf\xC3\xA9"},      {102, 16, 0, ""},       {999, 16, 0, ""},
    };
    for (const Case& c : cases)
    {
        char buffer[300];
        // With no NUL in the buffer beforehand, EXPECT_STREQ also shows whether LoadStringA wrote
        // the terminator, even for the unknown id 999.
        std::memset(buffer, 'X', sizeof(buffer));
        EXPECT_EQ(LoadStringA(nullptr, c.id, buffer, c.bufferMax), c.expectedLength) << c.id;
        EXPECT_STREQ(buffer, c.expected) << c.id;
    }
    char buffer[32];
    EXPECT_EQ(LoadStringA(GetCurrentModuleHandle(), 101, buffer, sizeof(buffer)), 14);
    EXPECT_EQ(LoadStringA(nullptr, 101, buffer, 0), 0);
}

} // namespace
