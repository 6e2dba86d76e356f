// The pages' languages: the choice from Accept-Language, the built-in catalogues read from their
// .mo files, and the pages in each language.
#include "signin/Assets.h"
#include "signin/Catalogue.h"
#include "signin/Language.h"
#include "signin/Pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace signin;

TEST(AcceptLanguage, Table)
{
    // A missing q counts as 1, so in "de;q=0.9, en" English wins by 1 to 0.9. A q of 0 rules a
    // language out: with "*;q=0.5, en;q=0" the star is left to speak for German alone. A range
    // with a malformed q, such as 0.5000 with its four decimals, drops out, and the rest of the
    // header decides. When nothing usable is left, the answer is English.
    const struct
    {
        const char* header;
        Language language;
    } cases[] = {
        {"", Language::English},
        {"de", Language::German},
        {"DE", Language::German},
        {"de-DE", Language::German},
        {"de-at,de;q=0.9", Language::German},
        {"en", Language::English},
        {"en-GB", Language::English},
        {"fr", Language::English},
        {"fr, de;q=0.5", Language::German},
        {"en;q=0.9, de", Language::German},
        {"de;q=0.9, en", Language::English},
        {"de;q=0.8, en;q=0.8", Language::German}, // a tie: the earlier range
        {"en;q=0.8, de;q=0.8", Language::English},
        {"de, en", Language::German},
        {"en-US,en;q=0.9,de;q=0.8", Language::English},
        {"de ; q=1.0 , en;q=0.5", Language::German},
        {"en;Q=0.1, de;q=0.2", Language::German},
        {"de;q=0", Language::English},
        {"de;q=0.000", Language::English},
        {"de;q=0, *", Language::English},
        {"*", Language::English},
        {"*;q=0.5, en;q=0", Language::German},
        {"*;q=0.5, en;q=0.4", Language::German}, // "*" yields to a range that names English
        {"en;q=0, de;q=0", Language::English},
        {"deu", Language::English}, // not "de" nor "de-..."
        {"dex-AT", Language::English},
        {"de;q=2", Language::English}, // not a q-value: the range is skipped
        {"de;q=0.5000, en;q=0.1", Language::English},
        {"de;q=., en;q=0.1", Language::English},
        {"de;level=1", Language::English},
        {"de;q=0.5;x=1, en;q=0.1", Language::German},
        {",,, de", Language::German},
        {";q=1, de", Language::German},
        {"\xff\xfe", Language::English},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseLanguage(c.header), c.language) << "Accept-Language: " << c.header;
    EXPECT_STREQ(LanguageTag(Language::English), "en");
    EXPECT_STREQ(LanguageTag(Language::German), "de");
}

// Every message the pages use, each in both catalogues.
const char* const kMessages[] = {
    text::kSignIn,         text::kBadCredentials,
    text::kAccountRefused, text::kPasswordExpired,
    text::kUnavailable,    text::kFormExpired,
    text::kMissingFields,  text::kBadUserName,
    text::kBadForm,        text::kTooLarge,
    text::kNotFoundTitle,  text::kNotFound,
    text::kSignedOut,      text::kPleaseSignIn,
    "User name",           "Password",
    "Signed in",           "Continue",
};

TEST(Catalogue, BuiltInCataloguesHoldEveryMessage)
{
    // Find returns the message itself when it has no entry, so a German text must differ from its
    // message to count as translated. Together with the equal sizes this shows that the German
    // catalogue has an entry for each message and none left over. A new page text therefore needs
    // a line in the table above and an entry in both catalogues.
    CCatalogue german, english;
    ASSERT_TRUE(german.Read(GermanCatalogue()));
    ASSERT_TRUE(english.Read(EnglishCatalogue()));
    EXPECT_EQ(german.Size(), std::size(kMessages));
    EXPECT_EQ(english.Size(), std::size(kMessages));
    for (const char* message : kMessages)
    {
        EXPECT_EQ(english.Find(message), message);
        EXPECT_NE(german.Find(message), message) << message;
        EXPECT_EQ(Translate(Language::German, message), german.Find(message));
        EXPECT_EQ(Translate(Language::English, message), message);
    }
    EXPECT_EQ(Translate(Language::German, text::kBadCredentials),
              "Der Benutzername oder das Passwort ist falsch.");
    EXPECT_EQ(Translate(Language::German, "Das Formular war zu groß."),
              "Das Formular war zu groß."); // no translation: the text itself
}

TEST(Catalogue, RefusesWhatIsNotAWellFormedMoFile)
{
    // One catalogue object is used for all the reads. It starts out filled, so the checks in the
    // loop also show that a failed Read leaves it empty rather than with the earlier texts.
    const std::string mo(GermanCatalogue());
    CCatalogue catalogue;
    ASSERT_TRUE(catalogue.Read(mo));
    // Cut anywhere: a table or a text past the end, or a text without its NUL.
    for (size_t length : {size_t{0}, size_t{19}, size_t{28}, mo.size() / 2, mo.size() - 1})
    {
        // 19 bytes end inside the header, one byte short of the field at 16 to 19. 28 bytes are a
        // whole header with no tables after it. The last length drops just the final byte.
        const std::string cut = mo.substr(0, length);
        EXPECT_FALSE(catalogue.Read(cut)) << length;
        EXPECT_EQ(catalogue.Size(), 0u);
        EXPECT_EQ(catalogue.Find(text::kSignIn), text::kSignIn);
    }
    std::string wrong = mo;
    wrong[0] = 'x';
    EXPECT_FALSE(catalogue.Read(wrong));
    // A count that reaches past the end.
    std::string counted = mo;
    // The count is the little-endian word at bytes 8 to 11, so its highest byte is 11. Setting
    // that to 0x7f asks for more than two thousand million entries, and a size computed from it in
    // 32 bits would overflow.
    counted[11] = '\x7f';
    EXPECT_FALSE(catalogue.Read(counted));
    // A text's offset pointing past the end.
    std::string pointed = mo;
    // The word at byte 12 is the offset of the table of originals. Its two low bytes are enough
    // while the table starts below 65536.
    const auto originals = static_cast<uint32_t>(static_cast<unsigned char>(mo[12])) |
                           static_cast<uint32_t>(static_cast<unsigned char>(mo[13])) << 8;
    // A table entry is a length word and then an offset word. Adding 4 reaches the first entry's
    // offset, and 3 more its highest byte.
    pointed[originals + 4 + 3] = '\x7f';
    EXPECT_FALSE(catalogue.Read(pointed));
}

TEST(Catalogue, ReadsBigEndianFiles)
{
    // A one-message catalogue written by hand in the other byte order.
    std::string mo;
    auto word = [&mo](uint32_t v)
    {
        // The highest byte goes out first: the value 28 becomes 00 00 00 1c.
        for (int shift = 24; shift >= 0; shift -= 8)
            mo += static_cast<char>((v >> shift) & 0xff);
    };
    word(0x950412de);
    word(0);
    word(1);
    // The header is seven words, so the originals' table starts at 7 * 4 = 28. Its one entry takes
    // 8 bytes, which puts the translations' table at 36 and the first text at 44.
    word(28);
    word(36);
    word(0);
    word(44);
    word(7); // original "Sign in" at 44
    word(44);
    word(8); // translation "Anmelden" at 52
    word(52);
    // The length is given because the text holds NUL bytes, and a plain C string would end at the
    // first. "Sign in" with its NUL takes 8 bytes, so the translation starts at 44 + 8 = 52. The
    // lengths in the tables, 7 and 8, leave the NULs out.
    mo += std::string("Sign in\0Anmelden\0", 17);
    CCatalogue catalogue;
    ASSERT_TRUE(catalogue.Read(mo));
    EXPECT_EQ(catalogue.Find("Sign in"), "Anmelden");
}

TEST(Pages, SpeakTheRequestsLanguage)
{
    FormPage form;
    form.action = "owalogon.asp";
    form.csrf = "00ff";
    form.user = "o'neil";
    // The form carries the English text as its key, and the page function translates it. That is
    // why the same form can be rendered in both languages below.
    form.message = text::kBadCredentials;
    const std::string german = SignInFormHtml(form, Language::German);
    EXPECT_NE(german.find("<html lang=\"de\">"), std::string::npos);
    EXPECT_NE(german.find("<title>Anmelden</title>"), std::string::npos);
    EXPECT_NE(german.find("<label for=\"username\">Benutzername</label>"), std::string::npos);
    EXPECT_NE(german.find("<label for=\"password\">Passwort</label>"), std::string::npos);
    EXPECT_NE(german.find("role=\"alert\">Der Benutzername oder das Passwort ist falsch.</p>"),
              std::string::npos);
    // The apostrophe must be escaped, or it could end an attribute written in single quotes.
    EXPECT_NE(german.find("value=\"o&#39;neil\""), std::string::npos);
    EXPECT_NE(german.find("aria-describedby=\"message\""), std::string::npos);
    EXPECT_EQ(german.find("style="), std::string::npos);
    EXPECT_EQ(german.find("<script"), std::string::npos);
    const std::string english = SignInFormHtml(form, Language::English);
    EXPECT_NE(english.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(english.find("role=\"alert\">The user name or password is incorrect.</p>"),
              std::string::npos);

    // The link target holds markup characters, which must come out as entities inside the href.
    const std::string message =
        MessageHtml(Language::German, text::kSignIn, text::kSignedOut, "/a?b=<c>");
    EXPECT_NE(message.find("Sie haben sich abgemeldet."), std::string::npos);
    EXPECT_NE(message.find("<a href=\"/a?b=&lt;c&gt;\">Anmelden</a>"), std::string::npos);
    const std::string redirect = RedirectHtml(Language::German, "/exchange/");
    EXPECT_NE(redirect.find("<html lang=\"de\">"), std::string::npos);
    EXPECT_NE(redirect.find(">Weiter</a>"), std::string::npos);
}
