/*
 * Peer starts either sshd or an AsyncSSH server and forwards port, host-key fingerprint,
 * authorized-key and description queries to whichever one it holds. OpensslClientKey makes client
 * keys with the openssl tool and keeps one per type for the whole process. ExpectConnectedSequence
 * checks the five callbacks of a successful connect. ReservedNamesStayLocal installs a resolver
 * for its own scope that turns away ".invalid" names before they reach the system resolver.
 */
#include "interop/ConnectPeers.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "platform/Sockets.h"
#include "support/KeyTools.h"
#include "support/ProcessRunner.h"

namespace velunor::test {

::testing::AssertionResult Peer::Start(PeerKind kind, const SshdOptions& sshdOptions,
                                       const AsyncSshOptions& asyncOptions) {
    // Only the chosen server is created. The accessors below forward to whichever pointer is set,
    // checking sshd first.
    if (kind == PeerKind::Sshd) {
        sshd = std::make_unique<SshdServer>();
        return sshd->Start(sshdOptions);
    }
    asyncssh = std::make_unique<AsyncSshServer>();
    return asyncssh->Start(asyncOptions);
}

// 0 when neither server was started.
uint16_t Peer::Port() const { return sshd ? sshd->Port() : asyncssh ? asyncssh->Port() : 0; }

std::string Peer::HostKeyMd5(const std::string& algorithm) const {
    return sshd ? sshd->HostKeyMd5(algorithm) : asyncssh ? asyncssh->HostKeyMd5(algorithm) : std::string();
}

bool Peer::AddAuthorizedKey(const std::string& publicLine) const {
    // False when no server was started.
    return sshd ? sshd->AddAuthorizedKey(publicLine) : asyncssh && asyncssh->AddAuthorizedKey(publicLine);
}

std::string Peer::Describe() const {
    return sshd ? sshd->Describe() : asyncssh ? asyncssh->Describe() : std::string("no server");
}

namespace {

// The public line ssh-keygen derives from the private key file, comment dropped.
std::string PublicLineOf(const std::string& privatePath) {
    CommandResult r = RunCommand("/usr/bin/ssh-keygen", {"-y", "-f", privatePath});
    if (!r.Ok()) return {};
    std::string line = r.out.substr(0, r.out.find('\n'));
    // For "ssh-rsa AAAA... user@box", the type ends at the first space and the comment starts at
    // the second, so "ssh-rsa AAAA..." is returned. A line with no second space is returned whole.
    size_t type = line.find(' ');
    size_t comment = type == std::string::npos ? std::string::npos : line.find(' ', type + 1);
    return comment == std::string::npos ? line : line.substr(0, comment);
}

ClientKey MakeClientKey(const CKeyDir& dir, const std::string& type) {
    std::string path = dir.File("client_" + type);
    int rc = -1;
    // RSA takes one step. DSA takes two: 1024/160-bit parameters are written to path.params, and
    // the key is then generated from them.
    if (type == "rsa") {
        rc = RunTool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path});
    } else {
        std::string params = path + ".params";
        rc = RunTool({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024",
                      "-pkeyopt", "dsa_paramgen_q_bits:160", "-out", params});
        if (rc == 0) rc = RunTool({"openssl", "genpkey", "-paramfile", params, "-out", path});
    }
    ClientKey key;
    // A failed tool run yields an empty blob and an empty public line.
    if (rc != 0) return key;
    chmod(path.c_str(), 0600);  // ssh-keygen reads no private key others could read
    EvpPkeyPtr loaded = LoadPrivateKey(path);
    key.blob = PrivateBlobOf(loaded.get());
    key.publicLine = PublicLineOf(path);
    return key;
}

}  // namespace

// Each key is generated in the order the types are first asked for. The mutex makes each type run
// MakeClientKey at most once, even from parallel tests. References stay valid because std::map
// never moves its nodes. An empty key from a failed run is cached too.
const ClientKey& OpensslClientKey(const std::string& type) {
    static std::mutex lock;
    static CKeyDir dir;
    static std::map<std::string, ClientKey> made;
    std::lock_guard<std::mutex> hold(lock);
    auto it = made.find(type);
    if (it == made.end()) it = made.emplace(type, MakeClientKey(dir, type)).first;
    return it->second;
}

// A state change carries the previous state as its code and the new state as its text. So the
// expected run is 0→1, the host key, the server information, 1→3, then OnConnected with code 0 and
// empty text.
void ExpectConnectedSequence(const HostClient& host) {
    std::vector<std::string> expected = {"OnStateChange", "OnHostKey", "OnServerInfo", "OnStateChange", "OnConnected"};
    // On failure the ASSERT returns from this helper, so the index reads below never run on a
    // short list.
    ASSERT_EQ(host.Names(), expected);
    const auto& e = host.events;
    EXPECT_EQ(e[0].code, 0);  // previous state
    EXPECT_EQ(e[0].text, "1");
    EXPECT_EQ(e[3].code, 1);
    EXPECT_EQ(e[3].text, "3");
    EXPECT_EQ(e[4].code, 0);
    EXPECT_EQ(e[4].text, "");
}

namespace {

// Trailing dots are stripped first, so "x.invalid." matches. ".invalid" alone does not, because
// the name must be longer than the suffix.
bool IsReservedInvalid(const char* name) {
    std::string n = name ? name : "";
    while (!n.empty() && n.back() == '.') n.pop_back();
    const std::string suffix = ".invalid";
    return n == "invalid" || (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Reserved names fail with WsaHostNotFound without any DNS lookup, so these tests never depend on
// the network's resolver.
int32_t LocalFirstResolver(const char* name, std::vector<platform::SocketAddress>* addresses) {
    if (IsReservedInvalid(name)) return platform::WsaHostNotFound;
    return platform::SystemResolve(name, addresses);
}

}  // namespace

// The resolver lasts for the object's scope and is reset to nullptr when the object is destroyed.
ReservedNamesStayLocal::ReservedNamesStayLocal() { platform::SetResolver(&LocalFirstResolver); }
ReservedNamesStayLocal::~ReservedNamesStayLocal() { platform::SetResolver(nullptr); }

}  // namespace velunor::test
