// config.xml as a symbolic link, as an installed product keeps it (the deliverables' directory
// links to the file in /etc): a save writes the file the link names, whether it exists yet or
// not, and the link stays a link.
#include "tests/settings/SettingsTestSupport.h"

#include <gtest/gtest.h>

#include <climits>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// readlink puts no terminating zero after the text, so the string is built from the returned
// length. A failed call returns -1 and gives an empty string, for instance when the path is not a
// link.
std::string LinkText(const std::string& path)
{
    char text[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), text, sizeof(text));
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

bool IsLink(const std::string& path)
{
    struct stat st;
    // lstat looks at the link itself. stat would follow it and report the regular file behind it,
    // so a link replaced by a plain file would go unnoticed.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(SettingsLinkedConfig, FirstSaveCreatesTheFileTheLinkNames)
{
    struct Case
    {
        const char* what;
        // Makes the links in `dir`; returns the path where the file must appear.
        std::string (*arrange)(const TempDir& dir);
    };
    const Case cases[] = {
        {"relative link into an existing directory",
         [](const TempDir& d)
         {
             ::mkdir(d.File("etc").c_str(), 0750);
             ::symlink("etc/config.xml", d.ConfigPath().c_str());
             return d.File("etc/config.xml");
         }},
        {"absolute link",
         [](const TempDir& d)
         {
             ::mkdir(d.File("etc").c_str(), 0750);
             ::symlink(d.File("etc/config.xml").c_str(), d.ConfigPath().c_str());
             return d.File("etc/config.xml");
         }},
        {"chain of two links, the second one dangling",
         [](const TempDir& d)
         {
             ::mkdir(d.File("etc").c_str(), 0750);
             ::symlink("middle.xml", d.ConfigPath().c_str());
             ::symlink("etc/config.xml", d.File("middle.xml").c_str());
             // The path resolves as config.xml, middle.xml, etc/config.xml. A save that followed
             // just one link would leave a regular file at middle.xml and none here.
             return d.File("etc/config.xml");
         }},
        {"link to an existing file",
         [](const TempDir& d)
         {
             ::mkdir(d.File("etc").c_str(), 0750);
             WriteFile(d.File("etc/config.xml"), ConfigWith(""));
             ::symlink("etc/config.xml", d.ConfigPath().c_str());
             return d.File("etc/config.xml");
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string target = c.arrange(dir);
        // Taken before the save, so that the comparison below also catches a link recreated with
        // another text, such as an absolute path in place of a relative one.
        const std::string linkText = LinkText(dir.ConfigPath());

        CLocalSettings settings{CString(dir.Path())};
        settings.Load();
        settings.SetPort(4);
        settings.Save();

        EXPECT_TRUE(IsLink(dir.ConfigPath()));
        EXPECT_EQ(LinkText(dir.ConfigPath()), linkText);
        // ASSERT leaves the test here if the target is no regular file, since the next check reads
        // its contents.
        ASSERT_TRUE(S_ISREG(StatFile(target).st_mode));
        // Index 3 ties this to the written key order, in which Port is the fourth property.
        EXPECT_EQ(PropertiesInFile(target)[3], (std::pair<std::string, std::string>{"Port", "4"}));
        // A temporary file left beside the target would show up as a second entry.
        EXPECT_EQ(ListDirectory(dir.File("etc")), std::vector<std::string>{"config.xml"});

        // Read back through the link.
        CLocalSettings reread{CString(dir.Path())};
        ASSERT_TRUE(reread.Load());
        EXPECT_EQ(reread.GetPort(), 4);
    }
}

TEST(SettingsLinkedConfig, NewFileBehindALinkIsNotReadableByOthers)
{
    TempDir dir;
    ::mkdir(dir.File("etc").c_str(), 0750);
    ASSERT_EQ(::symlink("etc/config.xml", dir.ConfigPath().c_str()), 0);
    CLocalSettings settings{CString(dir.Path())};
    settings.Load();
    settings.SetPort(5);
    settings.Save();
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    // 0640 lets the owner write and the group read; a plain 0644 would fail here.
    EXPECT_EQ(StatFile(dir.File("etc/config.xml")).st_mode & 07777, 0640u);
}

TEST(SettingsLinkedConfig, LinkIntoAMissingDirectoryFailsAndStaysALink)
{
    struct Case
    {
        const char* what;
        const char* linkText;
    };
    const Case cases[] = {
        {"target directory missing", "etc/config.xml"},
        {"link to itself", "config.xml"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(::symlink(c.linkText, dir.ConfigPath().c_str()), 0);
        CLocalSettings settings{CString(dir.Path())};
        settings.Load();
        settings.SetPort(6);
        EXPECT_THROW(settings.Save(), CComError);
        // A failed save must leave the flag set, because the port change is still not on disk.
        EXPECT_TRUE(settings.m_bModified);
        EXPECT_TRUE(IsLink(dir.ConfigPath()));
        EXPECT_EQ(LinkText(dir.ConfigPath()), c.linkText);
        // The link is the sole entry: the failed save neither created etc nor left a temporary
        // file.
        EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"config.xml"});
    }
}

} // namespace
