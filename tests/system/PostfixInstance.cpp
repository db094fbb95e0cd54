#include "PostfixInstance.h"

#include "Loopback.h"
#include "SystemSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

const char kPostfix[] = "/usr/sbin/postfix";
// Delivery runs as this account: the virtual delivery agent will not write as
// root or as the mail system's owner.
const char kMailboxOwner[] = "nobody";

bool Accepts(int port) {
    const int s = ConnectToLoopback(port);
    if (s >= 0)
        close(s);
    return s >= 0;
}

std::string MainCf(const std::string& dir, uid_t uid, gid_t gid, const PostfixOptions& options) {
    // Delivery: into the Maildirs, or, as a relay, all of it to relayhost.
    const std::string delivery =
        options.relay ? "default_transport = smtp\n"
                        "relay_transport = relay\n"
                        "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination\n"
                      : "default_transport = error:this test instance delivers locally only\n"
                        "relay_transport = error:this test instance delivers locally only\n"
                        "smtpd_relay_restrictions = reject_unauth_destination\n"
                        "virtual_mailbox_domains = zepo.test\n"
                        "virtual_mailbox_base = " +
                            dir +
                            "/mail\n"
                            "virtual_mailbox_maps = texthash:" +
                            dir +
                            "/etc/mailboxes\n"
                            "virtual_uid_maps = static:" +
                            std::to_string(uid) +
                            "\n"
                            "virtual_gid_maps = static:" +
                            std::to_string(gid) + "\n";
    return "compatibility_level = 3.6\n"
           "queue_directory = " +
           dir +
           "/queue\n"
           "data_directory = " +
           dir +
           "/data\n"
           "mail_owner = postfix\n"
           "setgid_group = postdrop\n"
           "maillog_file = " +
           dir +
           "/log/maillog\n"
           "maillog_file_prefixes = " +
           dir +
           "/log\n"
           "myhostname = " +
           options.hostname +
           "\n"
           "mydomain = localdomain\n"
           "myorigin = localdomain\n"
           "mydestination =\n"
           "inet_interfaces = 127.0.0.1\n"
           "inet_protocols = ipv4\n"
           "mynetworks = 127.0.0.0/8\n"
           "relayhost =\n"
           "local_transport = error:this test instance delivers locally only\n"
           "alias_maps =\n"
           "alias_database =\n" +
           delivery +
           (options.defaultLimits ? std::string()
                                  : "smtpd_recipient_limit = " +
                                        std::to_string(PostfixInstance::kRecipientLimit) + "\n") +
           // The pregreet test for every connection: no allow-list (the
           // default lets loopback skip it), no cache of clients that passed,
           // and a client that talks too early is disconnected.
           "postscreen_access_list =\n"
           "postscreen_cache_map =\n"
           "postscreen_greet_action = drop\n"
           "postscreen_greet_wait = 1s\n"
           "smtpd_data_restrictions = check_sender_access texthash:" +
           dir +
           "/etc/data-refused\n"
           "smtpd_end_of_data_restrictions = check_sender_access texthash:" +
           dir + "/etc/message-refused\n";
}

// The name of a main.cf line "name = value".
std::string NameOf(const std::string& line) {
    return line.substr(0, line.find_first_of(" =\t"));
}

// base with each line of extra in place of the line of the same name, or
// after it: Postfix would take the last one anyway, with a warning for each.
std::string Merged(const std::string& base, const std::string& extra) {
    std::vector<std::string> lines;
    std::istringstream in(base + extra);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#') {
            lines.push_back(line);  // a continuation or a comment
            continue;
        }
        const auto same = std::find_if(lines.begin(), lines.end(), [&](const std::string& earlier) {
            return NameOf(earlier) == NameOf(line);
        });
        if (same != lines.end())
            *same = line;
        else
            lines.push_back(line);
    }
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

std::string MasterCf(int port, bool postscreen) {
    const std::string listener = "127.0.0.1:" + std::to_string(port) +
                                 (postscreen ? " inet n - n - 1 postscreen\n"
                                               "smtpd     pass  - - n - - smtpd\n"
                                             : " inet n - n - - smtpd\n");
    // No chroot: the services need nothing copied from /etc.
    return listener +
           "smtp      unix  - - n - - smtp\n"
           "relay     unix  - - n - - smtp\n"
           "tlsmgr    unix  - - n 1000? 1 tlsmgr\n"
           "dnsblog   unix  - - n - 0 dnsblog\n"
           "tlsproxy  unix  - - n - 0 tlsproxy\n"
           "pickup    unix  n - n 60 1 pickup\n"
           "cleanup   unix  n - n - 0 cleanup\n"
           "qmgr      unix  n - n 300 1 qmgr\n"
           "rewrite   unix  - - n - - trivial-rewrite\n"
           "bounce    unix  - - n - 0 bounce\n"
           "defer     unix  - - n - 0 bounce\n"
           "trace     unix  - - n - 0 bounce\n"
           "verify    unix  - - n - 1 verify\n"
           "flush     unix  n - n 1000? 0 flush\n"
           "proxymap  unix  - - n - - proxymap\n"
           "showq     unix  n - n - - showq\n"
           "error     unix  - - n - - error\n"
           "retry     unix  - - n - - error\n"
           "discard   unix  - - n - - discard\n"
           "virtual   unix  - n n - - virtual\n"
           "anvil     unix  - - n - 1 anvil\n"
           "scache    unix  - - n - 1 scache\n"
           "postlog   unix-dgram n - n - 1 postlogd\n";
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    // Postfix waits for a configuration file younger than a second to settle.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(1));
}

}  // namespace

std::string PostfixInstance::WhyUnavailable() {
    if (access(kPostfix, X_OK) != 0)
        return "Postfix is not installed (Debian package postfix)";
    if (geteuid() != 0)
        return "a private Postfix instance must be started as root";
    if (!getpwnam("postfix") || !getpwnam(kMailboxOwner))
        return "the accounts postfix and nobody are missing";
    return std::string();
}

std::string PostfixInstance::Start(const std::vector<std::string>& localParts, bool defaultLimits) {
    PostfixOptions options;
    options.defaultLimits = defaultLimits;
    return Start(localParts, options);
}

std::string PostfixInstance::Start(const std::vector<std::string>& localParts,
                                   const PostfixOptions& options) {
    const passwd* owner = getpwnam(kMailboxOwner);
    const passwd* postfix = getpwnam("postfix");
    std::string pattern = (fs::temp_directory_path() / "zepo-postfix.XXXXXX").string();
    if (!owner || !postfix || !mkdtemp(pattern.data()))
        return "cannot make the instance folder";
    dir = pattern;
    // The delivery agent, running as nobody, must reach the mailboxes.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"etc", "queue", "data", "log", "mail"})
        fs::create_directory(dir + "/" + sub);
    if (chown((dir + "/mail").c_str(), owner->pw_uid, owner->pw_gid) != 0 ||
        chown((dir + "/data").c_str(), postfix->pw_uid, postfix->pw_gid) != 0)
        return "cannot hand the folders to their owners";

    // The watchdog stops the instance and removes the folder as soon as its
    // standard input closes: on Stop, or when this process dies.
    const std::string script = "read _; " + std::string(kPostfix) +
                               " -c \"$1/etc\" stop >/dev/null 2>&1; "
                               "i=0; while " +
                               kPostfix +
                               " -c \"$1/etc\" status >/dev/null 2>&1 && [ $i -lt 100 ]; "
                               "do sleep 0.1; i=$((i+1)); done; rm -rf \"$1\"";
    watchdog = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", script, "watchdog", dir});
    if (!watchdog->Started())
        return "cannot start the watchdog";

    std::string mailboxes;
    for (const std::string& local : localParts)
        mailboxes += local + "@" + kDomain + " " + local + "/\n";
    WriteText(dir + "/etc/mailboxes", mailboxes);
    WriteText(dir + "/etc/data-refused",
              std::string(kDataRefusedSender) + " REJECT 5.7.1 DATA refused for this sender\n");
    WriteText(dir + "/etc/message-refused", std::string(kMessageRefusedSender) +
                                                " REJECT 5.7.1 message refused for this sender\n");
    WriteText(dir + "/etc/main.cf",
              Merged(MainCf(dir, owner->pw_uid, owner->pw_gid, options),
                     options.mainCf +
                         // No DNS for a relay's next hop: the machine's resolver
                         // is not on loopback, and /etc/hosts knows localhost.
                         (options.relay ? "smtp_host_lookup = native\n" : "")));
    if (options.relay) {
        // Whatever the lines given say, a relay here passes mail to loopback only.
        const ProcessResult relayhost =
            RunProcess({"/usr/sbin/postconf", "-c", dir + "/etc", "-h", "relayhost"},
                       std::chrono::seconds(30));
        const std::string host = relayhost.out.substr(0, relayhost.out.find_first_of("]:\n"));
        if (host != "[localhost" && host != "[127.0.0.1")
            return "a relay instance needs relayhost on loopback, not " + relayhost.out;
    }
    if (options.prepare) {
        const std::string problem = options.prepare(dir + "/etc");
        if (!problem.empty())
            return problem;
    }

    // A port taken between here and Postfix's bind is shared silently
    // (Postfix binds with SO_REUSEPORT): make sure the port is ours.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = LoopbackPort().Port();  // free a moment ago
        WriteText(dir + "/etc/master.cf", MasterCf(port, options.postscreen));
        const ProcessResult started =
            RunProcess({kPostfix, "-c", dir + "/etc", "start"}, std::chrono::seconds(30));
        if (started.exitCode != 0)
            return "postfix start failed: " + started.err + started.out + Log();
        // Up to 5 s for the port and for the master's log line, which may
        // come a little after the port opens; nothing tells when either
        // comes, so both are polled. One connection: a test may count them.
        bool listening = false, up = false;
        for (int wait = 0; wait < 100 && !up; ++wait) {
            listening = listening || Accepts(port);
            up = listening && Log().find("daemon started") != std::string::npos;
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (up)
            return std::string();
        RunProcess({kPostfix, "-c", dir + "/etc", "stop"}, std::chrono::seconds(30));
    }
    return "Postfix did not listen on its port: " + Log();
}

std::string PostfixInstance::Control(const std::string& command) const {
    const ProcessResult run =
        RunProcess({kPostfix, "-c", dir + "/etc", command}, std::chrono::seconds(30));
    if (run.exitCode != 0)
        return "postfix " + command + " failed: " + run.err + run.out;
    if (command == "start") {
        // Up to 10 s, polled as at the start.
        for (int wait = 0; wait < 200 && !Accepts(port); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!Accepts(port))
            return "Postfix did not listen again: " + Log();
    }
    return std::string();
}

void PostfixInstance::Stop() {
    // The watchdog gives Postfix ten seconds to stop, then removes the folder.
    if (watchdog)
        watchdog->Stop(std::chrono::seconds(60));
    watchdog.reset();
}

std::string PostfixInstance::Server() const {
    return "127.0.0.1:" + std::to_string(port);
}

std::vector<std::string> PostfixInstance::Messages(const std::string& localPart, std::size_t count,
                                                   std::chrono::seconds wait) const {
    const fs::path box = fs::path(dir) / "mail" / localPart / "new";
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<fs::path> files;
    for (;;) {
        files.clear();
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(box, missing))
            files.push_back(entry.path());
        if (files.size() >= count || std::chrono::steady_clock::now() > deadline)
            break;
        // A delivery is told to no one: the folder is polled.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return fs::last_write_time(a) < fs::last_write_time(b);
    });
    std::vector<std::string> messages;
    for (const fs::path& file : files)
        messages.push_back(ReadFile(file.string()));
    return messages;
}

std::size_t PostfixInstance::Copies(const std::string& localPart) const {
    std::size_t count = 0;
    std::error_code missing;
    for (fs::directory_iterator file(fs::path(dir) / "mail" / localPart / "new", missing), end;
         !missing && file != end; file.increment(missing))
        ++count;
    return count;
}

std::vector<std::string> PostfixInstance::NotHolding(const std::vector<std::string>& localParts,
                                                     std::size_t count) const {
    std::vector<std::string> wrong;
    for (const std::string& local : localParts)
        if (const std::size_t copies = Copies(local); copies != count)
            wrong.push_back(local + ": " + std::to_string(copies));
    return wrong;
}

bool PostfixInstance::WaitUntilQueueEmpty(std::chrono::seconds wait) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // A message moves between these folders by renames, so it is always
        // in one of them until it is gone.
        std::size_t held = 0;
        for (const char* folder : {"maildrop", "incoming", "active", "deferred", "hold"}) {
            std::error_code missing;
            for (fs::recursive_directory_iterator entry(fs::path(dir) / "queue" / folder, missing),
                 end;
                 !missing && entry != end; entry.increment(missing))
                held += entry->is_regular_file(missing) ? 1 : 0;
        }
        if (held == 0)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Postfix tells no one when it has delivered: polled.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void PostfixInstance::ClearMailboxes() const {
    std::error_code ignored;
    for (const auto& box : fs::directory_iterator(fs::path(dir) / "mail", ignored))
        for (const auto& file : fs::directory_iterator(box.path() / "new", ignored))
            fs::remove(file.path(), ignored);
}

std::string PostfixInstance::Log() const {
    return ReadFile(dir + "/log/maillog");
}

void SharedPostfixTest::SetUp() {
    std::string problem;
    bool skip = false;
    postfix = SharedPostfix(problem, skip);
    if (skip)
        GTEST_SKIP() << problem;
    ASSERT_TRUE(postfix) << problem;
    postfix->ClearMailboxes();
}

std::string Address(const std::string& local) {
    return local + "@" + PostfixInstance::kDomain;
}

std::string NumberedMailbox(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "r%03d", i);
    return name;
}

PostfixInstance* SharedPostfix(std::string& problem, bool& skip) {
    static PostfixInstance instance;
    static const std::string why = PostfixInstance::WhyUnavailable();
    static const std::string startError = [] {
        if (!why.empty())
            return std::string();
        std::vector<std::string> boxes = {"alice", "bob", "carol"};
        for (int i = 0; i < 120; ++i)
            boxes.push_back(NumberedMailbox(i));
        return instance.Start(boxes);
    }();
    skip = !why.empty();
    problem = skip ? why : startError;
    return problem.empty() ? &instance : nullptr;
}
