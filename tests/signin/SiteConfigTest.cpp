/*
 * Takes one configuration store through the life of its file: absent, incomplete, complete,
 * rotated, cut short and removed. The store is built once and asked again after each change, so
 * each step starts from the state the last one left and the order of the writes matters. What
 * Current() returns carries a usable flag, and a reason that is checked wherever the flag is
 * false.
 */
#include "signin/SiteConfig.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace signin;

namespace
{

class SiteConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/signin-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Written under a new name and renamed, as the settings store replaces the file.
    void Write(const std::string& properties)
    {
        const std::string temp = m_dir + "/config.xml.new";
        {
            // The inner scope closes the stream before the rename, so the text is flushed by the
            // time the file gets its real name.
            std::ofstream out(temp);
            out << "<?xml version=\"1.0\"?>\n<configuration><Corvane>\n"
                << properties << "</Corvane></configuration>\n";
        }
        std::filesystem::rename(temp, m_dir + "/config.xml");
    }

    std::string m_dir;
};

} // namespace

TEST_F(SiteConfigTest, ReadAndReadAgainWhenTheFileChanges)
{
    CSiteConfigStore store(m_dir);
    EXPECT_FALSE(store.Current()->usable);
    EXPECT_EQ(store.Current()->reason, "there is no such file");

    Write("<property name=\"IdleTime\" value=\"120\"/>\n");
    auto config = store.Current();
    EXPECT_FALSE(config->usable);
    EXPECT_NE(config->reason.find("no CookieSecret"), std::string::npos);

    Write("<property name=\"CookieSecret\" value=\"one\"/>\n"
          "<property name=\"IdleTime\" value=\"120\"/>\n"
          "<property name=\"VirtualWebPath\" value=\"/login\"/>\n"
          "<property name=\"SigninOrigins\" value=\"https://a.example;https://b.example\"/>\n");
    config = store.Current();
    ASSERT_TRUE(config->usable) << config->reason;
    EXPECT_EQ(config->cookieSecret, "one");
    EXPECT_EQ(config->idleTime, 120);
    EXPECT_EQ(config->virtualWebPath, "/login");
    // No property in the file sets this, so the value is the built-in default.
    EXPECT_EQ(config->defaultPath, "/exchange");
    EXPECT_EQ(config->origins,
              (std::vector<std::string>{"https://a.example", "https://b.example"}));
    // Unchanged: the same snapshot.
    EXPECT_EQ(store.Current(), config);

    // A rotation: the next mint uses the new secret.
    Write("<property name=\"CookieSecret\" value=\"two\"/>\n"
          "<property name=\"PreviousCookieSecret\" value=\"one\"/>\n");
    EXPECT_EQ(store.Current()->cookieSecret, "two");

    {
        // Unlike Write(), this overwrites the file in place and stops in the middle of a tag.
        std::ofstream out(m_dir + "/config.xml", std::ios::trunc);
        out << "<configuration><Corvane><property name=";
    }
    config = store.Current();
    EXPECT_FALSE(config->usable);
    EXPECT_NE(config->reason.find("not well-formed"), std::string::npos) << config->reason;
    // The secret "two" from the last good read must not live on in a snapshot that is not usable.
    EXPECT_TRUE(config->cookieSecret.empty());

    std::filesystem::remove(m_dir + "/config.xml");
    EXPECT_EQ(store.Current()->reason, "there is no such file");
}
