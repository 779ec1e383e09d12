// Algorithm negotiation, the key exchange and the switch to new keys.
#include <cstring>
#include <string>
#include <vector>

#include "client/CSftpClient.h"
#include "client/ErrorTable.h"
#include "crypto/KeyFingerprint.h"
#include "crypto_dh/KeyDerivation.h"
#include "ssh/CSshSession.h"
#include "ssh/RandomValue.h"

namespace velunor {

namespace {

// The random cookie is the first field of each KEXINIT. The server's cookie is skipped.
constexpr uint32_t kCookieLength = 16;
// This reason code is passed to SendDisconnect when negotiation finds no common algorithm.
constexpr uint32_t kReasonKeyExchangeFailed = 3;

// The older host key list names only what was chosen, so the server is led to the same key.
std::string LegacyHostKeyList(const std::string& chosen) {
    // An empty choice means negotiation failed, and then the full non-modern host key list is sent
    // instead.
    return chosen.empty() ? OfferedHostKeys(false) : chosen;
}

// Builds a message such as "cipher (client to server); we offer X; the server offers Y" that names
// both sides' lists.
std::string NoCommon(const char* kind, std::string_view ours, std::string_view theirs) {
    return std::string(kind) + "; we offer " + std::string(ours) + "; the server offers " + std::string(theirs);
}

}  // namespace

// Returns an empty string on success, after moving the choices into chosen. On any failure it
// returns a description and leaves chosen untouched, because next is moved only at the end.
std::string CSshSession::NegotiateAlgorithms(CWireReader& in, const std::string& hostKeysOffered,
                                             const std::string& ciphersOffered) {
    const bool modern = client->ModernAlgorithms;
    NegotiatedAlgorithms next;
    // After the cookie come eight name-lists in a fixed order. The two language lists that follow
    // are never read.
    in.Take(kCookieLength);
    std::string_view kexList = in.Text();
    std::string_view hostKeyList = in.Text();
    std::string_view ciphersTx = in.Text();
    std::string_view ciphersRx = in.Text();
    std::string_view macsTx = in.Text();
    std::string_view macsRx = in.Text();
    std::string_view compressionTx = in.Text();
    std::string_view compressionRx = in.Text();
    if (!in.Ok()) return "the server's KEXINIT";  // checked whole before; kept as a guard
    // This list is stored before any check, so RsaSignatureFor can use it even when a later choice
    // fails.
    serverHostKeyAlgorithms = std::string(hostKeyList);

    const std::string kexOffered = OfferedKex(modern);
    next.kex = FindKex(ChooseAlgorithm(kexOffered, kexList));
    if (next.kex == nullptr) return NoCommon("key exchange", kexOffered, kexList);
    next.hostKey = std::string(ChooseAlgorithm(hostKeysOffered, hostKeyList));
    if (next.hostKey.empty()) return NoCommon("host key", hostKeysOffered, hostKeyList);
    next.cipherTx = FindCipher(ChooseAlgorithm(ciphersOffered, ciphersTx));
    if (next.cipherTx == nullptr) return NoCommon("cipher (client to server)", ciphersOffered, ciphersTx);
    next.cipherRx = FindCipher(ChooseAlgorithm(ciphersOffered, ciphersRx));
    if (next.cipherRx == nullptr) return NoCommon("cipher (server to client)", ciphersOffered, ciphersRx);

    // An authenticated cipher brings its own integrity; the MAC lists do not count then.
    const std::string macsOffered = OfferedMacs(modern);
    // Only block ciphers need a MAC. For any other mode macTx or macRx stays null, the server's
    // MAC list is ignored, and KeyPendingProtections derives a MAC key of length 0.
    if (next.cipherTx->mode == CipherMode::Block) {
        next.macTx = FindMac(ChooseAlgorithm(macsOffered, macsTx));
        if (next.macTx == nullptr) return NoCommon("MAC (client to server)", macsOffered, macsTx);
    }
    if (next.cipherRx->mode == CipherMode::Block) {
        next.macRx = FindMac(ChooseAlgorithm(macsOffered, macsRx));
        if (next.macRx == nullptr) return NoCommon("MAC (server to client)", macsOffered, macsRx);
    }

    const std::string compressionOffered = OfferedCompression(modern, client->CompressionLevel != 0);
    const CompressionAlgorithm* tx = FindCompression(ChooseAlgorithm(compressionOffered, compressionTx));
    if (tx == nullptr) return NoCommon("compression (client to server)", compressionOffered, compressionTx);
    const CompressionAlgorithm* rx = FindCompression(ChooseAlgorithm(compressionOffered, compressionRx));
    if (rx == nullptr) return NoCommon("compression (server to client)", compressionOffered, compressionRx);
    next.compressionTx = tx->kind;
    next.compressionRx = rx->kind;
    // A server that compresses neither way turns the setting off, for later connections too.
    if (client->CompressionLevel != 0 && (tx->kind == Compression::None || rx->kind == Compression::None))
        client->CompressionLevel = 0;

    // Both sides asked for the strict rules in their first KEXINIT: they hold from now on.
    if (phase == SshPhase::KeyExchange && !transport->Encrypting() && modern &&
        ChooseAlgorithm(StrictKexServer, kexList) == StrictKexServer)
        transport->SetStrictKeyExchange();
    chosen = std::move(next);
    return {};
}

void CSshSession::OnKexInit() {
    const bool modern = client->ModernAlgorithms;
    // Under the strict rules the server's KEXINIT must be the first packet of the connection.
    const bool firstPacket = transport->RxSequence() == 1;
    // A separate copy is kept because the payload is needed for the exchange hash after the reply
    // packet has been started.
    std::vector<uint8_t> serverPayload(transport->Payload().begin(), transport->Payload().end());
    {
        // Cookie, ten name-lists, the guess flag and the reserved word: all of it must be there.
        CWireReader whole(serverPayload);
        whole.Take(kCookieLength);
        // Ten lists: eight algorithm lists and two language lists.
        for (int i = 0; i < 10; ++i) whole.String();
        whole.Byte();
        whole.Uint32();
        if (!whole.Ok()) {
            RaiseProtocolError("a KEXINIT cut short");
            return;
        }
    }

    const std::string ciphers = OfferedCiphers(modern, client->CipherType);
    std::string hostKeys = OfferedHostKeys(modern);
    CWireReader in(serverPayload);
    std::string failure = NegotiateAlgorithms(in, hostKeys, ciphers);
    // In non-modern mode the host key list sent back is narrowed to the algorithm just chosen.
    if (!modern) hostKeys = LegacyHostKeyList(failure.empty() ? chosen.hostKey : std::string());
    // This check comes after negotiation because NegotiateAlgorithms may have just turned the
    // strict rules on.
    if (transport->StrictKeyExchange() && !transport->Encrypting() && !firstPacket) {
        RaiseProtocolError("the server's KEXINIT was not its first packet");
        return;
    }

    uint8_t cookie[kCookieLength];
    if (!RandomFill(cookie)) {
        Raise(Err::ProtocolError);
        return;
    }
    // A direction the negotiation chose to compress keeps compression on offer, even where the
    // server refused the other direction and the setting went to 0: both ends must agree.
    const bool compressing = failure.empty() && (chosen.compressionTx != Compression::None ||
                                                 chosen.compressionRx != Compression::None);
    // For example, with a level of 6 and a server that compresses only client to server, the level
    // drops to 0. compressing still keeps compression in our list, so both ends reach the same
    // choice.
    const std::string compression = OfferedCompression(modern, client->CompressionLevel != 0 || compressing);
    const std::string kexList = OfferedKex(modern);
    const std::string macs = OfferedMacs(modern);

    CByteBuffer body;
    body.Append(cookie, kCookieLength);
    // Ciphers, MACs and compression each appear twice, once for each direction.
    const std::string* lists[] = {&kexList, &hostKeys, &ciphers, &ciphers, &macs, &macs, &compression, &compression};
    for (const std::string* list : lists) body.PutString(list->data(), uint32_t(list->size()));
    // Empty language lists, a first-kex-follows flag of 0, and a reserved word of 0.
    body.PutCString("");
    body.PutCString("");
    body.PutByte(0);
    body.PutUint32(0);

    transport->BeginPacket(uint8_t(SshMsg::KexInit));
    // The layer's writers take fields; the body is re-read as such so the packet and the hash
    // input hold the very same bytes.
    {
        CWireReader fields(body.Bytes());
        for (uint8_t b : fields.Take(kCookieLength)) transport->PutByte(b);
        for (int i = 0; i < 10; ++i) transport->PutString(fields.String());
        transport->PutByte(fields.Byte());
        transport->PutUint32(fields.Uint32());
    }

    // The exchange hash input starts with the version strings, then our KEXINIT and the server's,
    // each length-prefixed with its message byte. OnKexDhReply appends the rest.
    hashInput.Clear();
    hashInput.Append(versionStrings.Data(), versionStrings.Length());
    hashInput.PutUint32(body.Length() + 1);
    hashInput.PutByte(uint8_t(SshMsg::KexInit));
    hashInput.Append(body.Data(), body.Length());
    hashInput.PutUint32(uint32_t(serverPayload.size()) + 1);
    hashInput.PutByte(uint8_t(SshMsg::KexInit));
    hashInput.Append(serverPayload.data(), uint32_t(serverPayload.size()));
    // Our KEXINIT goes out even when negotiation failed, before the disconnect that reports the
    // failure.
    if (!SendPacket()) return;
    if (!failure.empty()) {
        SendDisconnect(kReasonKeyExchangeFailed, "No algorithm in common");
        Raise(Err::NoCommonAlgorithm, failure);
        return;
    }
    SendKexDhInit();
}

void CSshSession::SendKexDhInit() {
    // Generating or encoding the client value fails as NotEnoughMemory, not as a protocol error.
    kex = chosen.kex ? chosen.kex->make() : nullptr;
    if (!kex || !kex->Generate()) {
        Raise(Err::NotEnoughMemory);
        return;
    }
    CByteBuffer value;
    if (!kex->PutClientValue(value)) {
        Raise(Err::NotEnoughMemory);
        return;
    }
    transport->BeginPacket(uint8_t(SshMsg::KexDhInit));
    // The value is already in its wire form (mpint or string), length included.
    CWireReader field(value.Bytes());
    transport->PutString(field.String());
    if (!SendPacket()) return;
    kexStep = KexStep::AwaitingReply;
}

void CSshSession::OnKexDhReply() {
    CWireReader in(transport->Payload());
    // Each field is copied, because the payload view does not outlive later transport writes.
    auto ks = in.String();
    std::vector<uint8_t> hostBlob(ks.begin(), ks.end());
    auto serverValueView = in.String();
    std::vector<uint8_t> serverValue(serverValueView.begin(), serverValueView.end());
    auto signatureView = in.String();
    std::vector<uint8_t> signature(signatureView.begin(), signatureView.end());
    if (!in.Ok() || !kex) {
        RaiseProtocolError();
        return;
    }

    // The host key blob is stored on the client before the signature is checked.
    client->hostKeyBlob = hostBlob;
    // The host key blob goes into the hash after both KEXINITs and before anything Complete adds.
    hashInput.PutString(hostBlob.data(), uint32_t(hostBlob.size()));

    // The key object is of the negotiated algorithm; a blob of another kind is not read into it.
    hostKey = CSshKey::Create(chosen.hostKey);
    CByteBuffer blob;
    blob.Append(hostBlob.data(), uint32_t(hostBlob.size()));
    if (!hostKey || hostKey->ParsePublicBlob(&blob) != 1) {
        RaiseProtocolError("a host key of another kind than negotiated");
        return;
    }

    CSecureBlock kMpint;
    // A server value the exchange rejects is reported as SignatureMismatch. Any other failure is
    // reported as NotEnoughMemory.
    int result = kex->Complete(serverValue, hashInput, kMpint);
    if (result == CKeyExchange::BadServerValue) {
        Raise(Err::SignatureMismatch);
        return;
    }
    if (result != CKeyExchange::Done) {
        Raise(Err::NotEnoughMemory);
        return;
    }
    // The shared secret is appended last.
    hashInput.Append(kMpint.Data(), kMpint.Length());
    CSecureBlock h = ExchangeHash(kex->Hash(), hashInput.Bytes());
    if (!h) {
        Raise(Err::NotEnoughMemory);
        return;
    }
    // A second check with flag 1 is made only for a legacy server, after the first check fails.
    int verified = hostKey->Verify(signature.data(), int32_t(signature.size()), h.Data(), int32_t(h.Length()), 0);
    if (verified != 1 && legacyServer)
        verified = hostKey->Verify(signature.data(), int32_t(signature.size()), h.Data(), int32_t(h.Length()), 1);
    // The first exchange's hash becomes the session id. Later re-keys keep it.
    if (!sessionId) sessionId = CSecureBlock(h.Data(), h.Length());
    client->hostKeyAlgorithm = CWideString(chosen.hostKey.c_str());
    // The host key object is released whether or not the signature verified.
    hostKey.reset();
    if (verified != 1) {
        kex.reset();
        Raise(Err::SignatureMismatch);
        return;
    }
    // The host is asked only once the server has proved it holds the key: a host that stores
    // keys it accepts must never store one a man in the middle merely named.
    std::string fingerprint = KeyFingerprint(hostBlob.data(), uint32_t(hostBlob.size()));
    // The host is asked only when a fingerprint could be made. accept starts at 1, so a host
    // without an OnHostKey handler accepts the key.
    if (!fingerprint.empty()) {
        int32_t accept = 1;
        client->FireGuarded([&] {
            if (client->events && client->events->OnHostKey)
                client->events->OnHostKey(client, fingerprint.c_str(), &accept);
        });
        if (!Alive()) return;
        if (accept == 0) {
            kex.reset();
            Raise(Err::AbortedByUser);
            return;
        }
    }
    // kex is still needed here for its hash, so it is released only after the keys are derived.
    if (!KeyPendingProtections(kMpint, h)) return;
    kex.reset();

    transport->BeginPacket(uint8_t(SshMsg::NewKeys));
    if (!SendPacket()) return;
    // The keys wait as pending until the server's NEWKEYS arrives.
    kexStep = KexStep::AwaitingNewKeys;
}

bool CSshSession::KeyPendingProtections(const CSecureBlock& kMpint, const CSecureBlock& h) {
    // The letters A to F select the IV, cipher key and MAC key for client-to-server and
    // server-to-client traffic. A length of 0 gives an empty block without deriving anything.
    auto derive = [&](char letter, uint32_t length) {
        if (length == 0) return CSecureBlock(uint32_t(0));
        return DeriveKey(letter, kMpint.Bytes(), h.Bytes(), sessionId.Bytes(), length, kex->Hash());
    };
    const bool legacy = legacyServer != 0;
    auto macKeyLength = [&](const MacAlgorithm* mac) { return mac ? MacKeyLength(*mac, legacy) : 0u; };
    CSecureBlock ivTx = derive('A', chosen.cipherTx->ivLength), ivRx = derive('B', chosen.cipherRx->ivLength);
    CSecureBlock keyTx = derive('C', chosen.cipherTx->keyLength), keyRx = derive('D', chosen.cipherRx->keyLength);
    CSecureBlock macTx = derive('E', macKeyLength(chosen.macTx)), macRx = derive('F', macKeyLength(chosen.macRx));
    auto tx = MakeProtection(*chosen.cipherTx, chosen.macTx, legacy, ivTx, keyTx, macTx);
    auto rx = MakeProtection(*chosen.cipherRx, chosen.macRx, legacy, ivRx, keyRx, macRx);
    if (!tx || !rx) {
        Raise(Err::NotEnoughMemory);
        return false;
    }
    // The new protections stay pending until OnNewKeys takes them.
    transport->SetPendingProtection(std::move(tx), std::move(rx));
    transport->SetPendingCompression(chosen.compressionTx, chosen.compressionRx);
    return true;
}

void CSshSession::OnNewKeys() {
    bool wasEncrypting = transport->Encrypting();
    // The server info callback fires only on the first exchange. A re-key does not ask again.
    if (!wasEncrypting) {
        int32_t accept = 1;
        CWideString identification = client->ServerIdentification;
        CWideString hostKeyName = client->hostKeyAlgorithm;
        const char* cipherIn = chosen.cipherRx ? chosen.cipherRx->shownName : "";
        const char* cipherOut = chosen.cipherTx ? chosen.cipherTx->shownName : "";
        client->FireGuarded([&] {
            if (client->events && client->events->OnServerInfo)
                client->events->OnServerInfo(client, "SSH2", identification.Narrow(), cipherIn, cipherOut,
                                             hostKeyName.Narrow(), &accept);
        });
        if (!Alive()) return;
        if (accept == 0) {
            Raise(Err::AbortedByUser);
            return;
        }
    }
    if (!transport->TakePendingKeys()) {
        RaiseProtocolError();
        return;
    }
    kexStep = KexStep::Idle;
    // What the channel sent during a re-key waited for the new keys.
    if (!transport->SendHeld(socketSink)) {
        Raise(Err::ProtocolError);
        return;
    }
    if (wasEncrypting) return;  // a re-key changes keys only
    phase = SshPhase::Authentication;
    // Resetting this makes the first failure of the new login read the server's method list again.
    methodsKnown = 0;
    if (!transport->StartCompression(client->CompressionLevel)) {
        Raise(Err::NotEnoughMemory);
        return;
    }
    transport->BeginPacket(uint8_t(SshMsg::ServiceRequest));
    transport->PutCString("ssh-userauth");
    SendPacket();
}

void CSshSession::OnExtInfo() {
    CWireReader in(transport->Payload());
    uint32_t count = in.Uint32();
    // The count comes from the server, and the loop also stops as soon as reading fails.
    for (uint32_t i = 0; i < count && in.Ok(); ++i) {
        std::string_view name = in.Text();
        std::string_view value = in.Text();
        // Only server-sig-algs is kept, and RsaSignatureFor reads it when choosing an RSA
        // signature.
        if (in.Ok() && name == "server-sig-algs") serverSigAlgs = std::string(value);
    }
}

}  // namespace velunor
