// ostractl check --directory, run as a separate program on a config.xml that names the test's
// slapd: the directory's findings, and plain check staying off the network.
#include "settings/CLocalSettings.h"
#include "tests/signin/ldap/Slapd.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

namespace
{

// Starts the server at first use and keeps it for the rest of the run. SIGPIPE is ignored before
// that, so a write to a closed socket comes back as an error and does not end the test program.
CSlapd& Server()
{
    static const std::unique_ptr<CSlapd> server = []
    {
        ::signal(SIGPIPE, SIG_IGN);
        return std::make_unique<CSlapd>(CSlapd::Setup{});
    }();
    return *server;
}

struct CheckRun
{
    // Stays -1 when the pipe cannot be opened or the command does not end by a normal exit.
    int status = -1;
    std::vector<std::string> directory; // the findings about the directory ("directory:")
};

class CtlDirectory : public testing::Test
{
protected:
    // Lays down a complete configuration for the test's server and then lets the caller alter it.
    // The change runs last, just before the save, so it can override any value set here.
    void Write(const std::function<void(CLocalSettings&)>& change)
    {
        const std::string password = m_dir.File("reader.pw");
        std::ofstream(password) << "reader-pw\n";
        ::chmod(password.c_str(), 0600);
        CLocalSettings settings{CString(m_dir.Path())};
        ASSERT_TRUE(settings.Load());
        settings.SetSigninLdapUri(CString(Server().Uri()));
        settings.SetSigninLdapCaFile(CString(Server().CaFile()));
        settings.SetSigninLdapSearchBase("dc=example,dc=org");
        settings.SetSigninLdapBindDn("cn=reader,dc=example,dc=org");
        settings.SetSigninLdapBindPasswordFile(CString(password));
        // Each case from the same start, whatever the one before it wrote.
        settings.SetSigninLdapNesting("none");
        settings.SetSigninLdapRequireTls(true);
        settings.SetSigninLdapGroups(
            "cn=staff,ou=groups,dc=example,dc=org;cn=outer,ou=groups,dc=example,dc=org");
        change(settings);
        settings.Save();
    }

    // Runs the program through the shell and keeps only the findings on the directory. Both web
    // server directories point at "none" inside the test's own directory, so what the machine has
    // installed plays no part. Standard error is merged in, so a finding counts on either stream.
    CheckRun Check(const std::string& flags)
    {
        const std::string command = std::string(OSTRACTL_PROGRAM) + " --config-dir " +
                                    m_dir.Path() + " check --apache-dir " + m_dir.File("none") +
                                    " --nginx-dir " + m_dir.File("none") + " " + flags + " 2>&1";
        CheckRun run;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return run;
        char line[4096];
        // A line of more than 4095 bytes would arrive in pieces, and each piece is searched for
        // "directory:" by itself.
        while (std::fgets(line, sizeof line, pipe) != nullptr)
        {
            std::string text(line);
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            if (text.find("directory:") != std::string::npos)
                run.directory.push_back(text);
        }
        const int status = ::pclose(pipe);
        // pclose gives a wait status, not an exit code; a program ended by a signal has no exit
        // code and is reported as -1.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    // rfind from position 0 can only match at the start of the line, so the severity is tested as
    // a prefix, while the part may stand anywhere after it or in it. Both must be in the same
    // line.
    static bool Has(const CheckRun& run, const std::string& start, const std::string& part)
    {
        for (const std::string& line : run.directory)
        {
            if (line.rfind(start, 0) == 0 && line.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    static std::string Text(const CheckRun& run)
    {
        std::string text;
        for (const std::string& line : run.directory)
            text += line + "\n";
        return text;
    }

    CTempDirectory m_dir{"ctl-check"};
};

TEST_F(CtlDirectory, ReachesTheDirectoryOnlyWhenAsked)
{
    Write([](CLocalSettings&) {});
    // The log is shared by all tests, so only what follows this mark belongs to the run below.
    const size_t mark = Server().LogMark();
    const CheckRun plain = Check("");
    EXPECT_TRUE(plain.directory.empty()) << Text(plain);
    // The service account's name would appear in the log if plain check had bound to the
    // directory.
    EXPECT_EQ(Server().LogSince(mark).find("cn=reader"), std::string::npos);

    const CheckRun reached = Check("--directory");
    // The empty part matches every line, so this says that no finding on the directory is an
    // error.
    EXPECT_FALSE(Has(reached, "error:", "")) << Text(reached);
    EXPECT_TRUE(Has(reached, "note: directory:", "service account cn=reader")) << Text(reached);
    EXPECT_TRUE(Has(reached, "note: directory:", "finds users")) << Text(reached);
    EXPECT_TRUE(Has(reached, "note: directory:", "cn=outer")) << Text(reached);
}

TEST_F(CtlDirectory, NamesWhatWouldFail)
{
    // One group exists and one does not, so the error has to name the one that is missing.
    Write([](CLocalSettings& s)
          { s.SetSigninLdapGroups("cn=staff,ou=groups,dc=example,dc=org;cn=nowhere,dc=x"); });
    CheckRun run = Check("--directory");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run, "error: directory:", "cn=nowhere,dc=x")) << Text(run);

    // A value the back end does not know: an error of plain check, off the network.
    Write([](CLocalSettings& s) { s.SetSigninLdapNesting("deep"); });
    run = Check("");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run, "error: directory:", "SigninLdapNesting")) << Text(run);

    // Write has set the nesting back to "none", so the bad value from the step before is gone.
    // Only the warning is tested here, not the exit status.
    Write([](CLocalSettings& s) { s.SetSigninLdapRequireTls(false); });
    run = Check("");
    EXPECT_TRUE(Has(run, "warning: directory:", "clear text")) << Text(run);
}

TEST_F(CtlDirectory, AskingWithoutADirectoryIsAnError)
{
    Write([](CLocalSettings& s) { s.SetSigninLdapUri(""); });
    const CheckRun run = Check("--directory");
    EXPECT_EQ(run.status, 1);
    // Check collects only lines that hold "directory:", so the error found here has to mention it
    // as well as the setting.
    EXPECT_TRUE(Has(run, "error:", "SigninLdapUri")) << Text(run);
}

} // namespace
