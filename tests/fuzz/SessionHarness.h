#pragma once

// A component with its connection on one end of a socket pair; the harness plays the server on
// the other, with packet layers of its own for each direction: it runs a real key exchange
// (its own host key, the component's key exchange objects for the math), so every later
// message reaches the client under keys, as from a real server. Read events are delivered by
// hand, inside a call-depth scope as the pump would, so a connection the component retires
// mid-handler is freed only after the handler returns.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "base/CByteBuffer.h"
#include "base/CWideString.h"
#include "base/CWireReader.h"
#include "client/CSftpClient.h"
#include "client/CallDepth.h"
#include "net/CSshConnection.h"
#include "platform/Sockets.h"
#include "crypto_dh/KeyDerivation.h"
#include "ssh/CSshPacketLayer.h"
#include "ssh/SshAlgorithms.h"
#include "velunor/sftp.h"

namespace velunor::fuzz {

using WireBytes = std::vector<uint8_t>;

// Field writers for message payloads.
struct Payload {
    WireBytes b;
    Payload& U8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Payload& U32(uint32_t v) {
        for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Payload& S(std::string_view s) {
        U32(uint32_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Payload& S(std::span<const uint8_t> s) {
        U32(uint32_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Payload& Raw(std::span<const uint8_t> s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

// What the component reported through its callbacks.
struct SessionRecord {
    std::vector<int32_t> connected;  // OnConnected codes
    std::string connectedText;       // the last OnConnected text
    int disconnects = 0;
    std::vector<std::string> texts;
    std::vector<int32_t> results;
    int hostKeyQuestions = 0;  // OnHostKey calls (each accepted)
};

inline SessionRecord*& CurrentSessionRecord() {
    static SessionRecord* r = nullptr;
    return r;
}

// The server's host key: an RSA key made once per process, its public blob and ssh-rsa
// signatures (PKCS #1 v1.5 over SHA-1), made with the library directly.
class HarnessHostKey {
public:
    static HarnessHostKey& Get() {
        static HarnessHostKey key;
        return key;
    }
    ~HarnessHostKey() { EVP_PKEY_free(key); }
    const WireBytes& Blob() const { return blob; }
    WireBytes Sign(std::span<const uint8_t> data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t length = 0;
        WireBytes signature;
        if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()) == 1) {
            signature.resize(length);
            if (EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size()) != 1) signature.clear();
            signature.resize(length);
        }
        EVP_MD_CTX_free(ctx);
        return Payload().S("ssh-rsa").S(signature).b;
    }

private:
    HarnessHostKey() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024))) {
        BIGNUM *n = nullptr, *e = nullptr;
        if (key && EVP_PKEY_get_bn_param(key, "n", &n) == 1 && EVP_PKEY_get_bn_param(key, "e", &e) == 1) {
            CByteBuffer b;
            b.PutCString("ssh-rsa");
            b.PutMpint(e);
            b.PutMpint(n);
            blob.assign(b.Bytes().begin(), b.Bytes().end());
        }
        BN_free(n);
        BN_free(e);
    }
    EVP_PKEY* key;
    WireBytes blob;
};

// What the harness server offers in its KEXINIT; the client takes these.
struct HarnessAlgorithms {
    std::string kex = "curve25519-sha256";
    std::string cipher = "aes128-ctr";
    std::string mac = "hmac-sha2-256";
};

class SessionHarness {
public:
    struct Message {
        uint8_t type;
        WireBytes payload;
    };

    using ServerAlgorithms = HarnessAlgorithms;

    // maxRequests is the component's MaxRequests, which sizes the channel's receive window.
    explicit SessionHarness(int32_t bufferSize = 32768, int32_t maxRequests = 1) {
        CurrentSessionRecord() = &record;
        events.OnConnected = [](::CSftpClient*, int32_t code, const char* text) {
            if (auto* r = CurrentSessionRecord()) {
                r->connected.push_back(code);
                r->connectedText = text;
            }
        };
        events.OnDisconnect = [](::CSftpClient*) {
            if (auto* r = CurrentSessionRecord()) ++r->disconnects;
        };
        events.OnText = [](::CSftpClient*, const char* text) {
            if (auto* r = CurrentSessionRecord()) r->texts.emplace_back(text);
        };
        events.OnResult = [](::CSftpClient*, int32_t code, const char*) {
            if (auto* r = CurrentSessionRecord()) r->results.push_back(code);
        };
        events.OnHostKey = [](::CSftpClient*, const char*, int32_t*) {
            if (auto* r = CurrentSessionRecord()) ++r->hostKeyQuestions;
        };
        client = static_cast<CSftpClient*>(SFTP_Create(&events));
        if (client == nullptr) return;
        client->bufferSize = bufferSize;
        client->vtbl->put_MaxRequests(client, maxRequests);
        client->Username = CWideString("user");
        client->Password = CWideString("secret");
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        serverFd = fds[1];
        client->session.reset(new CSshConnection(client, bufferSize));
        client->session->socketHandle = fds[0];
        client->state = StateConnecting;
    }

    ~SessionHarness() {
        if (client != nullptr) SFTP_Delete(client);
        if (serverFd >= 0) close(serverFd);
        // Events the connection posted to its own window die with it.
        while (SFTP_PumpMessages(0) != 0) {
        }
        CurrentSessionRecord() = nullptr;
    }
    SessionHarness(const SessionHarness&) = delete;
    SessionHarness& operator=(const SessionHarness&) = delete;

    bool Ready() const { return client != nullptr && client->session && serverFd >= 0; }
    CSshConnection* Session() const { return client ? client->session.get() : nullptr; }
    bool SocketOpen() const { return Session() && Session()->socketHandle > 0; }

    // Writes bytes for the client, giving it a read event whenever some wait, as the socket
    // layer would. The client's own output is collected as it goes.
    void Deliver(std::span<const uint8_t> bytes) {
        size_t at = 0;
        int stalls = 0;
        while (at < bytes.size() && SocketOpen() && stalls < 1000) {
            ssize_t n = send(serverFd, bytes.data() + at, std::min<size_t>(bytes.size() - at, 16384), MSG_NOSIGNAL);
            if (n > 0) {
                at += size_t(n);
                stalls = 0;
            } else {
                ++stalls;
            }
            Pump();
        }
    }
    void Deliver(std::string_view text) {
        Deliver(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

    // Read events until the client's end has nothing waiting (bounded: each one consumes bytes).
    void Pump() {
        for (int i = 0; i < 10000 && SocketOpen() && platform::WaitSocketReadable(Session()->socketHandle, 0) > 0;
             ++i) {
            {
                CCallDepth scope;
                Session()->OnReceive(0);
            }
            Collect();
        }
        Collect();
    }

    // One clear-text SSH packet, framed apart from the connection's own stream.
    static WireBytes Packet(uint8_t type, std::span<const uint8_t> payload) {
        CSshPacketLayer layer;
        WireSink sink;
        layer.BeginPacket(type);
        for (uint8_t v : payload) layer.PutByte(v);
        if (!layer.SendPacket(sink)) return {};
        return sink.out;
    }
    static WireBytes Packet(uint8_t type, const Payload& p = Payload()) { return Packet(type, p.b); }

    // One message in the server's stream: in clear before the key switch, under the keys after.
    void Send(uint8_t type, std::span<const uint8_t> payload) { Deliver(Seal(type, payload)); }
    // The same message's wire bytes, for a test that delivers several at once.
    // Before the keys every packet is framed on its own, so any message can go in any order;
    // the layer that seals under the keys starts at the sequence number the client counts.
    WireBytes Seal(uint8_t type, std::span<const uint8_t> payload) {
        if (!toClient) {
            if (type == 20) serverKexInit.assign(payload.begin(), payload.end());
            ++clearPackets;
            if (type == 21 && pendingToClient) {
                toClient = std::make_unique<CSshPacketLayer>(strictKex ? 0 : clearPackets);
                toClient->SetPendingProtection(std::move(pendingToClient), std::move(pendingSpare));
                if (!toClient->TakePendingKeys()) broken = true;
            }
            return Packet(type, payload);
        }
        WireSink sink;
        toClient->BeginPacket(type);
        for (uint8_t v : payload) toClient->PutByte(v);
        if (!toClient->SendPacket(sink)) return {};
        return sink.out;
    }
    WireBytes Seal(uint8_t type, const Payload& p = Payload()) { return Seal(type, std::span<const uint8_t>(p.b)); }
    void Send(uint8_t type, const Payload& p = Payload()) { Send(type, std::span<const uint8_t>(p.b)); }

    // The server's version line, answered by the client's.
    bool Identify(std::string_view line = "SSH-2.0-TestServer\r\n") {
        serverLine = std::string(line.substr(0, line.find_first_of("\r\n")));
        Deliver(line);
        return Session() && Session()->identified == 1;
    }

    // A server KEXINIT offering one algorithm of each kind.
    static Payload KexInit(const ServerAlgorithms& a = ServerAlgorithms()) {
        Payload p;
        for (int i = 0; i < 16; ++i) p.U8(uint8_t(i));
        p.S(a.kex).S("ssh-rsa").S(a.cipher).S(a.cipher).S(a.mac).S(a.mac).S("none").S("none").S("").S("");
        return p.U8(0).U32(0);
    }

    // The server's side of the key exchange once the client's init message is in: the reply
    // signed with the host key, the keys of both directions, and NEWKEYS. A forged reply carries
    // a signature over another exchange hash, as a server without the key's private half makes.
    bool AnswerKeyExchange(bool forged = false) {
        const Message* clientKexInit = Find(20);
        const Message* init = Find(30);
        // The method is the first name the server offered (markers may follow it).
        const KexAlgorithm* method = FindKex(algorithms.kex.substr(0, algorithms.kex.find(',')));
        if (!clientKexInit || !init || !method) return false;
        auto kex = method->make();
        CByteBuffer serverValueWire, scratch;
        CSecureBlock k;
        CWireReader initReader(init->payload);
        auto clientValue = initReader.String();
        if (!kex->Generate() || !kex->PutClientValue(serverValueWire) ||
            kex->Complete(clientValue, scratch, k) != CKeyExchange::Done)
            return false;
        CWireReader serverValueReader(serverValueWire.Bytes());
        auto serverValue = serverValueReader.String();

        CByteBuffer hashInput;
        std::string clientVersion = clientLine.substr(0, clientLine.find('\n'));
        hashInput.PutCString(clientVersion.c_str());
        hashInput.PutCString(serverLine.c_str());
        Payload ic, is;
        ic.U8(20).Raw(clientKexInit->payload);
        is.U8(20).Raw(serverKexInit);
        hashInput.PutString(ic.b);
        hashInput.PutString(is.b);
        hashInput.PutString(HarnessHostKey::Get().Blob());
        // The client's value, then ours, in the form the method uses (mpint or string).
        CWireReader clientWire(init->payload);
        clientWire.String();
        hashInput.Append(init->payload.data(), uint32_t(init->payload.size() - clientWire.Remaining()));
        hashInput.Append(serverValueWire.Data(), serverValueWire.Length());
        hashInput.Append(k.Data(), k.Length());
        CSecureBlock h = ExchangeHash(kex->Hash(), hashInput.Bytes());
        if (!h) return false;
        if (!sessionId) sessionId = CSecureBlock(h.Data(), h.Length());

        const CipherAlgorithm* cipher = FindCipher(algorithms.cipher);
        const MacAlgorithm* mac = FindMac(algorithms.mac);
        if (!cipher || !mac) return false;
        auto derive = [&](char letter, uint32_t length) {
            return DeriveKey(letter, k.Bytes(), h.Bytes(), sessionId.Bytes(), length, kex->Hash());
        };
        const uint32_t macKey = cipher->mode == CipherMode::Block ? mac->keyLength : 0;
        auto protection = [&](char iv, char key, char macLetter) {
            return MakeProtection(*cipher, mac, false, derive(iv, cipher->ivLength), derive(key, cipher->keyLength),
                                  derive(macLetter, macKey));
        };
        // The server sends with B, D, F and receives with A, C, E; each layer needs both slots.
        pendingToClient = protection('B', 'D', 'F');
        pendingSpare = protection('A', 'C', 'E');
        if (strictKex) fromClient.SetStrictKeyExchange();
        fromClient.SetPendingProtection(protection('B', 'D', 'F'), protection('A', 'C', 'E'));
        fromClient.SetPendingCompression(Compression::None, Compression::None);

        WireBytes signedHash(h.Bytes().begin(), h.Bytes().end());
        if (forged) signedHash[0] ^= 1;
        Send(31, Payload().S(HarnessHostKey::Get().Blob()).S(serverValue).S(HarnessHostKey::Get().Sign(signedHash)));
        if (!Session()) return false;
        Send(21);
        return Session() != nullptr;
    }

    // Where a handler meets its message, each stage reached the way a real server leads there.
    enum class Stage : uint8_t {
        Identified = 0,      // version lines exchanged, nothing else
        KexStarted = 1,      // the server's KEXINIT answered with the client's and its init message
        Auth = 2,            // keys in force, the "none" login outstanding, methods not yet known
        Keyboard = 3,        // keyboard-interactive under way
        ChannelOpening = 4,  // logged in, the session channel asked for
        Subsystem = 5,       // channel open, "sftp" requested
        Ready = 6,           // SFTP running
    };
    static constexpr int Stages = 7;

    // The socket layer reports the connection up and writable before anything arrives.
    bool Open() {
        if (!Ready()) return false;
        CCallDepth scope;
        Session()->OnConnect(0);
        Session()->OnSend(0);
        return Session() != nullptr;
    }

    bool Enter(Stage stage) {
        if (!Open()) return false;
        if (!Identify()) return false;
        if (stage >= Stage::KexStarted) {
            Send(20, KexInit(algorithms));
            if (!Session() || !Find(30)) return false;
        }
        if (stage >= Stage::Auth) {
            if (!AnswerKeyExchange() || !Find(5)) return false;
            Send(6, Payload().S("ssh-userauth"));
        }
        if (stage == Stage::Keyboard) Send(51, Payload().S("keyboard-interactive").U8(0));
        if (stage >= Stage::ChannelOpening) Send(52);
        if (stage >= Stage::Subsystem) Send(91, Payload().U32(0).U32(7).U32(1u << 20).U32(32768));
        if (stage >= Stage::Ready) {
            Send(99, Payload().U32(0));
            Send(94, Payload().U32(0).S(Payload().U32(5).U8(2).U32(3).b));
            if (!Session() || client->state != StateIdle) return false;
        }
        const bool reached = Session() != nullptr && !broken &&
                             record.connected == std::vector<int32_t>(stage == Stage::Ready ? 1 : 0, 0);
        // Tests see only what happens from here on.
        sent.clear();
        record = SessionRecord();
        return reached;
    }

    // Everything the client has written: its identification line, then its packets, read with
    // the keys the client switched to at its NEWKEYS.
    void Collect() {
        uint8_t chunk[16384];
        for (;;) {
            ssize_t n = recv(serverFd, chunk, sizeof chunk, 0);
            if (n == 0) peerClosed = true;
            if (n <= 0) break;
            if (clientLine.empty() || clientLine.back() != '\n') {
                ssize_t i = 0;
                while (i < n && (clientLine.empty() || clientLine.back() != '\n')) clientLine.push_back(char(chunk[i++]));
                if (i < n && !fromClient.Feed(chunk + i, uint32_t(n - i))) broken = true;
            } else if (!fromClient.Feed(chunk, uint32_t(n))) {
                broken = true;
            }
            for (;;) {
                uint8_t type = fromClient.NextMessage();
                if (type == CSshPacketLayer::NoMessage) break;
                if (type == CSshPacketLayer::Malformed) {
                    broken = true;
                    break;
                }
                auto p = fromClient.Payload();
                sent.push_back({type, WireBytes(p.begin(), p.end())});
                if (type == 21 && fromClient.HasPendingKeys() && !fromClient.TakePendingKeys()) broken = true;
            }
        }
    }

    // The types of what the client sent, in order.
    std::vector<uint8_t> SentTypes() const {
        std::vector<uint8_t> t;
        for (const auto& m : sent) t.push_back(m.type);
        return t;
    }

    // The last message of a type the client sent, or null.
    const Message* Find(uint8_t type) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->type == type) return &*it;
        return nullptr;
    }

    SftpEvents events{};
    SessionRecord record;
    CSftpClient* client = nullptr;
    int serverFd = -1;
    ServerAlgorithms algorithms;
    std::string clientLine;
    std::string serverLine;
    WireBytes serverKexInit;
    CSecureBlock sessionId;
    // Set before the key exchange when the server offers the strict rules.
    bool strictKex = false;
    CSshPacketLayer fromClient;
    std::unique_ptr<CSshPacketLayer> toClient;
    std::unique_ptr<CPacketProtection> pendingToClient;
    std::unique_ptr<CPacketProtection> pendingSpare;
    uint32_t clearPackets = 0;
    std::vector<Message> sent;
    bool peerClosed = false;
    bool broken = false;

private:
    struct WireSink : CSshPacketLayer::Sink {
        WireBytes out;
        int Send(std::span<const uint8_t> b) override {
            out.insert(out.end(), b.begin(), b.end());
            return int(b.size());
        }
    };
};

}  // namespace velunor::fuzz
