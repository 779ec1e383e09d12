// The packet layer, the key exchange methods and the key derivation against a real OpenSSH
// server: a hand-driven key exchange up to SERVICE_ACCEPT and a USERAUTH_FAILURE, for each kind
// of packet protection. The server only answers once it has decrypted and authenticated our
// packets with the keys it derived itself, so the answers prove exchange hash, keys A to F,
// padding, MACs, tags and sequence numbers agree.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/CByteBuffer.h"
#include "base/CWireReader.h"
#include "crypto_dh/KeyDerivation.h"
#include "ssh/CSshPacketLayer.h"
#include "ssh/RandomValue.h"
#include "ssh/SshAlgorithms.h"

// The test's own environment, handed unchanged to every tool and to sshd so they start with the
// same variables.
extern char** environ;

namespace velunor {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Runs argv[0] as an exact path, since posix_spawn does no PATH search, with the other strings as
// its arguments, and waits for it to end. It returns the tool's exit code, or -1 when it cannot
// start or ends by a signal.
int RunTool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binds a loopback socket to port 0 so the kernel picks an unused port, reads that number back
// with getsockname and closes the socket, so sshd can be told to listen there.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Returns a connected descriptor or -1 when nothing listens yet; the suite setup polls with it
// until sshd accepts.
int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{10, 0};  // every read below is bounded by this
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

// One sshd for the suite, with a throwaway config that adds the legacy algorithms to its own;
// stopped by its pid.
class Sshd : public ::testing::Test {
protected:
    // Makes a temp directory, a 2048-bit RSA host key without passphrase and a config on a free
    // loopback port. The "+" lines append the older key exchanges, ssh-rsa, the CBC ciphers and
    // the SHA-1 and MD5 MACs to sshd's own lists, so every row of kAlgorithms can be negotiated.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/velunor-sshd-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place; the result is copied into dir before tmpl
        // goes out of scope.
        dir = mkdtemp(tmpl);
        ASSERT_EQ(RunTool({"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f",
                       (dir / "host_rsa").string()}),
                  0);
        port = FreePort();
        std::ofstream cfg(dir / "sshd_config");
        cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (dir / "host_rsa").string()
            << "\nPidFile " << (dir / "sshd.pid").string()
            << "\nUsePAM no\nStrictModes no\nLogLevel ERROR\nCompression no\n"
               "KexAlgorithms +diffie-hellman-group1-sha1,diffie-hellman-group14-sha1\nHostKeyAlgorithms +ssh-rsa\n"
               "Ciphers +aes128-cbc,aes256-cbc,3des-cbc\nMACs +hmac-sha1,hmac-md5\n";
        cfg.close();
        std::string config = (dir / "sshd_config").string();
        std::string log = (dir / "sshd.log").string();
        // -D keeps sshd in the foreground, so pid is the server itself and teardown's SIGTERM
        // reaches it; -e sends its log to stderr, which the file action turns into sshd.log.
        char* args[] = {const_cast<char*>("/usr/sbin/sshd"), const_cast<char*>("-D"), const_cast<char*>("-e"),
                        const_cast<char*>("-f"), config.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 2 is opened onto the log file in the child only, before sshd runs.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Tries a connection every 50 ms for up to 10 s; the first one that succeeds proves sshd
        // listens and is closed at once.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int fd = ConnectLoopback(port);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Reached only when no connection succeeded before the deadline.
        FAIL() << "sshd did not listen on port " << port;
    }

    // Stops sshd and reaps it, then removes the key, config and log; the error_code overload keeps
    // remove_all from throwing.
    static void TearDownTestSuite() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = 0;
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Static members, so every parameterized case talks to the one sshd started for the suite.
    static inline fs::path dir;
    static inline int port = 0;
    static inline pid_t pid = 0;
};

// Hands the layer's outgoing bytes to the socket; Send returns the count written or -1, and
// MSG_NOSIGNAL turns a closed peer into an error return rather than a SIGPIPE that would end the
// test run.
struct SocketSink : CSshPacketLayer::Sink {
    int fd;
    explicit SocketSink(int f) : fd(f) {}
    int Send(std::span<const uint8_t> b) override {
        ssize_t n = send(fd, b.data(), b.size(), MSG_NOSIGNAL);
        return n < 0 ? -1 : int(n);
    }
};

// The next message, reading the socket while none is complete; Malformed on a closed socket.
uint8_t Next(CSshPacketLayer& layer, int fd) {
    // The layer is asked first, so several packets that arrived in one recv are handed out one per
    // call before the socket is read again. A receive timeout (10 s from ConnectLoopback) also
    // ends in Malformed.
    for (;;) {
        uint8_t type = layer.NextMessage();
        if (type != CSshPacketLayer::NoMessage) return type;
        uint8_t buf[32768];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0 || !layer.Feed(buf, uint32_t(n))) return CSshPacketLayer::Malformed;
    }
}

// One parameter row: the test-name label and the single key exchange, cipher and MAC offered, so
// the server must pick exactly these or fail.
struct Algorithms {
    const char* label;
    const char* kex;
    const char* cipher;
    const char* mac;
};

// Lets gtest print a parameter by its label in failure messages.
std::ostream& operator<<(std::ostream& os, const Algorithms& a) { return os << a.label; }

class PacketLayerSshd : public Sshd, public ::testing::WithParamInterface<Algorithms> {};

TEST_P(PacketLayerSshd, KeyExchangeUpToUserauthFailure) {
    const Algorithms& alg = GetParam();
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    SocketSink sink(fd);

    // Sent with a bare LF; the string without its line end is the client version that goes into
    // the exchange hash.
    const std::string clientLine = "SSH-2.0-Velunor";
    ASSERT_EQ(send(fd, (clientLine + "\n").data(), clientLine.size() + 1, MSG_NOSIGNAL), ssize_t(clientLine.size() + 1));

    CSshPacketLayer layer;
    std::string received;
    size_t eol = std::string::npos;
    // Reads up to the server's CRLF; bytes after it already belong to the binary packet stream and
    // are fed to the layer below.
    while ((eol = received.find("\r\n")) == std::string::npos) {
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0) << "no identification line";
        received.append(buf, size_t(n));
    }
    const std::string serverLine = received.substr(0, eol);
    ASSERT_EQ(serverLine.rfind("SSH-2.0-", 0), 0u) << serverLine;
    ASSERT_TRUE(layer.Feed(reinterpret_cast<const uint8_t*>(received.data()) + eol + 2,
                           uint32_t(received.size() - eol - 2)));

    // Our KEXINIT body, kept for the exchange hash.
    CByteBuffer body;
    // 16 random cookie bytes, then the ten name lists in protocol order: key exchange, host key,
    // cipher and MAC each for both directions, compression "none" both ways and two empty language
    // lists, then first_kex_packet_follows false and the reserved zero.
    for (int i = 0; i < 16; ++i) body.PutByte(uint8_t(RandomValue()));
    body.PutCString(alg.kex);
    body.PutCString("rsa-sha2-256");
    body.PutCString(alg.cipher);
    body.PutCString(alg.cipher);
    body.PutCString(alg.mac);
    body.PutCString(alg.mac);
    body.PutCString("none");
    body.PutCString("none");
    body.PutCString("");
    body.PutCString("");
    body.PutByte(0);
    body.PutUint32(0);
    // 20 is KEXINIT; until new keys are taken the layer sends packets in the clear.
    layer.BeginPacket(20);
    for (uint8_t b : body.Bytes()) layer.PutByte(b);
    ASSERT_TRUE(layer.SendPacket(sink));

    // The payload comes back without its type byte, so 20 is put in front again, as the exchange
    // hash takes the whole KEXINIT message.
    ASSERT_EQ(Next(layer, fd), 20);
    Bytes serverKexinit = {20};
    serverKexinit.insert(serverKexinit.end(), layer.Payload().begin(), layer.Payload().end());

    // make builds a fresh exchange for the named method, and Generate creates its ephemeral key
    // pair.
    const KexAlgorithm* method = FindKex(alg.kex);
    ASSERT_NE(method, nullptr);
    auto kex = method->make();
    ASSERT_TRUE(kex->Generate());
    CByteBuffer clientValue;
    ASSERT_TRUE(kex->PutClientValue(clientValue));
    // 30 is the client's key exchange init; PutClientValue writes the value as an SSH string, so
    // it is read back out with CWireReader and put as a string again.
    layer.BeginPacket(30);
    CWireReader value(clientValue.Bytes());
    layer.PutString(value.String());
    ASSERT_TRUE(layer.SendPacket(sink));

    // 31 is the server's reply: host key blob, server value, signature. The signature is only
    // checked to be non-empty; the server's later answers show that both sides derived the same
    // keys.
    ASSERT_EQ(Next(layer, fd), 31);
    CWireReader reply(layer.Payload());
    auto hostKey = reply.String();
    auto serverValue = reply.String();
    auto signature = reply.String();
    ASSERT_TRUE(reply.Ok());
    ASSERT_FALSE(signature.empty());

    // The first five hash fields in their fixed order: both version lines, both KEXINIT messages
    // and the host key blob. Complete takes hashInput and fills k; k's bytes are appended after it
    // returns.
    CByteBuffer hashInput;
    hashInput.PutCString(clientLine.c_str());
    hashInput.PutCString(serverLine.c_str());
    Bytes clientKexinit = {20};
    clientKexinit.insert(clientKexinit.end(), body.Bytes().begin(), body.Bytes().end());
    hashInput.PutString(clientKexinit);
    hashInput.PutString(serverKexinit);
    hashInput.PutString(hostKey);
    CSecureBlock k;
    ASSERT_EQ(kex->Complete(serverValue, hashInput, k), CKeyExchange::Done);
    hashInput.Append(k.Data(), k.Length());
    // H is hashed with the method's own hash; a falsy result means the hash failed.
    CSecureBlock h = ExchangeHash(kex->Hash(), hashInput.Bytes());
    ASSERT_TRUE(h);

    const CipherAlgorithm* cipher = FindCipher(alg.cipher);
    const MacAlgorithm* mac = FindMac(alg.mac);
    ASSERT_TRUE(cipher && mac);
    // First exchange: the session identifier is H itself.
    auto derive = [&](char letter, uint32_t length) {
        // Each key is derived from K, H, the letter and the session identifier up to the asked
        // length. A and B are the IVs for client-to-server and server-to-client, C and D the
        // cipher keys, E and F the MAC keys.
        return DeriveKey(letter, k.Bytes(), h.Bytes(), h.Bytes(), length, kex->Hash());
    };
    // Only Block-mode ciphers get MAC keys of mac->keyLength; for any other mode E and F are
    // derived with length 0. For example, the aes128-cbc and hmac-sha1 row gets E and F of
    // hmac-sha1's key length.
    const uint32_t macKey = cipher->mode == CipherMode::Block ? mac->keyLength : 0;
    // tx takes A, C and E for what the client sends; rx takes B, D and F for what it receives.
    auto tx = MakeProtection(*cipher, mac, false, derive('A', cipher->ivLength), derive('C', cipher->keyLength),
                             derive('E', macKey));
    auto rx = MakeProtection(*cipher, mac, false, derive('B', cipher->ivLength), derive('D', cipher->keyLength),
                             derive('F', macKey));
    ASSERT_TRUE(tx && rx);
    // The keys are only staged; NEWKEYS still has to go out and come in under the old state.
    layer.SetPendingProtection(std::move(tx), std::move(rx));

    // 21 is NEWKEYS; TakePendingKeys switches both directions only after the server's NEWKEYS has
    // arrived, so the IGNORE below is the first protected packet.
    layer.BeginPacket(21);
    ASSERT_TRUE(layer.SendPacket(sink));
    ASSERT_EQ(Next(layer, fd), 21);
    ASSERT_TRUE(layer.TakePendingKeys());

    layer.BeginPacket(2);  // an IGNORE first, so sequence numbers move on both sides
    layer.PutCString("padding the stream");
    ASSERT_TRUE(layer.SendPacket(sink));
    // Client sequence numbers so far: KEXINIT 0, key exchange init 1, NEWKEYS 2, IGNORE 3, so this
    // SERVICE_REQUEST goes out as 4. SERVICE_ACCEPT (6) comes back only if sshd decrypted and
    // checked both protected packets.
    layer.BeginPacket(5);
    layer.PutCString("ssh-userauth");
    ASSERT_TRUE(layer.SendPacket(sink));
    ASSERT_EQ(Next(layer, fd), 6) << "SERVICE_ACCEPT";
    CWireReader accept(layer.Payload());
    EXPECT_EQ(accept.Text(), "ssh-userauth");

    // USERAUTH_REQUEST with method "none" for a user that need not exist; sshd refuses it with
    // USERAUTH_FAILURE, a second protected round trip.
    layer.BeginPacket(50);
    layer.PutCString("nobody-velunor");
    layer.PutCString("ssh-connection");
    layer.PutCString("none");
    ASSERT_TRUE(layer.SendPacket(sink));
    ASSERT_EQ(Next(layer, fd), 51) << "USERAUTH_FAILURE";
    // Zero means every byte the layer queued was handed to the sink.
    EXPECT_EQ(layer.OutputPending(), 0u);
}

// The rows cover the DH groups, the curves, CBC, CTR, GCM and ChaCha20-Poly1305 with plain and
// encrypt-then-MAC HMACs; the older ones are accepted only because of the "+" lines in the config.
const Algorithms kAlgorithms[] = {
    {"Group1Aes128HmacSha1", "diffie-hellman-group1-sha1", "aes128-cbc", "hmac-sha1"},
    {"Group1Aes256HmacMd5", "diffie-hellman-group1-sha1", "aes256-cbc", "hmac-md5"},
    {"Group14Sha1TripleDesHmacMd5", "diffie-hellman-group14-sha1", "3des-cbc", "hmac-md5"},
    {"Curve25519ChaChaPoly", "curve25519-sha256", "chacha20-poly1305@openssh.com", "hmac-sha2-256"},
    {"Nistp256Aes128Gcm", "ecdh-sha2-nistp256", "aes128-gcm@openssh.com", "hmac-sha2-256"},
    {"Nistp384Aes256Gcm", "ecdh-sha2-nistp384", "aes256-gcm@openssh.com", "hmac-sha2-256"},
    {"Nistp521Aes128CtrSha2Etm", "ecdh-sha2-nistp521", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"Group14Sha256Aes192CtrSha512Etm", "diffie-hellman-group14-sha256", "aes192-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"Group16Aes256CtrSha1Etm", "diffie-hellman-group16-sha512", "aes256-ctr", "hmac-sha1-etm@openssh.com"},
    {"Curve25519LibsshAes256CbcSha512", "curve25519-sha256@libssh.org", "aes256-cbc", "hmac-sha2-512"},
};

// Names each instance by its label, such as
// Algorithms/PacketLayerSshd.KeyExchangeUpToUserauthFailure/Group1Aes128HmacSha1.
INSTANTIATE_TEST_SUITE_P(Algorithms, PacketLayerSshd, ::testing::ValuesIn(kAlgorithms),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velunor
