// A throw-away slapd (as the directory back end's tests start it) for the sign-in benchmark:
// prints "URI CA-FILE" on one line once it serves, and stops when its standard input closes.
#include "tests/signin/ldap/Slapd.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

int main()
{
    ::signal(SIGPIPE, SIG_IGN);
    try
    {
        CSlapd server(CSlapd::Setup{});
        std::printf("%s %s\n", server.Uri().c_str(), server.CaFile().c_str());
        std::fflush(stdout);
        char byte;
        while (::read(0, &byte, 1) > 0)
        {
        }
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "slapd: %s\n", error.what());
        return 1;
    }
    return 0;
}
