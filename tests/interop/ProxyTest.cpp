// Connecting through real proxies in front of a real sshd: Dante (SOCKS4, SOCKS5, with and
// without a login), OpenSSH's dynamic forwarding (SOCKS4A), microsocks (SOCKS5 with a login),
// tinyproxy (HTTP CONNECT, with and without Basic credentials) and socat (a plain relay); what
// each kind of refusal comes back as; and IPv6 targets and proxies. Every proxy and the server
// run once for the suite.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interop/ConnectPeers.h"
#include "platform/Sockets.h"
#include "support/LoopbackServer.h"
#include "support/ProxyServer.h"
#include "support/SshKeys.h"
#include "support/TestAccount.h"

using namespace velunor::test;
namespace platform = velunor::platform;

namespace {

constexpr int32_t kProxyClosed = 30040;
constexpr int32_t kProxyRefused = 30041;

enum class Via {
    DanteOpen,
    DanteLogin,
    DanteShutsOut,
    Microsocks,
    TinyproxyOpen,
    TinyproxyLogin,
    Socat,
    SshDynamic,
    // On ::1 only.
    MicrosocksIPv6,
};

constexpr const char* kMicrosocksUser = "socksuser";
constexpr const char* kMicrosocksPassword = "socks-pw-3";
constexpr const char* kHttpUser = "httpproxyuser";
// Long enough that the Basic token (base64 of "user:password") runs well past 70 characters.
constexpr const char* kHttpPassword = "a-proxy-password-long-enough-to-need-more-than-one-base64-line";

// Test fixture that runs one sshd and every proxy once for the whole suite. Tests reach a proxy
// through Proxy(via) and point a HostClient at it with UseProxy; the Connect arguments then name
// the target the proxy is asked to reach.
class ProxyConnect : public ::testing::Test {
public:
    // The order matters: sshd has to be running before the forwarder's key is authorized, and
    // before socat and ssh -D are started with sshd->Port() as their fixed target.
    static void SetUpTestSuite() {
        ASSERT_TRUE(TestAccount::Ensure());
        sshd = std::make_unique<SshdServer>();
        SshdOptions sshdOptions;
        sshdOptions.listenAddresses = {"127.0.0.1", "::1"};
        ASSERT_TRUE(sshd->Start(sshdOptions)) << sshd->Describe();

        // ssh -D logs in to the same sshd with a key of its own.
        keys = std::make_unique<TempDir>();
        SshKeyFiles key;
        ASSERT_TRUE(GenerateSshKey(keys->Path(), "forwarder", "ed25519", key));
        ASSERT_TRUE(sshd->AddAuthorizedKey(key.publicLine));

        // Uses EXPECT rather than ASSERT, so one proxy that fails to start does not stop the rest
        // from starting. A failed proxy is left out of the map, and only the tests that use it
        // then fail at their ASSERT_NE on Proxy().
        auto start = [](Via via, ProxyOptions options) {
            auto proxy = std::make_unique<ProxyServer>();
            auto started = proxy->Start(options);
            EXPECT_TRUE(started) << proxy->Describe();
            if (started) proxies[via] = std::move(proxy);
        };
        // Empty user and password are the defaults, so a proxy started without them accepts
        // clients without a login.
        auto options = [](ProxyProgram program, const std::string& user = "", const std::string& password = "") {
            ProxyOptions o;
            o.program = program;
            o.username = user;
            o.password = password;
            return o;
        };
        start(Via::DanteOpen, options(ProxyProgram::Dante));
        start(Via::DanteLogin, options(ProxyProgram::Dante, TestAccount::kUser, TestAccount::kPassword));
        // This Dante instance turns every client away. All four kShutOut refusal cases expect
        // kProxyClosed from it, whatever the protocol.
        ProxyOptions shutOut = options(ProxyProgram::Dante);
        shutOut.refuseClients = true;
        start(Via::DanteShutsOut, shutOut);
        start(Via::Microsocks, options(ProxyProgram::Microsocks, kMicrosocksUser, kMicrosocksPassword));
        start(Via::TinyproxyOpen, options(ProxyProgram::Tinyproxy));
        start(Via::TinyproxyLogin, options(ProxyProgram::Tinyproxy, kHttpUser, kHttpPassword));
        // socat forwards every connection to sshd whatever target the client names. That is why
        // the relay tunnel case can use an unresolvable name such as "relay-target.invalid".
        ProxyOptions relay = options(ProxyProgram::Socat);
        relay.targetPort = sshd->Port();
        start(Via::Socat, relay);
        ProxyOptions forwarder = options(ProxyProgram::SshDynamic);
        forwarder.targetPort = sshd->Port();
        forwarder.sshUser = TestAccount::kUser;
        forwarder.identityFile = key.privatePath;
        start(Via::SshDynamic, forwarder);
        // Started without credentials and listening only on ::1; Socks5ProxyOnIPv6ToAnIPv6Target
        // reaches it with no login.
        ProxyOptions onIPv6 = options(ProxyProgram::Microsocks);
        onIPv6.listenAddress = "::1";
        start(Via::MicrosocksIPv6, onIPv6);
    }
    // Proxies are stopped before the sshd that socat and ssh -D forward to, and the key directory
    // is removed last.
    static void TearDownTestSuite() {
        proxies.clear();
        sshd.reset();
        keys.reset();
    }

protected:
    // sshd is still null only when TestAccount::Ensure failed before it was created. This check
    // stops each test early instead of letting it dereference null.
    void SetUp() override { ASSERT_TRUE(sshd) << "sshd did not start"; }

    // Returns nullptr for a Via whose proxy did not start.
    static ProxyServer* Proxy(Via via) {
        auto it = proxies.find(via);
        return it == proxies.end() ? nullptr : it->second.get();
    }

    // Points the host at a proxy; the target stays the Connect arguments' business.
    static void UseProxy(HostClient& host, int32_t type, const std::string& proxyHost, uint16_t proxyPort,
                         const std::string& user = "", const std::string& password = "") {
        // The same account logs in to sshd whichever proxy is used. The 20-second timeout covers
        // the proxy negotiation as well as the SSH login. Going by the case names, the type codes
        // pair as 1 SOCKS4, 2 SOCKS5, 3 HTTP CONNECT, 4 relay and 5 SOCKS4A.
        host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
        ASSERT_EQ(host.T().put_Timeout(host.Raw(), 20), 0);
        ASSERT_EQ(host.T().put_ProxyType(host.Raw(), type), 0);
        host.SetText(host.T().put_ProxyHost, proxyHost);
        ASSERT_EQ(host.T().put_ProxyPort(host.Raw(), proxyPort), 0);
        host.SetText(host.T().put_ProxyUsername, user);
        host.SetText(host.T().put_ProxyPassword, password);
    }

    // Sends a few bytes up and fetches them back over the connected host.
    static void ExpectTransferWorks(HostClient& host) {
        // The remote directory is handed to the test account, because sshd writes there as that
        // user. The test then reads the result straight from the local disk, since sshd runs on
        // this machine.
        TempDir remote(0755);
        ASSERT_TRUE(TestAccount::GiveTo(remote.Path()));
        TempDir local;
        const std::string bytes = "through the tunnel\r\n\x00\x01\xff end";
        VARIANT up = TextArg(remote.Join("up.bin"));
        EXPECT_EQ(host.T().UploadData(host.Raw(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                      int32_t(bytes.size()), up),
                  0);
        VariantClear(&up);
        EXPECT_EQ(ReadTextFile(remote.Join("up.bin")), bytes);

        // Download takes the local destination first and the remote source second.
        VARIANT to = TextArg(local.Join("down.bin"));
        VARIANT from = TextArg(remote.Join("up.bin"));
        EXPECT_EQ(host.T().Download(host.Raw(), to, from), 0);
        VariantClear(&to);
        VariantClear(&from);
        EXPECT_EQ(ReadTextFile(local.Join("down.bin")), bytes);
    }

    inline static std::unique_ptr<SshdServer> sshd;
    inline static std::unique_ptr<TempDir> keys;
    inline static std::map<Via, std::unique_ptr<ProxyServer>> proxies;
};

// One tunnel scenario. type is the ProxyType code and target is the host the proxy is asked to
// reach; user and password are the proxy login, not the SSH login.
struct TunnelCase {
    const char* name;
    Via via;
    int32_t type;
    const char* target;
    const char* user;
    const char* password;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }

class ProxyTunnel : public ProxyConnect, public ::testing::WithParamInterface<TunnelCase> {};

TEST_P(ProxyTunnel, ConnectsAndTransfers) {
    const TunnelCase& c = GetParam();
    ProxyServer* proxy = Proxy(c.via);
    ASSERT_NE(proxy, nullptr);
    HostClient host;
    UseProxy(host, c.type, "127.0.0.1", proxy->Port(), c.user, c.password);
    ASSERT_EQ(host.Connect(sshd->Port(), c.target), 0) << proxy->Describe() << "\n" << sshd->Describe();
    EXPECT_EQ(host.State(), 3);
    ExpectConnectedSequence(host);
    ExpectTransferWorks(host);
    EXPECT_EQ(host.T().Disconnect(host.Raw()), 0);
    EXPECT_EQ(host.State(), 0);
}

// "anyone" with no password fills only the SOCKS4 user id. Whether "localhost" is resolved by the
// client or by the proxy depends on the type: SOCKS4 resolves on the client, while SOCKS4A and
// SOCKS5 through ssh -D pass the name on to be resolved there.
const TunnelCase kTunnels[] = {
    {"Socks4ThroughDante", Via::DanteOpen, 1, "127.0.0.1", "", ""},
    // The client resolves the name itself for SOCKS4.
    {"Socks4ByNameThroughDante", Via::DanteOpen, 1, "localhost", "anyone", ""},
    {"Socks5ThroughDante", Via::DanteOpen, 2, "127.0.0.1", "", ""},
    {"Socks5LoginThroughDante", Via::DanteLogin, 2, "localhost", TestAccount::kUser, TestAccount::kPassword},
    {"Socks5LoginThroughMicrosocks", Via::Microsocks, 2, "127.0.0.1", kMicrosocksUser, kMicrosocksPassword},
    {"Socks4aThroughSshDynamic", Via::SshDynamic, 5, "localhost", "", ""},
    {"Socks5ThroughSshDynamic", Via::SshDynamic, 2, "localhost", "", ""},
    {"HttpThroughTinyproxy", Via::TinyproxyOpen, 3, "127.0.0.1", "", ""},
    {"HttpBasicLongTokenThroughTinyproxy", Via::TinyproxyLogin, 3, "127.0.0.1", kHttpUser, kHttpPassword},
    {"RelayThroughSocat", Via::Socat, 4, "relay-target.invalid", "", ""},
};

// The case name becomes the test name, so each scenario can be run on its own with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Proxies, ProxyTunnel, ::testing::ValuesIn(kTunnels),
                         [](const auto& info) { return std::string(info.param.name); });

// Without Blocking the negotiation runs on the host's loop, one step per socket event.
TEST_F(ProxyConnect, NegotiationRunsOnTheHostsLoop) {
    // Both proxies negotiate a login in several steps: the SOCKS5 username exchange and HTTP
    // Basic. Each step has to be driven by PumpUntil rather than inside Connect.
    for (Via via : {Via::Microsocks, Via::TinyproxyLogin}) {
        ProxyServer* proxy = Proxy(via);
        ASSERT_NE(proxy, nullptr);
        HostClient host;
        if (via == Via::Microsocks)
            UseProxy(host, 2, "127.0.0.1", proxy->Port(), kMicrosocksUser, kMicrosocksPassword);
        else
            UseProxy(host, 3, "127.0.0.1", proxy->Port(), kHttpUser, kHttpPassword);
        // Set after UseProxy. ConnectWith then only starts the attempt and returns 0; the outcome
        // arrives as OnConnected while PumpUntil pumps.
        ASSERT_EQ(host.T().put_Blocking(host.Raw(), VARIANT_FALSE), 0);
        VARIANT name = TextArg("127.0.0.1");
        ASSERT_EQ(host.ConnectWith(name, IntArg(sshd->Port())), 0);
        VariantClear(&name);
        ASSERT_TRUE(host.PumpUntil([&] { return host.Saw("OnConnected"); }, std::chrono::seconds(20)))
            << proxy->Describe();
        EXPECT_EQ(host.State(), 3) << proxy->Describe();
        ExpectConnectedSequence(host);
    }
}

// closedTargetPort replaces sshd's port with one nothing listens on, so the proxy itself fails to
// reach the target. code is the value Connect, LastError and OnConnected must all report.
struct RefusalCase {
    const char* name;
    Via via;
    int32_t type;
    const char* target;
    const char* user;
    const char* password;
    bool closedTargetPort;
    int32_t code;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ProxyRefusal : public ProxyConnect, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ProxyRefusal, EndsTheAttemptWithTheProxysCode) {
    const RefusalCase& c = GetParam();
    ProxyServer* proxy = Proxy(c.via);
    ASSERT_NE(proxy, nullptr);
    HostClient host;
    UseProxy(host, c.type, "127.0.0.1", proxy->Port(), c.user, c.password);
    const uint16_t port = c.closedTargetPort ? LoopbackServer::UnusedPort() : sshd->Port();
    EXPECT_EQ(host.Connect(port, c.target), c.code) << proxy->Describe();
    EXPECT_EQ(host.State(), 0);
    EXPECT_EQ(host.LastError(), c.code);
    // A refusal yields exactly these four events. Index 1 is OnConnected, which carries the code
    // and its text.
    std::vector<std::string> expected = {"OnStateChange", "OnConnected", "OnDisconnect", "OnStateChange"};
    ASSERT_EQ(host.Names(), expected);
    EXPECT_EQ(host.events[1].code, c.code);
    // The text follows the code alone. A closed target port or a refused SOCKS4A request still
    // reads as rejected credentials, because they share kProxyRefused.
    EXPECT_EQ(host.events[1].text, c.code == kProxyClosed ? "Proxy server has closed the connection"
                                                          : "Proxy server rejected supplied login credentials");
}

// Each entry makes one proxy refuse in a different way: wrong or missing login, an unreachable
// target port, an address Dante will not accept, or a proxy that turns every client away.
const RefusalCase kRefusals[] = {
    {"Socks5WrongPasswordAtDante", Via::DanteLogin, 2, "127.0.0.1", TestAccount::kUser, "wrong", false, kProxyRefused},
    {"Socks5WrongPasswordAtMicrosocks", Via::Microsocks, 2, "127.0.0.1", kMicrosocksUser, "wrong", false,
     kProxyRefused},
    // Dante takes the SOCKS4A marker address 0.0.0.1 literally, and it is no loopback address.
    {"Socks4aRefusedByDante", Via::DanteOpen, 5, "localhost", "", "", false, kProxyRefused},
    {"Socks4TargetClosedAtDante", Via::DanteOpen, 1, "127.0.0.1", "", "", true, kProxyRefused},
    {"Socks5TargetClosedAtDante", Via::DanteOpen, 2, "127.0.0.1", "", "", true, kProxyRefused},
    // tinyproxy answers a wrong login with 401 where 407 is meant; either is a refusal.
    {"HttpWrongPasswordAtTinyproxy", Via::TinyproxyLogin, 3, "127.0.0.1", kHttpUser, "wrong", false, kProxyRefused},
    {"HttpWithoutLoginAtTinyproxy", Via::TinyproxyLogin, 3, "127.0.0.1", "", "", false, kProxyRefused},
    {"Socks4ShutOutByDante", Via::DanteShutsOut, 1, "127.0.0.1", "", "", false, kProxyClosed},
    {"Socks4aShutOutByDante", Via::DanteShutsOut, 5, "localhost", "", "", false, kProxyClosed},
    {"Socks5ShutOutByDante", Via::DanteShutsOut, 2, "127.0.0.1", "", "", false, kProxyClosed},
    {"HttpShutOutByDante", Via::DanteShutsOut, 3, "127.0.0.1", "", "", false, kProxyClosed},
};

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- IPv6 ----

using ProxyIPv6 = ProxyConnect;

// No proxy is involved: the IPv6 literal reaches sshd directly, with and without brackets.
TEST_F(ProxyIPv6, LiteralTargetConnectsOverIPv6) {
    for (const char* literal : {"::1", "[::1]"}) {
        SCOPED_TRACE(literal);
        HostClient host;
        host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
        ASSERT_EQ(host.Connect(sshd->Port(), literal), 0) << sshd->Describe();
        EXPECT_EQ(host.State(), 3);
        EXPECT_EQ(host.T().Disconnect(host.Raw()), 0);
    }
}

// Names the test makes up, with the addresses it gives them in this order.
std::vector<platform::SocketAddress> FakeAddresses(const char* name) {
    platform::SocketAddress v4, v6, unused;
    platform::ParseNumericAddress("127.0.0.1", &v4);
    platform::ParseNumericAddress("::1", &v6);
    platform::ParseNumericAddress("127.0.0.2", &unused);  // nothing listens there
    // A null name is treated as empty and, like any name not listed, gets no addresses.
    std::string n = name ? name : "";
    if (n == "only-ipv6.test") return {v6};
    if (n == "nothing-then-ipv6.test") return {unused, v6};
    return {};
}

// An empty list becomes WsaHostNotFound, so names the test did not make up fail like unknown
// hosts.
int32_t FakeResolver(const char* name, std::vector<platform::SocketAddress>* addresses) {
    *addresses = FakeAddresses(name);
    return addresses->empty() ? platform::WsaHostNotFound : 0;
}

// Installs FakeResolver for the lifetime of the object and restores the default resolver on
// destruction. This runs even when an ASSERT leaves the test early.
class FakeNames {
public:
    FakeNames() { platform::SetResolver(&FakeResolver); }
    ~FakeNames() { platform::SetResolver(nullptr); }
};

TEST_F(ProxyIPv6, NameWithOnlyAnIPv6AddressConnects) {
    FakeNames names;
    HostClient host;
    host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
    ASSERT_EQ(host.Connect(sshd->Port(), "only-ipv6.test"), 0) << sshd->Describe();
    EXPECT_EQ(host.State(), 3);
}

// The first address refuses the connection, and Connect must go on to ::1 instead of failing.
TEST_F(ProxyIPv6, AnAddressThatRefusesHandsOverToTheNext) {
    FakeNames names;
    HostClient host;
    host.SetLogin(TestAccount::kUser, TestAccount::kPassword);
    ASSERT_EQ(host.Connect(sshd->Port(), "nothing-then-ipv6.test"), 0) << sshd->Describe();
    EXPECT_EQ(host.State(), 3);
}

// No login is passed, because this microsocks instance was started without one.
TEST_F(ProxyIPv6, Socks5ProxyOnIPv6ToAnIPv6Target) {
    ProxyServer* proxy = Proxy(Via::MicrosocksIPv6);
    ASSERT_NE(proxy, nullptr);
    HostClient host;
    UseProxy(host, 2, "::1", proxy->Port());
    ASSERT_EQ(host.Connect(sshd->Port(), "::1"), 0) << proxy->Describe();
    EXPECT_EQ(host.State(), 3);
    ExpectTransferWorks(host);
}

TEST_F(ProxyIPv6, Socks5AndHttpProxiesReachAnIPv6Target) {
    for (auto [via, type] : {std::pair{Via::DanteOpen, 2}, std::pair{Via::TinyproxyOpen, 3}}) {
        SCOPED_TRACE(type);
        ProxyServer* proxy = Proxy(via);
        ASSERT_NE(proxy, nullptr);
        HostClient host;
        UseProxy(host, type, "127.0.0.1", proxy->Port());
        ASSERT_EQ(host.Connect(sshd->Port(), "::1"), 0) << proxy->Describe();
        EXPECT_EQ(host.State(), 3);
    }
}

}  // namespace
