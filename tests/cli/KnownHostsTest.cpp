// The host key check against known_hosts files written by OpenSSH's own ssh-keyscan (plain and
// hashed), under each StrictHostKeyChecking value, against sshd on its non-default port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "CliPeers.h"
#include "support/SshKeys.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"
#include "support/Tools.h"

namespace {

using namespace velunor::test;

// The kinds of known_hosts content FileText builds from the ssh-keyscan output.
enum class File { Empty, Plain, Hashed, WithoutPort, OtherTypeOnly, Changed, Revoked };

struct Case {
    const char* name;
    File file;
    const char* policy;
    int exitCode;
    bool appended;         // the shown key was added to the file
    const char* message;   // on standard error; empty: nothing expected there
};

// In the last two columns an empty message checks nothing, and only the accept-new and no cases on
// an empty file expect a line to be appended.
const Case kCases[] = {
    {"KnownPlainYes", File::Plain, "yes", 0, false, ""},
    {"KnownHashedYes", File::Hashed, "yes", 0, false, ""},
    {"KnownPlainAskNeedsNoQuestion", File::Plain, "ask", 0, false, ""},
    {"NewYes", File::Empty, "yes", 255, false, "StrictHostKeyChecking is yes. Host key verification failed."},
    {"NewAskWithoutTerminal", File::Empty, "ask", 255, false, "There is no terminal to ask on"},
    {"NewAcceptNew", File::Empty, "accept-new", 0, true, "velsftp: added the "},
    {"NewNo", File::Empty, "no", 0, true, "velsftp: added the "},
    {"EntryWithoutPortIsAnotherHost", File::WithoutPort, "yes", 255, false, "Host key verification failed."},
    {"OtherKeyTypeIsNotAChange", File::OtherTypeOnly, "yes", 255, false, "no host key is known for"},
    {"ChangedYes", File::Changed, "yes", 255, false, "HAS CHANGED"},
    {"ChangedAcceptNew", File::Changed, "accept-new", 255, false, "HAS CHANGED"},
    {"ChangedAsk", File::Changed, "ask", 255, false, "HAS CHANGED"},
    {"ChangedNoConnectsWithoutPassword", File::Changed, "no", 0, false, "connecting anyway, without a password"},
    {"Revoked", File::Revoked, "no", 255, false, "is REVOKED"},
};

// Drops empty lines and those starting with '#', and keeps a last line with no newline:
// "a\n\n#x\nb" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at && text[at] != '#') out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Every line ends with a newline; no lines give an empty string.
std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The second field of a known_hosts line.
std::string TypeOf(const std::string& line) {
    size_t a = line.find(' ');
    size_t b = line.find(' ', a + 1);
    return line.substr(a + 1, b - a - 1);
}

class KnownHosts : public ::testing::TestWithParam<Case> {
protected:
    // Without sshd this returns early and leaves plain empty, so each test stops at its first
    // assertion.
    static void SetUpTestSuite() {
        const CliPeer* sshd = CliPeers::Find("sshd");
        if (sshd == nullptr) return;
        port = std::to_string(sshd->port);
        CommandResult plainScan = RunCommand(kSshKeyscan, {"-p", port, "-t", "ed25519,rsa", "127.0.0.1"});
        CommandResult hashedScan = RunCommand(kSshKeyscan, {"-H", "-p", port, "-t", "ed25519,rsa", "127.0.0.1"});
        ASSERT_TRUE(plainScan.Ok()) << plainScan.description << plainScan.err;
        ASSERT_TRUE(hashedScan.Ok()) << hashedScan.description << hashedScan.err;
        plain = Lines(plainScan.out);
        hashed = Lines(hashedScan.out);
        // One line per requested key type, ed25519 and rsa.
        ASSERT_EQ(plain.size(), 2u) << plainScan.out;
        ASSERT_EQ(hashed.size(), 2u) << hashedScan.out;
        for (const auto& key : sshd->hostKeys) serverFingerprints.push_back(key.sha256);

        // Keys of the same types that the server does not hold stand in for a replaced key.
        keys = new TempDir;
        for (const char* type : {"ed25519", "rsa"}) {
            SshKeyFiles other;
            // Each new key is later paired with a scanned line by comparing its algorithm with the
            // line's type field.
            ASSERT_TRUE(GenerateSshKey(keys->Path(), std::string("other_") + type, type, other));
            otherKeys.push_back(other);
        }
    }

    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }

    std::string FileText(File kind) const {
        std::vector<std::string> lines;
        switch (kind) {
            case File::Empty: break;
            case File::Plain: lines = plain; break;
            case File::Hashed: lines = hashed; break;
            case File::WithoutPort:
                for (const auto& l : plain) lines.push_back("127.0.0.1" + l.substr(l.find(' ')));
                break;
            case File::OtherTypeOnly:
                // Relies on shownType, which Decides sets before its first FileText call.
                for (const auto& l : plain)
                    if (TypeOf(l) != shownType) lines.push_back(l);
                break;
            case File::Changed:
                lines.push_back("# keys from before the server was reinstalled");
                for (const auto& l : plain) {
                    for (const auto& k : otherKeys)
                        if (k.algorithm == TypeOf(l))
                            lines.push_back(l.substr(0, l.find(' ')) + " " + k.publicLine.substr(0, k.publicLine.rfind(' ')));
                }
                break;
            case File::Revoked:
                lines = plain;
                // The plain lines stay, so each key is both known and marked revoked for any host.
                for (const auto& l : plain) lines.push_back("@revoked * " + l.substr(l.find(' ') + 1));
                break;
        }
        return Join(lines);
    }

    CommandResult Connect(const std::string& knownHosts, const std::string& policy) {
        VelsftpCall call;
        // "-b -" reads commands from stdin; the client key means no password, and the global file
        // is off so only the given file counts.
        call.args = {"-b", "-", "-i", CliPeers::ClientKey().privatePath, "-P", port, "-o",
                     "StrictHostKeyChecking=" + policy, "-o", "UserKnownHostsFile=" + knownHosts, "-o",
                     "GlobalKnownHostsFile=none", std::string(TestAccount::kUser) + "@127.0.0.1"};
        call.stdinText = "pwd\n";
        call.workDir = work.Path();
        call.home = work.Path();
        return RunVelsftp(call);
    }

    static inline std::string port;
    static inline std::vector<std::string> plain;
    static inline std::vector<std::string> hashed;
    static inline std::vector<std::string> serverFingerprints;
    static inline std::vector<SshKeyFiles> otherKeys;
    static inline TempDir* keys = nullptr;
    static inline std::string shownType;  // the key type the component chose, learnt by the first case

    TempDir work;
};

TEST_P(KnownHosts, Decides) {
    ASSERT_FALSE(plain.empty()) << "ssh-keyscan gave nothing";
    const Case& c = GetParam();
    // The probe runs once per test program, in whichever case comes first: from an empty file
    // accept-new records exactly the one key the server showed.
    if (shownType.empty()) {
        // Which of the server's keys the component picks: the one accept-new writes down.
        std::string probe = work.WriteFile("probe_known_hosts", "");
        CommandResult r = Connect(probe, "accept-new");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> added = Lines(ReadTextFile(probe));
        ASSERT_EQ(added.size(), 1u);
        shownType = TypeOf(added[0]);
    }
    const std::string before = FileText(c.file);
    const std::string file = work.WriteFile("known_hosts", before);
    CommandResult r = Connect(file, c.policy);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.description << "\n" << r.err;
    if (*c.message) {
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    if (c.exitCode == 0) {
        EXPECT_NE(r.out.find("Remote working directory"), std::string::npos) << r.out;
    }

    const std::string after = ReadTextFile(file);
    // Unless a line was expected to be added, the file must stay byte for byte the same.
    if (!c.appended) {
        EXPECT_EQ(after, before);
    } else {
        // The line written is the one ssh-keyscan gives for the shown key, and OpenSSH finds it.
        std::vector<std::string> lines = Lines(after);
        ASSERT_EQ(lines.size(), 1u) << after;
        EXPECT_NE(std::find(plain.begin(), plain.end(), lines[0]), plain.end()) << lines[0];
        // ssh-keygen -F succeeds only when it finds an entry for that host and port in the file.
        CommandResult found = RunCommand(kSshKeygen, {"-F", "[127.0.0.1]:" + port, "-f", file});
        EXPECT_TRUE(found.Ok()) << found.description << found.out << found.err;
        // Remembered: the next connection needs no leniency.
        CommandResult again = Connect(file, "yes");
        EXPECT_EQ(again.exitCode, 0) << again.err;
    }

    if (c.file == File::Changed) {
        // Both fingerprints and the line to fix.
        bool newShown = false;
        // The message must show one of the server's fingerprints and one of the replaced keys'.
        for (const auto& f : serverFingerprints) newShown = newShown || r.err.find(f) != std::string::npos;
        EXPECT_TRUE(newShown) << r.err;
        bool oldShown = false;
        for (const auto& k : otherKeys) oldShown = oldShown || r.err.find(k.sha256) != std::string::npos;
        EXPECT_TRUE(oldShown) << r.err;
        // The character after the match must not be a digit, so "known_hosts:2" is not found
        // inside "known_hosts:21"; only the first occurrence is looked at.
        auto namesLine = [&](const std::string& place) {
            size_t at = r.err.find(place);
            return at != std::string::npos &&
                   (at + place.size() == r.err.size() || !isdigit(uint8_t(r.err[at + place.size()])));
        };
        EXPECT_TRUE(namesLine(file + ":2") || namesLine(file + ":3")) << r.err;
    }
    if (c.file == File::OtherTypeOnly) {
        // A known key of another type only is reported as no key known, never as a change.
        EXPECT_EQ(r.err.find("CHANGED"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KnownHosts, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
