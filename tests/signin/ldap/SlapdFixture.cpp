// The tests' throw-away slapd (Slapd.h) as a program, for the end-to-end tests written in Python:
// prints one line of JSON with what a client needs, then obeys one command a line on standard
// input ("stop", "start": the server; "sync": until everything sent so far is in its log),
// answering each with "ok" or "error: ...". At the end of its input it stops the server and
// removes its folder.
#include "tests/signin/ldap/Slapd.h"

#include <signal.h>

#include <exception>
#include <iostream>
#include <string>

namespace
{

std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

void Obey(CSlapd& server, const std::string& command)
{
    if (command == "stop")
        server.Stop();
    else if (command == "start")
        server.Start();
    else if (command == "sync")
        server.LogSince(server.LogMark());
    else
        throw std::runtime_error("unknown command " + command);
}

} // namespace

int main()
{
    // With its reader gone, an answer fails to be written instead of ending the program before
    // the server is stopped.
    ::signal(SIGPIPE, SIG_IGN);
    try
    {
        CSlapd server(CSlapd::Setup{});
        std::cout << "{\"uri\": " << Quoted(server.Uri())
                  << ", \"tls_uri\": " << Quoted(server.TlsUri())
                  << ", \"ca_file\": " << Quoted(server.CaFile())
                  << ", \"directory\": " << Quoted(server.Directory())
                  << ", \"log\": " << Quoted(server.LogFile()) << "}" << std::endl;
        std::string command;
        while (std::getline(std::cin, command))
        {
            try
            {
                Obey(server, command);
                std::cout << "ok" << std::endl;
            }
            catch (const std::exception& error)
            {
                std::cout << "error: " << error.what() << std::endl;
            }
        }
    }
    catch (const std::exception& error)
    {
        std::cerr << "slapd_fixture: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
