/*
 * Runs a private slapd as a child process for as long as a CSlapd object lives. The constructor
 * prepares a temporary folder, ports, certificates and configuration, then starts the server and
 * loads the test entries over its local socket; each step uses what the earlier ones left.
 * Stopping and starting again keeps the folder, ports, database and log, so addresses and log
 * marks stay valid. The process id, positive while a child is there to be signalled, and the
 * paused flag decide whether a control call acts or returns at once. Log readers send a search of
 * their own and wait until it turns up in the log file.
 */
#include "tests/signin/ldap/Slapd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace
{

// The people and groups of the tests. Alice's uid is spelt with a capital; carol is in "inner",
// which is in "outer"; loop1 and loop2 list each other; two entries are called "twin"; a referral
// under the base makes every subtree search return a search reference.
const char kData[] = R"(dn: dc=example,dc=org
objectClass: dcObject
objectClass: organization
o: Example
dc: example

dn: cn=reader,dc=example,dc=org
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: reader
userPassword: reader-pw

dn: ou=people,dc=example,dc=org
objectClass: organizationalUnit
ou: people

dn: ou=others,dc=example,dc=org
objectClass: organizationalUnit
ou: others

dn: ou=groups,dc=example,dc=org
objectClass: organizationalUnit
ou: groups

dn: uid=Alice,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: Alice
cn: Alice Liddell
sn: Liddell
mail: alice@example.org
userPassword: alice-pw

dn: uid=bob,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: bob
cn: Bob
sn: B
userPassword: bob-pw

dn: uid=carol,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: carol
cn: Carol
sn: C
userPassword: carol-pw

dn: uid=twin,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: twin
cn: Twin
sn: T
userPassword: twin-pw

dn: uid=twin,ou=others,dc=example,dc=org
objectClass: inetOrgPerson
uid: twin
cn: Twin
sn: T
userPassword: twin-pw

dn: cn=staff,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: staff
member: uid=Alice,ou=people,dc=example,dc=org

dn: cn=inner,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: inner
member: uid=carol,ou=people,dc=example,dc=org

dn: cn=outer,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: outer
member: cn=inner,ou=groups,dc=example,dc=org

dn: cn=loop1,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: loop1
member: uid=bob,ou=people,dc=example,dc=org

dn: cn=loop2,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: loop2
member: cn=loop1,ou=groups,dc=example,dc=org

dn: cn=loop1,ou=groups,dc=example,dc=org
changetype: modify
add: member
member: cn=loop2,ou=groups,dc=example,dc=org

dn: cn=unique,ou=groups,dc=example,dc=org
objectClass: groupOfUniqueNames
cn: unique
uniqueMember: uid=bob,ou=people,dc=example,dc=org

dn: ou=remote,dc=example,dc=org
objectClass: referral
objectClass: extensibleObject
ou: remote
ref: ldap://127.0.0.1:9/ou=remote,dc=example,dc=org
)";

// The command goes through the shell, which the quotes and redirections of the callers need. Any
// status but 0 throws, so a failed tool ends the setup at once.
void Run(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

// An ldapi URL carries the socket's path where the host name would be, so its slashes must be
// encoded: /tmp/x/ldapi becomes %2Ftmp%2Fx%2Fldapi. Other characters pass unchanged.
std::string UrlPath(const std::string& path)
{
    std::string out;
    for (char c : path)
        out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

} // namespace

int CSlapd::FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose one; getsockname then tells which.
    // Closing the socket gives the port back for slapd to bind, so it is not reserved in between.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

CSlapd::CSlapd(const Setup& setup) : m_tls(setup.tls)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "slapd-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the folder's path is read from
    // pattern afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_dir = pattern;
    // The mdb database does not create its own directory; this must be the path that WriteConfig
    // names.
    std::filesystem::create_directory(m_dir + "/db");
    m_log = m_dir + "/slapd.log";
    m_socket = m_dir + "/ldapi";
    m_port = FreePort();
    m_tlsPort = m_tls ? FreePort() : 0;
    // The certificates come before the configuration, which names m_caFile, and LoadData comes
    // last because it talks to the running server.
    if (m_tls)
        MakeCertificates(setup.caDirectory.empty() ? m_dir : setup.caDirectory);
    WriteConfig(m_tls);
    Start();
    if (setup.withData)
        LoadData();
}

CSlapd::~CSlapd()
{
    // Stop can throw through Resume, and an exception leaving a destructor would end the whole
    // test program.
    try
    {
        Stop();
    }
    catch (...)
    {
    }
    // Setting the variable, even to an empty value, keeps the folder with its log and
    // configuration for a look after a failed test.
    if (std::getenv("OSTRA_KEEP_TEMP") == nullptr)
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

void CSlapd::MakeCertificates(const std::string& caDirectory)
{
    m_caFile = caDirectory + "/ca.crt";
    const std::string quiet = " >/dev/null 2>&1";
    // A CA that is already there is used again, so servers given the same directory share one and
    // a client needs to trust just one file. Its ca.key must lie beside it, as it signs the
    // server's certificate below.
    if (!std::filesystem::exists(m_caFile))
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj '/CN=Ostragate test CA' -keyout " +
            caDirectory + "/ca.key -out " + m_caFile + quiet);
    // The certificate names localhost and this machine's name, which the client library checks
    // in place of "localhost"; not 127.0.0.1, so that a client that asks for it must refuse it.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The names go into an extension file because signing a request with openssl x509 takes them
    // from there; the request itself carries just the common name.
    WriteFile(m_dir + "/server.ext",
              "subjectAltName=DNS:localhost,DNS:" + std::string(host) + "\n");
    // Key, request and certificate stay in this server's own folder even when the CA is shared.
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -subj '/CN=localhost' -keyout " +
        m_dir + "/server.key -out " + m_dir + "/server.csr" + quiet);
    Run("openssl x509 -req -days 2 -in " + m_dir + "/server.csr -CA " + m_caFile + " -CAkey " +
        caDirectory + "/ca.key -CAcreateserial -extfile " + m_dir + "/server.ext -out " + m_dir +
        "/server.crt" + quiet);
}

void CSlapd::WriteConfig(bool tls)
{
    std::ostringstream conf;
    // The order counts: inetorgperson builds on the core and cosine schemas, and both modules must
    // be loaded before the database and overlay lines that use them.
    conf << "include /etc/ldap/schema/core.schema\n"
            "include /etc/ldap/schema/cosine.schema\n"
            "include /etc/ldap/schema/inetorgperson.schema\n"
            "include /etc/ldap/schema/nis.schema\n"
            "modulepath /usr/lib/ldap\n"
            "moduleload back_mdb\n"
            "moduleload memberof\n"
         << "pidfile " << m_dir << "/slapd.pid\n"
         << "argsfile " << m_dir
         << "/slapd.args\n"
         // An empty password "binds" as anonymous here, as RFC 4513 allows: the trap that the
         // back end must never walk into.
         << "allow bind_anon_dn\n";
    // TLS settings are global, so they stand before the database line; what follows that line
    // belongs to the database.
    if (tls)
        conf << "TLSCACertificateFile " << m_caFile << "\n"
             << "TLSCertificateFile " << m_dir << "/server.crt\n"
             << "TLSCertificateKeyFile " << m_dir << "/server.key\n";
    // The first access rule that fits an entry or attribute decides, so the one for userPassword
    // must precede the general one: a bind may check a password, but a search never returns it.
    // The memberof overlay fills memberOf when a group is written, so it has to be active before
    // LoadData. The maxsize is 10 * 1024 * 1024 bytes.
    conf << "database mdb\n"
            "suffix \"dc=example,dc=org\"\n"
            "rootdn \"cn=admin,dc=example,dc=org\"\n"
            "rootpw admin-pw\n"
         << "directory " << m_dir << "/db\n"
         << "maxsize 10485760\n"
            "access to attrs=userPassword by self write by anonymous auth by * none\n"
            "access to * by * read\n"
            "overlay memberof\n";
    WriteFile(m_dir + "/slapd.conf", conf.str());
}

std::string CSlapd::Uri() const { return "ldap://localhost:" + std::to_string(m_port); }
std::string CSlapd::TlsUri() const { return "ldaps://localhost:" + std::to_string(m_tlsPort); }

void CSlapd::Start()
{
    // Calling this while the server runs, paused or not, does nothing.
    if (m_pid > 0)
        return;
    // The local socket is always served too: LoadData and LogSince reach the server through it,
    // with or without TLS.
    std::string urls =
        "ldap://127.0.0.1:" + std::to_string(m_port) + "/ ldapi://" + UrlPath(m_socket) + "/";
    if (m_tls)
        urls += " ldaps://127.0.0.1:" + std::to_string(m_tlsPort) + "/";
    const std::string conf = m_dir + "/slapd.conf";
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        // Appending keeps the earlier log across a restart, so a mark taken before Stop still
        // points to the same place.
        const int log = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(log, 1);
        ::dup2(log, 2);
        // With /dev/null as its input the server cannot take commands meant for the parent, which
        // may read them from the same standard input.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        // -d stats: in the foreground, logging connections, binds and search filters.
        ::execl(SLAPD_PROGRAM, "slapd", "-f", conf.c_str(), "-h", urls.c_str(), "-d", "stats",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The parent sees a failed exec in the wait below, as a child that has ended. The id must be
    // set first, since the wait asks for it.
    m_pid = pid;
    WaitUntilListening();
}

void CSlapd::WaitUntilListening()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        // With WNOHANG this returns 0 while the child runs and its id once it has ended. The child
        // is then reaped, so the id is cleared and no later signal can go to another process that
        // got the same number.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            throw std::runtime_error("slapd ended at start; see " + m_log);
        }
        // Each try takes a new socket, because one whose connect failed cannot be relied on for
        // another.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (up)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The id stays set here, as the process still exists and a later Stop can end it.
    throw std::runtime_error("slapd does not listen; see " + m_log);
}

void CSlapd::Stop()
{
    if (m_pid <= 0)
        return;
    Resume(); // a stopped process would not see SIGTERM
    ::kill(m_pid, SIGTERM);
    // Waiting until the process is gone frees the ports and the database for the next Start, and
    // leaves no zombie.
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

// kill() only sends the signal: until every thread has stopped, the server may still answer a
// request sent just after. So both wait for the change to be reported.
void CSlapd::Pause()
{
    if (m_pid <= 0 || m_paused)
        return;
    ::kill(m_pid, SIGSTOP);
    int status = 0;
    // WUNTRACED makes waitpid report a stopped child, not just an ended one. Had the server died
    // instead, its id would come back too, so WIFSTOPPED tells the two apart.
    if (::waitpid(m_pid, &status, WUNTRACED) != m_pid || !WIFSTOPPED(status))
        throw std::runtime_error("slapd did not stop; see " + m_log);
    m_paused = true;
}

void CSlapd::Resume()
{
    if (m_pid <= 0 || !m_paused)
        return;
    // Cleared before the wait, so that if this throws, a later Stop does not wait for the same
    // report again but goes straight to SIGTERM.
    m_paused = false;
    ::kill(m_pid, SIGCONT);
    int status = 0;
    if (::waitpid(m_pid, &status, WCONTINUED) != m_pid || !WIFCONTINUED(status))
        throw std::runtime_error("slapd did not continue; see " + m_log);
}

void CSlapd::LoadData()
{
    // With -a, records without a changetype are added. Loop1 gets its second member in a later
    // modify record, when loop2 exists; it starts with bob because a groupOfNames needs at least
    // one member.
    WriteFile(m_dir + "/data.ldif", kData);
    // Over the local socket as the root DN; -M adds the referral entry as an entry.
    Run("ldapmodify -a -M -x -H ldapi://" + UrlPath(m_socket) +
        " -D cn=admin,dc=example,dc=org -w admin-pw -f " + m_dir + "/data.ldif >/dev/null");
}

size_t CSlapd::LogMark() const
{
    std::error_code error;
    const auto size = std::filesystem::file_size(m_log, error);
    // A log that cannot be measured counts as empty, so LogSince then reads from its start.
    return error ? 0 : static_cast<size_t>(size);
}

// The server must be running, or ldapsearch fails and Run throws. The number grows with each call,
// so a marker left by an earlier one cannot match: after marker-9 comes marker-10, which no older
// line holds.
std::string CSlapd::LogSince(size_t mark)
{
    const std::string marker = "marker-" + std::to_string(++m_markers);
    // A base search on the empty DN asks for the server's root entry. It need not find anything;
    // what matters is that its filter, with the marker, gets logged.
    Run("ldapsearch -x -LLL -H ldapi://" + UrlPath(m_socket) + " -s base -b '' '(cn=" + marker +
        ")' dn >/dev/null");
    // Long, for a loaded machine; and never a part of the log taken for all of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;)
    {
        // Opened anew each round to see what was added meanwhile, and in binary because the mark
        // is a count of bytes.
        std::ifstream file(m_log, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(mark));
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The text returned includes the marker's own search, which callers that count searches or
        // connections must allow for.
        if (text.find(marker) != std::string::npos)
            return text;
        // Checked after reading, so the log is looked at least once even if the search itself took
        // long.
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the search for " + marker + " is not in " + m_log);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
