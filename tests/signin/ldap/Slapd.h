#pragma once
// A throw-away OpenLDAP server for the directory back end's tests and benchmark: its own
// configuration, database, CA and certificate in a temporary directory, listening on loopback
// ports, never the machine's own slapd. Its log (level "stats") shows every bind and every
// search filter it received.

#include <string>
#include <sys/types.h>

class CSlapd
{
public:
    struct Setup
    {
        bool tls = true;         // a certificate for "localhost" signed by the test's CA
        bool withData = true;    // the users and groups of the tests (Slapd.cpp)
        std::string caDirectory; // where the CA is made, or found when already made; empty: own
    };

    explicit CSlapd(const Setup& setup);
    ~CSlapd();
    CSlapd(const CSlapd&) = delete;
    CSlapd& operator=(const CSlapd&) = delete;

    void Start();
    void Stop();
    // A server that takes connections and answers nothing: SIGSTOP and SIGCONT, each returning
    // once the server has stopped or goes on.
    void Pause();
    void Resume();

    int Port() const { return m_port; }       // ldap:// (StartTLS when tls)
    int TlsPort() const { return m_tlsPort; } // ldaps://, when tls
    std::string Uri() const;                  // ldap://localhost:<port>
    std::string TlsUri() const;               // ldaps://localhost:<tlsPort>
    const std::string& CaFile() const { return m_caFile; }
    const std::string& Directory() const { return m_dir; }
    const std::string& LogFile() const { return m_log; }

    // The log's length now, and its text from such a mark on once a search for `marker` (sent
    // here) shows in it: everything the server logged before is then there. Throws when it does
    // not show within 30 s.
    size_t LogMark() const;
    std::string LogSince(size_t mark);

    // A free loopback TCP port (nothing listens on it).
    static int FreePort();

private:
    void MakeCertificates(const std::string& caDirectory);
    void WriteConfig(bool tls);
    void LoadData();
    void WaitUntilListening();

    std::string m_dir;
    std::string m_caFile;
    std::string m_log;
    std::string m_socket;
    int m_port = 0;
    int m_tlsPort = 0;
    bool m_tls = true;
    pid_t m_pid = -1;
    bool m_paused = false;
    int m_markers = 0;
};
