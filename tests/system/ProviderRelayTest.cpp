// The path of the README's "Sending through your provider": zepo-send to a
// Postfix satellite set up with the lines the README gives, which relays to
// a second Postfix, standing in for the provider, that takes mail only over
// STARTTLS and after a login (Cyrus SASL with a throwaway sasldb, a
// throwaway self-signed certificate) and delivers into Maildirs. And what
// the README tells a user whose satellite cannot pass the mail on (a wrong
// password, a certificate it does not trust): the mail waits in its queue
// (mailq), the log says why, and postqueue -f after the fix sends it.
#include "PostfixInstance.h"
#include "SystemSupport.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

namespace {

using std::chrono::seconds;

const char kOpenssl[] = "/usr/bin/openssl";
const char kSaslpasswd[] = "/usr/sbin/saslpasswd2";
const char kPostmap[] = "/usr/sbin/postmap";
const char kPostqueue[] = "/usr/sbin/postqueue";
// The part before the @ becomes the SASL user and the rest its realm. The satellite logs in with
// the whole text, which is also what the provider logs.
const char kAccount[] = "zepo@provider.zepo.test";
// The space is part of the test: in the password map a key ends at the first blank, and the value
// behind it keeps its own.
const char kPassword[] = "Wegwerf-Passwort 1";
constexpr int kListed = 12;

// Starting at 100 gives names of equal length, p100 to p111 for kListed = 12.
std::string Listed(int i) {
    return "p" + std::to_string(100 + i);
}

// Empty means success, as with PostfixInstance::Start and PostfixOptions::prepare, so the result
// can be handed on unchanged. Both outputs go into the text because tools differ in where they
// report errors.
std::string RunTool(const std::vector<std::string>& argv) {
    const ProcessResult r = RunProcess(argv, seconds(60));
    return r.exitCode == 0 ? std::string() : argv[0] + " failed: " + r.err + r.out;
}

// The mask drops the file type: a regular file's 0100600 becomes 0600. A file that is missing
// gives 0, which fails a comparison with the expected mode.
unsigned Mode(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The quoted main.cf lines of the README's `sudo postconf -e` for the
// satellite, with the provider and the file places of this test put in.
std::vector<std::string> SatelliteLines(int providerPort, std::string& problem) {
    // Reading the lines from the README at run time ties the test to the documentation: a change
    // there is what the satellite runs with.
    const std::string readme = ReadFile(ZEPO_SOURCE_DIR "/README.md");
    // Each search starts where the one before ended, and npos carries through, so a missing
    // heading also leaves command at npos. The command reaches to the next blank line, or to the
    // end of the file if there is none.
    const std::size_t section = readme.find("\n## Sending through your provider\n");
    const std::size_t command = readme.find("sudo postconf -e ", section);
    const std::size_t end = readme.find("\n\n", command);
    if (section == std::string::npos || command == std::string::npos) {
        problem = "the README has no postconf command under \"Sending through your provider\"";
        return {};
    }
    const std::string text = readme.substr(command, end - command);
    // With the provider on port 40025, [smtp.example.org]:587 becomes [localhost]:40025.
    // $config_directory stays as it is here, for Postfix to expand.
    const std::vector<std::pair<std::string, std::string>> places = {
        {"[smtp.example.org]:587", "[localhost]:" + std::to_string(providerPort)},
        {"/etc/ssl/certs/ca-certificates.crt", "$config_directory/provider-ca.pem"},
        {"/etc/postfix/", "$config_directory/"},
    };
    std::vector<std::string> lines;
    const std::regex quoted("'([^']*)'");
    for (std::sregex_iterator it(text.begin(), text.end(), quoted), none; it != none; ++it) {
        std::string line = (*it)[1];
        // The search restarts at the front of the line after each replacement. A new text must
        // therefore never contain the one it replaces, or the loop would not end.
        for (const auto& [from, to] : places)
            for (std::size_t at; (at = line.find(from)) != std::string::npos;)
                line.replace(at, from.size(), to);
        lines.push_back(line);
    }
    if (lines.empty())
        problem = "the README's postconf command sets no line";
    return lines;
}

class ProviderRelayTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        why = PostfixInstance::WhyUnavailable();
        // Only the first reason is kept: once why has a text, the remaining tools are not checked.
        for (const char* tool : {kOpenssl, kSaslpasswd, kPostmap})
            if (why.empty() && access(tool, X_OK) != 0)
                why = std::string(tool) + " is missing (Debian packages openssl, sasl2-bin)";
        if (!why.empty())
            return;
        scratch = new ScratchDir;
        startError = StartProvider();
        // The order is fixed: the satellite needs the provider's port and the certificate that
        // StartProvider left in scratch.
        if (startError.empty())
            startError = StartSatellite();
    }
    static void TearDownTestSuite() {
        // Deleting null does nothing, so this also fits a suite that was skipped or stopped
        // halfway. The relay goes before the server it sends to, and the folder last.
        delete satellite;
        delete provider;
        delete scratch;
        satellite = provider = nullptr;
        scratch = nullptr;
    }
    void SetUp() override {
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(startError, "");
        provider->ClearMailboxes();
    }

    // A submission port: STARTTLS before anything, then a login, then mail
    // for its own Maildirs only.
    static std::string StartProvider() {
        const std::string cert = scratch->Path("cert.pem");
        const std::string key = scratch->Path("key.pem");
        // The certificate is its own issuer, so the satellite can use the same file as its CA. The
        // name localhost has to match the host in relayhost, or verification fails. -nodes leaves
        // the key without a passphrase, which smtpd could not enter.
        std::string problem = RunTool(
            {kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
             "subjectAltName=DNS:localhost", "-keyout", key, "-out", cert});
        if (!problem.empty())
            return problem;
        PostfixOptions options;
        options.postscreen = false;
        options.hostname = "provider.zepo.test";
        // encrypt refuses mail before STARTTLS, and auth_only offers the login only inside TLS.
        // Both restriction lists then admit a client that has logged in and reject all others. Log
        // level 1 writes the TLS line that the relay test looks for.
        options.mainCf =
            "smtpd_tls_security_level = encrypt\n"
            "smtpd_tls_cert_file = $config_directory/cert.pem\n"
            "smtpd_tls_key_file = $config_directory/key.pem\n"
            "smtpd_tls_loglevel = 1\n"
            "smtpd_tls_auth_only = yes\n"
            "smtpd_sasl_auth_enable = yes\n"
            "smtpd_sasl_type = cyrus\n"
            "smtpd_sasl_path = smtpd\n"
            "cyrus_sasl_config_path = $config_directory/sasl\n"
            "smtpd_sasl_security_options = noanonymous\n"
            "smtpd_relay_restrictions = permit_sasl_authenticated, reject\n"
            "smtpd_recipient_restrictions = permit_sasl_authenticated, reject\n";
        // Start calls this after the options are filled in and before Postfix runs. cert and key
        // are copied into it; scratch is static and needs no capture.
        options.prepare = [cert, key](const std::string& etc) {
            namespace fs = std::filesystem;
            fs::copy_file(cert, etc + "/cert.pem");
            fs::copy_file(key, etc + "/key.pem");
            fs::create_directory(etc + "/sasl");
            const std::string sasldb = etc + "/sasldb2";
            // The stream is a temporary that closes at the end of the statement, so the file is
            // complete before anything reads it. The password file below relies on the same.
            std::ofstream(etc + "/sasl/smtpd.conf")
                << "pwcheck_method: auxprop\nauxprop_plugin: sasldb\nmech_list: PLAIN LOGIN\n"
                   "sasldb_path: "
                << sasldb << "\n";
            // saslpasswd2 reads the password from standard input with -p.
            const std::string passwordFile = scratch->Path("password");
            std::ofstream(passwordFile) << kPassword;
            const std::string account = kAccount;
            const std::string user = account.substr(0, account.find('@'));
            const std::string realm = account.substr(account.find('@') + 1);
            // The shell is needed for the redirection only. Paths and names come in as $0 to $4
            // and are not parsed as shell text, so blanks in them do no harm.
            std::string made =
                RunTool({"/bin/sh", "-c", "\"$0\" -p -c -f \"$1\" -u \"$2\" \"$3\" < \"$4\"",
                         kSaslpasswd, sasldb, realm, user, passwordFile});
            fs::remove(passwordFile);
            // smtpd reads it as the mail system's owner; Postfix wants root to
            // own what is in its configuration folder.
            const passwd* postfix = getpwnam("postfix");
            // Root stays the owner and the postfix group may read, hence 0640. Changing the owner
            // to root takes root rights. An earlier error in made is kept, and a missing postfix
            // account counts as a failure.
            if (made.empty() && (!postfix || chown(sasldb.c_str(), 0, postfix->pw_gid) != 0 ||
                                 chmod(sasldb.c_str(), 0640) != 0))
                made = "cannot hand the sasldb to postfix";
            return made;
        };
        std::vector<std::string> boxes;
        for (int i = 0; i < kListed; ++i)
            boxes.push_back(Listed(i));
        boxes.push_back("typed");
        // Stored before Start, so that TearDownTestSuite also deletes an instance that failed to
        // start.
        provider = new PostfixInstance;
        return provider->Start(boxes, options);
    }

    // The README's satellite, pointed at the provider on loopback, with
    // password in its map and caFile as the certificates it trusts.
    static std::string StartSatellite(PostfixInstance*& instance = satellite,
                                      const std::string& password = kPassword,
                                      const std::string& caFile = "cert.pem") {
        std::string problem;
        const std::vector<std::string> lines = SatelliteLines(provider->Port(), problem);
        if (!problem.empty())
            return problem;
        PostfixOptions options;
        options.postscreen = false;  // Debian's stock master.cf
        options.relay = true;
        options.hostname = "satellite.zepo.test";
        for (const std::string& line : lines)
            options.mainCf += line + "\n";
        relayhost = "[localhost]:" + std::to_string(provider->Port());
        options.prepare = [password, caFile](const std::string& etc) {
            std::filesystem::copy_file(scratch->Path(caFile), etc + "/provider-ca.pem");
            return WritePasswordMap(etc, password);
        };
        instance = new PostfixInstance;
        return instance->Start({}, options);
    }

    // As the README says: made 0600 before the secret goes in.
    static std::string WritePasswordMap(const std::string& etc, const std::string& password) {
        const std::string map = etc + "/sasl_passwd";
        std::string made = RunTool({"/usr/bin/install", "-m", "600", "/dev/null", map});
        std::ofstream(map, std::ios::app)
            << relayhost << " " << kAccount << ":" << password << "\n";
        if (made.empty())
            made = RunTool({kPostmap, "-c", etc, map});
        return made;
    }

    // why holds a reason to skip, startError one to fail. All of these are static because
    // GoogleTest builds a new fixture object for each test, while the instances must outlast them.
    static inline std::string why;
    static inline std::string startError;
    static inline std::string relayhost;
    static inline ScratchDir* scratch = nullptr;
    static inline PostfixInstance* provider = nullptr;
    static inline PostfixInstance* satellite = nullptr;
};

TEST_F(ProviderRelayTest, TheProviderTakesNothingWithoutTlsAndLogin) {
    // zepo-send straight to the provider: no STARTTLS, no login, no mail.
    const ProcessResult run =
        RunProcess({ZEPO_SEND, "--from", Address("sender"), "--to", Address("typed"), "--server",
                    provider->Server(), "--timeout", "30"},
                   seconds(60));
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // The reply that zepo-send passes on must name STARTTLS, which shows that the mail was refused
    // for the missing encryption and not for some other cause.
    EXPECT_NE(run.err.find("STARTTLS"), std::string::npos) << run.err;
    // With the queue empty, a message that had been taken would be in the mailbox by now, so the
    // next line need not wait.
    ASSERT_TRUE(provider->WaitUntilQueueEmpty()) << provider->Log();
    EXPECT_TRUE(provider->Messages("typed", 1, seconds(0)).empty());
}

TEST_F(ProviderRelayTest, ThroughTheSatelliteEveryRecipientGetsOneCopyOverTlsWithLogin) {
    std::vector<std::string> listed;
    for (int i = 0; i < kListed; ++i)
        listed.push_back(Address(Listed(i)));
    ScratchDir files;
    const ProcessResult run =
        RunProcess({ZEPO_SEND, "--from", Address("sender"), "--to", Address("typed"), "--subject",
                    "Preisliste f\xC3\xBCr M\xC3\xA4rz", "--attach",
                    WriteFile(files, "preise.pdf", PseudoRandomBytes(40 * 1024, 3)), "--list",
                    WriteFile(files, "kunden.vrx", AddressListFile(listed)), "--server",
                    "localhost:" + std::to_string(satellite->Port()), "--timeout", "30"},
                   seconds(60));
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err << satellite->Log();
    // The line end after the number keeps 13 from matching a longer number such as 130.
    EXPECT_NE(run.out.find("versendet: " + std::to_string(kListed + 1) + "\n"), std::string::npos)
        << run.out;

    // The satellite relays at once; each recipient has exactly one copy.
    std::vector<std::string> boxes = {"typed"};
    for (int i = 0; i < kListed; ++i)
        boxes.push_back(Listed(i));
    for (const std::string& box : boxes) {
        const std::vector<std::string> copies = provider->Messages(box, 1, seconds(60));
        ASSERT_EQ(copies.size(), 1u) << box << "\n" << satellite->Log() << provider->Log();
        EXPECT_NE(copies[0].find("filename=\"preise.pdf\""), std::string::npos) << box;
    }
    // Nothing more is on its way once both queues are empty.
    ASSERT_TRUE(satellite->WaitUntilQueueEmpty()) << satellite->Log();
    ASSERT_TRUE(provider->WaitUntilQueueEmpty()) << provider->Log();
    // Asking for zero messages with no wait returns what is there now, so a second copy that came
    // after the loop above is counted too.
    for (const std::string& box : boxes)
        EXPECT_EQ(provider->Messages(box, 0, seconds(0)).size(), 1u) << box;

    // TLS and the login, from both sides: the satellite checked the
    // provider's certificate, and the provider saw the account.
    const std::string providerLog = provider->Log();
    EXPECT_NE(providerLog.find("TLS connection established from localhost[127.0.0.1]"),
              std::string::npos)
        << providerLog;
    EXPECT_NE(providerLog.find(std::string("sasl_username=") + kAccount), std::string::npos)
        << providerLog;
    const std::string satelliteLog = satellite->Log();
    // Postfix writes "Verified" only when both the issuer and the host name have been checked; an
    // encrypted but unchecked connection is logged with another word.
    EXPECT_NE(satelliteLog.find("Verified TLS connection established to localhost[127.0.0.1]:" +
                                std::to_string(provider->Port())),
              std::string::npos)
        << satelliteLog;
    // Each recipient has a delivery line of its own, so the twelve listed addresses and the typed
    // one make 13. Stepping at forward keeps the search from finding the same place again.
    std::size_t sent = 0;
    for (std::size_t at = 0; (at = satelliteLog.find("status=sent", at)) != std::string::npos; ++at)
        ++sent;
    EXPECT_EQ(sent, boxes.size()) << satelliteLog;

    // The password map and its database stay the secret the README keeps.
    EXPECT_EQ(Mode(satellite->ConfigDir() + "/sasl_passwd"), 0600u);
    EXPECT_EQ(Mode(satellite->ConfigDir() + "/sasl_passwd.db"), 0600u);
}

// A satellite that cannot pass the mail on still takes it: zepo-send says
// "versendet: 1", as it should, and the mail waits in the satellite's queue.
// What the README tells the user to look at shows why (mailq, the log), and
// once the fault is mended, postqueue -f sends it on.
TEST_F(ProviderRelayTest, ASatelliteThatCannotPassTheMailOnKeepsItUntilTheFix) {
    const std::string otherCa = scratch->Path("other-cert.pem");
    ASSERT_EQ(
        RunTool({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                 "-keyout", scratch->Path("other-key.pem"), "-out", otherCa}),
        "");
    struct Case {
        const char* what;
        std::string password;
        std::string caFile;
        std::string logLine;  // what the satellite's log says
        std::string queued;   // what mailq says of the message
        // The fault mended in the satellite's etc folder.
        std::function<std::string(const std::string& etc)> mend;
    };
    const Case cases[] = {
        {"a wrong password", "falsch", "cert.pem", "535 5.7.8 Error: authentication failed",
         "SASL authentication failed",
         [](const std::string& etc) { return WritePasswordMap(etc, kPassword); }},
        {"a certificate it does not trust", kPassword, "other-cert.pem",
         "Server certificate not verified", "(Server certificate not verified)",
         [this](const std::string& etc) {
             std::filesystem::copy_file(scratch->Path("cert.pem"), etc + "/provider-ca.pem",
                                        std::filesystem::copy_options::overwrite_existing);
             return std::string();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        provider->ClearMailboxes();
        PostfixInstance* faulty = nullptr;
        ASSERT_EQ(StartSatellite(faulty, c.password, c.caFile), "");
        std::unique_ptr<PostfixInstance> owner(faulty);

        const ProcessResult run =
            RunProcess({ZEPO_SEND, "--from", Address("sender"), "--to", Address("typed"),
                        "--server", faulty->Server(), "--timeout", "30"},
                       seconds(60));
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("versendet: 1\n"), std::string::npos) << run.out;

        // The first attempt to pass it on fails at once; the log says so.
        const auto deadline = std::chrono::steady_clock::now() + seconds(30);
        while (faulty->Log().find("status=deferred") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            // Postfix tells no one when it has tried: its log is polled.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string log = faulty->Log();
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        const ProcessResult mailq =
            RunProcess({kPostqueue, "-c", faulty->ConfigDir(), "-p"}, seconds(30));
        EXPECT_NE(mailq.out.find(c.queued), std::string::npos) << mailq.out;
        EXPECT_NE(mailq.out.find(Address("typed")), std::string::npos) << mailq.out;
        EXPECT_TRUE(provider->Messages("typed", 1, seconds(0)).empty());

        // Mended, reloaded, flushed: it arrives once.
        ASSERT_EQ(c.mend(faulty->ConfigDir()), "");
        ASSERT_EQ(faulty->Control("reload"), "");
        const ProcessResult flush =
            RunProcess({kPostqueue, "-c", faulty->ConfigDir(), "-f"}, seconds(30));
        EXPECT_EQ(flush.exitCode, 0) << flush.err;
        EXPECT_EQ(provider->Messages("typed", 1, seconds(60)).size(), 1u) << faulty->Log();
        EXPECT_TRUE(faulty->WaitUntilQueueEmpty()) << faulty->Log();
    }
}

}  // namespace
