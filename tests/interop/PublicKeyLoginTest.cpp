// Public-key login with keys ImportPrivateKey read from files ssh-keygen made: every key type
// against sshd and asyncssh, the RSA signature algorithm each server gets, and what happens when
// the server does not know the key. One server per suite; each test adds its key to the
// authorized keys, which both servers read again at every login.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "interop/ConnectPeers.h"
#include "support/KeyFiles.h"
#include "support/TempDir.h"
#include "support/TestAccount.h"

using namespace velunor::test;

namespace {

constexpr int32_t kLoginRefused = 30015;
constexpr int32_t kKeyOnly = 2;
constexpr int32_t kAnyMethod = 0;

struct LoginKey {
    std::string path;
    std::string publicLine;
};

// The ssh-keygen key of type in its own format, and its public line.
LoginKey KeyOf(const std::string& type) {
    LoginKey key;
    key.path = CKeyFiles::Get().SshKeygen(type, "", "");
    if (!key.path.empty()) key.publicLine = ReadTextFile(key.path + ".pub");
    while (!key.publicLine.empty() && key.publicLine.back() == '\n') key.publicLine.pop_back();
    return key;
}

// A second key of the same kind, never authorized anywhere.
LoginKey StrangerKey() {
    static TempDir dir;
    static std::string path = [] {
        std::string p = dir.Join("stranger");
        return RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", p}) == 0 ? p : std::string();
    }();
    return {path, path.empty() ? "" : ReadTextFile(path + ".pub")};
}

// Imports key into a fresh host set to log in with the given method choice.
::testing::AssertionResult Prepare(HostClient& host, const LoginKey& key, int32_t authenticationType,
                                   const std::string& password = "") {
    if (key.path.empty()) return ::testing::AssertionFailure() << "no key file";
    host.SetLogin(TestAccount::kUser, password);
    int32_t imported = host.T().ImportPrivateKey(host.Raw(), key.path.c_str(), nullptr);
    if (imported != 0) return ::testing::AssertionFailure() << "import of " << key.path << " gave " << imported;
    if (host.T().put_AuthenticationType(host.Raw(), authenticationType) != 0)
        return ::testing::AssertionFailure() << "AuthenticationType refused";
    return ::testing::AssertionSuccess();
}

// The text sshd logs (at DEBUG1) for the signature algorithm of a key it is offered.
std::string OfferedAlgorithm(const std::string& algorithm) { return "pkalg " + algorithm + " "; }

// ---- sshd with the old transport algorithms and its own defaults for user keys ----

class SshdKeyLogin : public ::testing::TestWithParam<std::string> {
protected:
    static void Start(std::unique_ptr<SshdServer>& server, bool& started, const SshdOptions& options) {
        ASSERT_TRUE(TestAccount::Ensure());
        server = std::make_unique<SshdServer>();
        started = server->Start(options);
        ASSERT_TRUE(started) << server->Describe();
    }
};

// Today's sshd takes only SHA-2 RSA signatures, ECDSA and Ed25519 keys from users.
class ModernUserKeys : public SshdKeyLogin {
protected:
    static void SetUpTestSuite() {
        SshdOptions options;
        options.pubkeyAcceptedAlgorithms = "";  // sshd's defaults: no ssh-rsa, no ssh-dss
        options.logLevel = "DEBUG1";
        Start(server, started, options);
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override { ASSERT_TRUE(started); }

    static std::unique_ptr<SshdServer> server;
    static bool started;
};
std::unique_ptr<SshdServer> ModernUserKeys::server;
bool ModernUserKeys::started = false;

TEST_P(ModernUserKeys, LogsInByKey) {
    LoginKey key = KeyOf(GetParam());
    ASSERT_TRUE(server->AddAuthorizedKey(key.publicLine));
    HostClient host;
    ASSERT_TRUE(Prepare(host, key, kKeyOnly));
    EXPECT_EQ(host.Connect(server->Port()), 0) << server->Describe();
    EXPECT_EQ(host.State(), 3);
    if (GetParam() == "rsa") {
        // The server lists the SHA-2 algorithms among its host key algorithms.
        EXPECT_NE(server->Log().find(OfferedAlgorithm("rsa-sha2-512")), std::string::npos) << server->Log();
        EXPECT_EQ(server->Log().find(OfferedAlgorithm("ssh-rsa")), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ModernUserKeys, ::testing::Values("rsa", "ecdsa", "ed25519"),
                         [](const auto& info) { return info.param; });

TEST_F(ModernUserKeys, AnyMethodFallsBackToThePasswordForAnUnknownKey) {
    HostClient host;
    ASSERT_TRUE(Prepare(host, StrangerKey(), kAnyMethod, TestAccount::kPassword));
    EXPECT_EQ(host.Connect(server->Port()), 0) << server->Describe();
    EXPECT_EQ(host.State(), 3);
}

TEST_F(ModernUserKeys, KeyOnlyWithAnUnknownKeyIsRefused) {
    HostClient host;
    ASSERT_TRUE(Prepare(host, StrangerKey(), kKeyOnly, TestAccount::kPassword));
    EXPECT_EQ(host.Connect(server->Port()), kLoginRefused) << server->Describe();
    EXPECT_EQ(host.State(), 0);
    EXPECT_EQ(host.LastError(), kLoginRefused);
}

// An old server: it offers only ssh-rsa and ssh-dss host keys, so an RSA key signs with SHA-1,
// and it takes ssh-rsa and ssh-dss signatures from users.
class OldUserKeys : public SshdKeyLogin {
protected:
    static void SetUpTestSuite() {
        SshdOptions options;
        options.hostKeyAlgorithms = "ssh-rsa,ssh-dss";
        options.pubkeyAcceptedAlgorithms = "+ssh-rsa,ssh-dss";
        options.logLevel = "DEBUG1";
        Start(server, started, options);
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override { ASSERT_TRUE(started); }

    static std::unique_ptr<SshdServer> server;
    static bool started;
};
std::unique_ptr<SshdServer> OldUserKeys::server;
bool OldUserKeys::started = false;

TEST_P(OldUserKeys, LogsInByKey) {
    LoginKey key = KeyOf(GetParam());
    ASSERT_TRUE(server->AddAuthorizedKey(key.publicLine));
    HostClient host;
    ASSERT_TRUE(Prepare(host, key, kKeyOnly));
    // An old server sends no list of the signatures it takes; with today's algorithms off the
    // client does not ask for one, so the host key list alone decides.
    ASSERT_EQ(host.T().put_ModernAlgorithms(host.Raw(), VARIANT_FALSE), 0);
    EXPECT_EQ(host.Connect(server->Port()), 0) << server->Describe();
    EXPECT_EQ(host.State(), 3);
    std::string algorithm = GetParam() == "rsa" ? "ssh-rsa" : "ssh-dss";
    EXPECT_NE(server->Log().find(OfferedAlgorithm(algorithm)), std::string::npos) << server->Log();
}

INSTANTIATE_TEST_SUITE_P(Types, OldUserKeys, ::testing::Values("rsa", "dsa"),
                         [](const auto& info) { return info.param; });

// sshd exactly as installed: today's algorithms only, for the transport and for user keys.
class StockSshd : public SshdKeyLogin {
protected:
    static void SetUpTestSuite() {
        SshdOptions options;
        options.ciphers = "";
        options.macs = "";
        options.kexAlgorithms = "";
        options.hostKeyAlgorithms = "";
        options.pubkeyAcceptedAlgorithms = "";
        options.hostKeyTypes = {"ed25519", "ecdsa", "rsa"};
        Start(server, started, options);
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override { ASSERT_TRUE(started); }

    static std::unique_ptr<SshdServer> server;
    static bool started;
};
std::unique_ptr<SshdServer> StockSshd::server;
bool StockSshd::started = false;

TEST_P(StockSshd, LogsInByKey) {
    LoginKey key = KeyOf(GetParam());
    ASSERT_TRUE(server->AddAuthorizedKey(key.publicLine));
    HostClient host;
    ASSERT_TRUE(Prepare(host, key, kKeyOnly));
    EXPECT_EQ(host.Connect(server->Port()), 0) << server->Describe();
    EXPECT_EQ(host.State(), 3);
}

INSTANTIATE_TEST_SUITE_P(Types, StockSshd, ::testing::Values("rsa", "ecdsa", "ed25519"),
                         [](const auto& info) { return info.param; });

TEST_F(StockSshd, AnyMethodFallsBackToThePasswordForAnUnknownKey) {
    HostClient host;
    ASSERT_TRUE(Prepare(host, StrangerKey(), kAnyMethod, TestAccount::kPassword));
    EXPECT_EQ(host.Connect(server->Port()), 0) << server->Describe();
}

TEST_F(StockSshd, KeyOnlyWithAnUnknownKeyIsRefused) {
    HostClient host;
    ASSERT_TRUE(Prepare(host, StrangerKey(), kKeyOnly, TestAccount::kPassword));
    EXPECT_EQ(host.Connect(server->Port()), kLoginRefused) << server->Describe();
}

// A server with only an Ed25519 host key lists no RSA algorithm among its host keys: the RSA
// key learns that SHA-2 signatures are welcome from server-sig-algs alone.
class Ed25519HostOnly : public SshdKeyLogin {
protected:
    static void SetUpTestSuite() {
        SshdOptions options;
        options.ciphers = "";
        options.macs = "";
        options.kexAlgorithms = "";
        options.hostKeyAlgorithms = "";
        options.pubkeyAcceptedAlgorithms = "";
        options.hostKeyTypes = {"ed25519"};
        options.logLevel = "DEBUG1";
        Start(server, started, options);
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override { ASSERT_TRUE(started); }

    static std::unique_ptr<SshdServer> server;
    static bool started;
};
std::unique_ptr<SshdServer> Ed25519HostOnly::server;
bool Ed25519HostOnly::started = false;

TEST_F(Ed25519HostOnly, RsaKeySignsWithWhatServerSigAlgsLists) {
    LoginKey key = KeyOf("rsa");
    ASSERT_TRUE(server->AddAuthorizedKey(key.publicLine));
    HostClient host;
    ASSERT_TRUE(Prepare(host, key, kKeyOnly));
    EXPECT_EQ(host.Connect(server->Port()), 0) << server->Describe();
    EXPECT_NE(server->Log().find(OfferedAlgorithm("rsa-sha2-512")), std::string::npos) << server->Log();
}

// ---- asyncssh, taking no SHA-1 RSA signatures ----

class AsyncSshKeyLogin : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        AsyncSshOptions options;
        options.authMethods = {"publickey"};
        options.signatures = {"rsa-sha2-256", "rsa-sha2-512", "ssh-dss", "ecdsa-sha2-nistp256", "ssh-ed25519"};
        server = std::make_unique<AsyncSshServer>();
        started = server->Start(options);
        ASSERT_TRUE(started) << server->Describe();
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override { ASSERT_TRUE(started); }

    static std::unique_ptr<AsyncSshServer> server;
    static bool started;
};
std::unique_ptr<AsyncSshServer> AsyncSshKeyLogin::server;
bool AsyncSshKeyLogin::started = false;

TEST_P(AsyncSshKeyLogin, LogsInByKey) {
    LoginKey key = KeyOf(GetParam());
    ASSERT_TRUE(server->AddAuthorizedKey(key.publicLine));
    HostClient host;
    ASSERT_TRUE(Prepare(host, key, kKeyOnly));
    EXPECT_EQ(host.Connect(server->Port()), 0) << server->Describe();
    EXPECT_EQ(host.State(), 3);
}

INSTANTIATE_TEST_SUITE_P(Types, AsyncSshKeyLogin, ::testing::Values("rsa", "dsa", "ecdsa", "ed25519"),
                         [](const auto& info) { return info.param; });

}  // namespace
