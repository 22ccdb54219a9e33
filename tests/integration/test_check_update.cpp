/*
 * Runs the built client's check-update command against local servers and compares its exit code
 * and console text with exact expectations. The fixture first creates two certificate authorities
 * and a server certificate from each, then makes one authority the system's trusted one. A test
 * starts a server with a canned answer, points the client at it through an environment variable,
 * and can read back the request the server stored. Servers keep their port until the test ends, so
 * a test needs a new port for each. The expected texts assume a client of version 5.1.2.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_lines.h"
#include "core/process/run.h"
#include "core/text/shell_quote.h"
#include "practice_lab.h"
#include "test_env.h"
#include "test_listener.h"
#include "wstunnel_peers.h"

// `orvel check-update` against a real HTTPS server (ncat --ssl answering through a small script)
// whose certificate comes from a test CA laid over the system trust store for the sandbox.

namespace {

using orvel::test::Captured;
namespace con = orvel::test;

// SetUp mounts the test CA's file over this one. That replaces the real store and does not extend
// it, so the rogue CA stays unknown to the system.
const char* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr int kTrustedPort = 8443;  // certificate from the CA in the (sandbox's) system store
// The number itself does not select a certificate: serve() is told which to use, and other tests
// run 8444 with the trusted one.
constexpr int kRoguePort = 8444;    // certificate from a CA only the curl program is told about

// Throws with the program's name and output, so a failed openssl or mount step ends the test
// before it can give misleading results.
void must_run(const std::vector<std::string>& argv) {
    const auto r = orvel::process::run(argv, std::chrono::seconds(60));
    if (r.exit_code != 0) throw std::runtime_error(argv.front() + " failed: " + r.output);
}

// One canned reply. status holds code and reason together, as in "404 Not Found"; location is left
// empty unless the reply is a redirect.
struct Answer {
    std::string status;
    std::string body;
    int delay;  ///< seconds between the request and the answer
    std::string location;
};

Answer answer(std::string status, std::string body, int delay = 0, std::string location = "") {
    return Answer{std::move(status), std::move(body), delay, std::move(location)};
}

class CheckUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // The system trust store is replaced below: only ever inside a test's own sandbox.
        const char* inner = std::getenv("ORVEL_SANDBOX_INNER");
        // A fatal failure in SetUp leaves before the mount, and gtest then skips the test body.
        ASSERT_TRUE(inner && std::string(inner) == "1") << "run through scripts/sandbox";
        // The authorities come first because signing a server certificate needs their key files.
        make_ca("trusted");
        make_ca("rogue");
        make_server_cert("trusted");
        make_server_cert("rogue");
        must_run({"mount", "--bind", (dir_ / "trusted-ca.pem").string(), kSystemBundle});
    }

    // Self-signed, with an unencrypted key so that openssl asks for nothing. CA:TRUE is required
    // for verifiers to accept it as an issuer. make_server_cert relies on the file names used
    // here.
    void make_ca(const std::string& name) {
        must_run({"openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-keyout",
                  (dir_ / (name + "-ca.key")).string(),
                  "-out",
                  (dir_ / (name + "-ca.pem")).string(),
                  "-days",
                  "2",
                  "-subj",
                  "/CN=Orvel test " + name + " CA",
                  "-addext",
                  "basicConstraints=critical,CA:TRUE",
                  "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"});
    }

    /// A server certificate for 127.0.0.1 (not for "localhost") signed by the CA `name`.
    void make_server_cert(const std::string& name) {
        const auto key = dir_ / (name + ".key");
        const auto csr = dir_ / (name + ".csr");
        // Clients match an IP address in a URL against the IP entries of subjectAltName, so the
        // common name alone would not do. HostNameIsVerified depends on localhost being absent
        // here.
        con::write_text(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        must_run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
        // The extensions are handed over at signing, because the request made above does not carry
        // them.
        must_run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", (dir_ / (name + "-ca.pem")).string(), "-CAkey",
                  (dir_ / (name + "-ca.key")).string(), "-CAcreateserial", "-days", "2", "-extfile",
                  (dir_ / "ext.cnf").string(), "-out", (dir_ / (name + ".pem")).string()});
    }

    /// Serves `answer` over HTTPS on `port` with the `cert` certificate.
    void serve(int port, const std::string& cert, const Answer& answer) {
        // The port is part of the file names and keeps the bodies, requests and logs of several
        // servers in one test apart.
        const std::string tag = std::to_string(port);
        con::write_text(dir_ / ("body" + tag), answer.body);
        // ncat takes a single shell command and runs it for each connection, so the arguments are
        // quoted and joined. The body travels as a file, which keeps its line breaks and odd
        // characters out of the command line.
        const std::string command =
            orvel::shell_join({"bash", (con::source_dir() / "tests/integration/version_file_server.sh").string(),
                               answer.status, (dir_ / ("body" + tag)).string(), (dir_ / ("request" + tag)).string(),
                               std::to_string(answer.delay), answer.location});
        // -k keeps ncat listening after the first connection; the fallback to the curl program
        // needs a second one.
        servers_.push_back(std::make_unique<con::Spawned>(
            std::vector<std::string>{"ncat", "-lk", "--ssl", "--ssl-cert", (dir_ / (cert + ".pem")).string(),
                                     "--ssl-key", (dir_ / (cert + ".key")).string(), "127.0.0.1", tag, "--sh-exec",
                                     command},
            dir_ / ("ncat" + tag + ".log")));
        // A fatal failure here ends only serve(); the calling test goes on with its next
        // statement.
        ASSERT_TRUE(con::wait_for_listener(port)) << con::slurp(dir_ / ("ncat" + tag + ".log"));
    }

    // The subcommand is put in front of the given options, so {"--timeout", "1"} becomes
    // check-update --timeout 1. The URL overrides an entry of the same name in env. A temporary
    // home keeps the developer's own settings out.
    Captured check(const std::string& url, std::map<std::string, std::string> env = {},
                   std::vector<std::string> args = {}) {
        env["ORVEL_VERSION_CHECK_URL"] = url;
        args.insert(args.begin(), "check-update");
        return con::run_orvel(args, home_.path(), "", env);
    }

    std::string request(int port) { return con::slurp(dir_ / ("request" + std::to_string(port))); }

    con::TempDir dir_;
    con::TempDir home_;
    // Declared last and so destroyed first, before the directory that holds the servers'
    // certificates and logs.
    std::vector<std::unique_ptr<con::Spawned>> servers_;
};

// Printed before the answer arrives, so it opens the output on success, on failure and even after
// an interrupt.
const std::string kChecking = con::info("Checking for ORVEL client updates...");

// The version is written out here and in update_to(), and the cases in PublishedVersions are
// chosen around it; a new client version means changing all of them.
std::string up_to_date() {
    return kChecking + con::success("You are running the latest published ORVEL client (5.1.2).");
}

// latest is the normalised version, without blanks or a leading v: "  v5.1.10 \r\n" is shown as
// 5.1.10, and V6 as 6 with no zeros added.
std::string update_to(const std::string& latest) {
    return kChecking + con::warn("Update available: ORVEL " + latest + " (you are running 5.1.2)") +
           con::info("How to update depends on how ORVEL was installed:") +
           con::line("  - Linux (VRAD):   sudo dnf upgrade orvel") +
           con::line("  - macOS (brew):   brew update && brew upgrade orvel && brew upgrade --cask orvel-gui") +
           con::line("  - Windows / standalone: download the matching file from the binary repository") +
           con::info("Binary repository: https://downloads.example.org/service/rest/repository/browse/ws-vyp/binary/") +
           con::info("GUI users: open Help \u2192 Check for Updates, then click How to Update for the full guide.");
}

std::string failed(const std::string& reason) {
    return kChecking + con::warn("Could not check for updates: " + reason);
}

TEST_F(CheckUpdate, PublishedVersions) {
    struct Case {
        std::string body;
        int exit_code;
        std::string out;
    };
    const Case cases[] = {
        {"5.2.0\n", 0, update_to("5.2.0")},
        {"  v5.1.10 \r\n", 0, update_to("5.1.10")},
        {"V6", 0, update_to("6")},
        {"5.1.2", 0, up_to_date()},
        {"5.1.2.0\n", 0, up_to_date()},
        {"5.1.1\n", 0, up_to_date()},  // the published one is older than ours
        {"5.2.0-beta\n", 1, failed("invalid version string: '5.2.0-beta\\n'")},
        {"", 1, failed("invalid version string: ''")},
        {"<html>\n<body>5.2.0</body>\n</html>\n", 1,
         failed("invalid version string: '<html>\\n<body>5.2.0</body>\\n</html>\\n'")},
    };
    // Servers from earlier cases are still running, so the nine cases take ports 8443 to 8451.
    int port = kTrustedPort;
    for (const Case& c : cases) {
        serve(port, "trusted", answer("200 OK", c.body));
        const Captured r = check("https://127.0.0.1:" + std::to_string(port) + "/repository/orvel_ver");
        EXPECT_EQ(r.exit_code, c.exit_code) << c.body << r.err;
        EXPECT_EQ(r.out, c.out) << c.body;
        ++port;
    }
    // Looks at the first case's request. The line breaks around the User-Agent text make it match
    // a whole header line.
    const std::string head = request(kTrustedPort);
    EXPECT_EQ(head.rfind("GET /repository/orvel_ver HTTP/1.1\n", 0), 0u) << head;
    EXPECT_NE(head.find("\nUser-Agent: ORVEL-version-check/1.0\n"), std::string::npos) << head;
}

TEST_F(CheckUpdate, HttpAnswersThatAreNotAVersion) {
    // The body is a valid version on purpose: a client that ignored the status would report being
    // up to date.
    serve(kTrustedPort, "trusted", answer("404 Not Found", "5.1.2\n"));
    EXPECT_EQ(check("https://127.0.0.1:8443/orvel_ver").out, failed("HTTP error 404"));
    serve(kTrustedPort + 1, "trusted", answer("503 Service Unavailable", "busy"));
    EXPECT_EQ(check("https://127.0.0.1:8444/orvel_ver").exit_code, 1);

    // Redirects are followed.
    serve(kTrustedPort + 2, "trusted", answer("200 OK", "5.3\n"));
    // The redirect's own body is empty and would be refused as a version, so seeing 5.3 proves
    // that the answer came from port 8445.
    serve(kTrustedPort + 3, "trusted", answer("302 Found", "", 0, "https://127.0.0.1:8445/moved"));
    const Captured moved = check("https://127.0.0.1:8446/orvel_ver");
    EXPECT_EQ(moved.exit_code, 0);
    EXPECT_EQ(moved.out, update_to("5.3"));
}

TEST_F(CheckUpdate, UnreachableAndSilentServers) {
    // Nothing listens.
    const Captured refused = check("https://127.0.0.1:8450/orvel_ver");
    EXPECT_EQ(refused.exit_code, 1);
    // Position 0 means the output starts with this line. The reason after the fixed prefix is not
    // compared, as its wording comes from the network layer.
    EXPECT_EQ(refused.out.find(kChecking), 0u);
    EXPECT_NE(refused.out.find("Could not check for updates: "), std::string::npos) << refused.out;

    // A listener that never takes the connection: the TLS handshake waits out the time-out.
    orvel::test::Listener silent("127.0.0.1", 8451);
    ASSERT_TRUE(silent.ok());
    const auto start = std::chrono::steady_clock::now();
    const Captured handshake = check("https://127.0.0.1:8451/orvel_ver", {}, {"--timeout", "1"});
    EXPECT_EQ(handshake.exit_code, 1);
    EXPECT_NE(handshake.out.find("Could not check for updates: "), std::string::npos) << handshake.out;

    // A server that takes the request and never answers: each wait for data is bounded too.
    serve(kTrustedPort, "trusted", answer("200 OK", "5.2.0\n", 60));
    const Captured stalled = check("https://127.0.0.1:8443/orvel_ver", {}, {"--timeout", "1"});
    EXPECT_EQ(stalled.exit_code, 1);
    EXPECT_NE(stalled.out.find("Could not check for updates: "), std::string::npos) << stalled.out;
    // Covers the handshake and the stalled answer together. The server holds its answer back for
    // 60 seconds, so finishing in under 30 shows that the client gave up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // A time-out that is not a number is a usage error.
    EXPECT_EQ(check("https://127.0.0.1:8443/orvel_ver", {}, {"--timeout", "soon"}).exit_code, 2);
}

TEST_F(CheckUpdate, CertificateRejectedHereButAcceptedByCurl) {
    serve(kRoguePort, "rogue", answer("200 OK", "5.2.0\n"));
    const std::string url = "https://127.0.0.1:8444/orvel_ver";
    const std::string rogue_ca = (dir_ / "rogue-ca.pem").string();

    // The curl program trusts the rogue CA (CURL_CA_BUNDLE is read by the program, not the library).
    const Captured fallback = check(url, {{"CURL_CA_BUNDLE", rogue_ca}});
    EXPECT_EQ(fallback.exit_code, 0) << fallback.err;
    EXPECT_EQ(fallback.out, update_to("5.2.0"));

    // curl rejects it as well: the first certificate error is the one reported.
    const Captured both = check(url);
    EXPECT_EQ(both.exit_code, 1);
    EXPECT_NE(both.out.find("Could not check for updates: SSL certificate problem"), std::string::npos) << both.out;
    // The curl program puts "curl:" before its messages, so its absence shows that the second
    // failure was not passed on.
    EXPECT_EQ(both.out.find("curl:"), std::string::npos) << both.out;

    // No curl on the search path.
    const con::TempDir empty;
    // The bundle variable stays set, so curl would succeed if it were found; the empty search path
    // is the only difference from the first call.
    const Captured no_curl = check(url, {{"CURL_CA_BUNDLE", rogue_ca}, {"PATH", empty.path().string()}});
    EXPECT_EQ(no_curl.exit_code, 1);
    EXPECT_NE(no_curl.out.find("Could not check for updates: SSL certificate problem"), std::string::npos)
        << no_curl.out;
}

TEST_F(CheckUpdate, HostNameIsVerified) {
    // The certificate names 127.0.0.1 only; asked as "localhost" it must be refused, by both.
    serve(kTrustedPort, "trusted", answer("200 OK", "5.2.0\n"));
    // The CA is trusted here, unlike in the rogue test, so trust in the issuer cannot be what
    // makes this fail.
    const Captured r = check("https://localhost:8443/orvel_ver");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Could not check for updates: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Update available"), std::string::npos) << r.out;
}

TEST_F(CheckUpdate, InterruptIsNotTurnedIntoACancelMessage) {
    // check-update runs outside the front end's guard: Ctrl-C ends it the default way.
    serve(kTrustedPort, "trusted", answer("200 OK", "5.2.0\n", 60));
    ::setenv("ORVEL_VERSION_CHECK_URL", "https://127.0.0.1:8443/orvel_ver", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    const auto log = dir_ / "orvel.log";
    // The 60 second time-out, like the server's delay, outlasts the wait below, so the signal
    // finds the client still waiting.
    con::Spawned orvel({con::orvel_binary().string(), "check-update", "--timeout", "60"}, log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the request has reached the server; a signal sent earlier could hit the client
    // during start-up and prove nothing.
    while (request(kTrustedPort).find("User-Agent") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Tells an arrived request from a loop that ran into its deadline.
    ASSERT_NE(request(kTrustedPort).find("User-Agent"), std::string::npos);
    const int status = orvel.kill(SIGINT);
    // WIFSIGNALED holds only if the signal itself ended the process; a handler that exits with a
    // code such as 130 would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    // The exact match rules out a cancel message. It also shows that the line was flushed before
    // the wait, since death by a signal discards buffered output.
    EXPECT_EQ(con::slurp(log), kChecking);
}

}  // namespace
