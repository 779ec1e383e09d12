// User authentication: "none" first, then each method the server allows, each tried once.
#include <string>
#include <vector>

#include "client/CSftpClient.h"
#include "client/ErrorTable.h"
#include "ssh/CSshSession.h"

namespace velunor {

namespace {

// Serves both as the name searched for in the server's list of allowed methods and as the method
// name written into the request. OnUserAuthFailure enables it only when AuthenticationType is 3.
constexpr char kSecurIdMethod[] = "securid-1@securid.com";
constexpr char kConnectionService[] = "ssh-connection";

// The signature algorithm an RSA key signs with: SHA-2 when the server says it takes it (its
// server-sig-algs, or a host key algorithm it offers), SHA-1 only for a server that knows
// nothing else, as today's servers refuse SHA-1 signatures.
const char* RsaSignatureFor(std::string_view serverSigAlgs, std::string_view hostKeyAlgorithms) {
    // The server-sig-algs list is searched before the host key list, and rsa-sha2-512 is tried
    // before rsa-sha2-256 within each list. For example, with an empty server-sig-algs and host
    // key algorithms "rsa-sha2-256,ssh-rsa", the result is "rsa-sha2-256".
    for (std::string_view list : {serverSigAlgs, hostKeyAlgorithms})
        for (const char* name : {"rsa-sha2-512", "rsa-sha2-256"})
            if (NameListOffers(list, name)) return name;
    return "ssh-rsa";
}

}  // namespace

// The first request after the service is accepted is chosen by the same flag order as every later
// request.
void CSshSession::OnServiceAccept() { SendNextAuthRequest(); }

void CSshSession::OnUserAuthFailure() {
    // The server's method list is read only on the first failure of a login. Later refusals leave
    // the flags as they are, so a method that was used up is never enabled again and each method
    // is tried at most once.
    if (methodsKnown == 0) {
        CWireReader in(transport->Payload());
        std::string_view methods = in.Text();
        // AuthenticationType 0 allows password, keyboard-interactive and publickey; 1 allows
        // password and keyboard-interactive; 2 allows only publickey; 3 allows only SecurID; 4
        // allows only keyboard-interactive.
        int32_t type = client->AuthenticationType;
        if (NameListOffers(methods, kSecurIdMethod) && type == 3) trySecurId = 1;
        if (NameListOffers(methods, "password") && (type == 0 || type == 1)) tryPassword = 1;
        if (NameListOffers(methods, "keyboard-interactive") && (type == 0 || type == 1 || type == 4)) tryKeyboard = 1;
        if (NameListOffers(methods, "publickey") && (type == 0 || type == 2)) tryPublicKey = 1;
    }
    methodsKnown = 1;
    // On the first failure, this raises LoginRefused at once if no flag got set, for example when
    // the server offers only publickey and the type is 1.
    NextMethodAfterRefusal();
}

void CSshSession::NextMethodAfterRefusal() {
    // tryNone is not part of this check, so once the method list is known, "none" alone does not
    // keep the login going.
    if (!tryPublicKey && !trySecurId && !tryPassword && !tryKeyboard) {
        Raise(Err::LoginRefused);
        return;
    }
    SendNextAuthRequest();
}

// After the user name and service, the method is chosen by priority: publickey, SecurID, password,
// keyboard-interactive, then none. Each branch clears its own flag so the next call moves on to
// the next method.
void CSshSession::SendNextAuthRequest() {
    std::string user = client->Username.ToUtf8();
    std::string password = client->Password.ToUtf8();
    transport->BeginPacket(uint8_t(SshMsg::UserAuthRequest));
    transport->PutString(user.data(), uint32_t(user.size()));
    transport->PutCString(kConnectionService);

    bool sendPassword = false;
    if (tryPublicKey) {
        tryPublicKey = 0;
        // While publicKeyPhase is 1, a message 60 reply is read as the server accepting the key.
        // While it is 0, the same message is read as keyboard-interactive prompts.
        publicKeyPhase = 1;
        userKey.reset();
        // key is null both when no private key is set and when its blob cannot be read.
        auto key = client->privateKey ? CSshKey::FromPrivateBlob(client->privateKey->Bytes()) : nullptr;
        if (!key) {
            // An unreadable key is replaced by the password, as the user would expect.
            sendPassword = true;
        } else {
            // Only ssh-rsa keys get their signature algorithm from the server's hints. Other key
            // types keep their own.
            if (std::string_view(key->name) == "ssh-rsa")
                key->SetSignatureAlgorithm(RsaSignatureFor(serverSigAlgs, serverHostKeyAlgorithms));
            // The request names the signature algorithm; the blob inside names the key type.
            transport->PutCString("publickey");
            // FALSE asks only whether this key would be accepted, with no signature. A message 60
            // reply leads OnUserAuthMessage60 to send the signed request.
            transport->PutBool(false);
            transport->PutCString(key->SignatureAlgorithm());
            CByteBuffer* blob = key->GetPublicBlob();
            transport->PutString(blob->Data(), blob->Length());
            // userKey is kept so OnUserAuthMessage60 can compare it with the key the server echoes
            // back and then sign with it.
            userKey = std::move(key);
        }
    } else if (trySecurId) {
        trySecurId = 0;
        transport->PutCString(kSecurIdMethod);
        transport->PutBool(false);
        // The passcode travels in the password field and is taken from the client's Password.
        transport->PutString(password.data(), uint32_t(password.size()));
    } else if (tryPassword) {
        // tryPassword is cleared in the shared block below, which the unreadable-key case also
        // reaches.
        sendPassword = true;
    } else if (tryKeyboard) {
        publicKeyPhase = 0;
        tryKeyboard = 0;
        // The whole UTF-8 password is the default answer.
        keyboardAnswer.Clear();
        // The password is stored with a trailing NUL and read back as a C string, so a password
        // containing a NUL byte is cut at that byte.
        keyboardAnswer.Append(password.data(), uint32_t(password.size()));
        keyboardAnswer.PutByte(0);
        transport->PutCString("keyboard-interactive");
        // An empty language tag and an empty submethods list.
        transport->PutCString("");
        transport->PutCString("");
    } else if (tryNone) {
        tryNone = 0;
        transport->PutCString("none");
    } else {
        // Raised once every flag has been used up and the "none" probe has already been sent.
        Raise(Err::NoMoreAuthMethods);
        return;
    }
    if (sendPassword) {
        tryPassword = 0;
        transport->PutCString("password");
        transport->PutBool(false);
        transport->PutString(password.data(), uint32_t(password.size()));
    }
    SendPacket();
}

void CSshSession::OnUserAuthBanner() {
    CWireReader in(transport->Payload());
    auto message = in.String();
    // A banner that cannot be read is dropped without raising an error.
    if (in.Ok()) bannerText.Append(message.data(), uint32_t(message.size()));
}

void CSshSession::OnUserAuthMessage60() {
    // Message 60 is either PK_OK or INFO_REQUEST, depending on which method sent the last request.
    if (publicKeyPhase == 0) {
        AnswerKeyboardPrompts();
        return;
    }
    CWireReader in(transport->Payload());
    std::string_view algorithm = in.Text();
    auto blobBytes = in.String();
    std::unique_ptr<CSshKey> offered = in.Ok() ? CSshKey::Create(algorithm) : nullptr;
    if (offered) {
        CByteBuffer blob;
        blob.Append(blobBytes.data(), uint32_t(blobBytes.size()));
        if (offered->ParsePublicBlob(&blob) != 1) offered.reset();
    }
    // The signed request is sent only if the key the server echoed parses, equals our key, and a
    // session id exists. Otherwise the reply counts as a refusal.
    if (offered && userKey && offered->Equals(userKey.get()) == 1 && sessionId) {
        SendSignedPublicKeyRequest();
        return;
    }
    NextMethodAfterRefusal();
}

void CSshSession::SendSignedPublicKeyRequest() {
    std::string user = client->Username.ToUtf8();
    CByteBuffer* blob = userKey->GetPublicBlob();
    std::vector<uint8_t> publicBlob(blob->Data(), blob->Data() + blob->Length());

    // The signed data is the session id as a string followed by the same fields as the request
    // sent below. Any difference between the two makes the signature invalid for the server.
    CByteBuffer signedData;
    signedData.PutString(sessionId.Data(), sessionId.Length());
    signedData.PutByte(uint8_t(SshMsg::UserAuthRequest));
    signedData.PutString(user.data(), uint32_t(user.size()));
    signedData.PutCString(kConnectionService);
    signedData.PutCString("publickey");
    signedData.PutBool(true);
    signedData.PutCString(userKey->SignatureAlgorithm());
    signedData.PutString(publicBlob.data(), uint32_t(publicBlob.size()));
    CSecureBlock signature;
    // A failed or empty signature moves on to the next method instead of ending the login.
    if (userKey->Sign(&signature, signedData.Data(), signedData.Length()) != 0 || !signature ||
        signature.Length() == 0) {
        NextMethodAfterRefusal();
        return;
    }
    transport->BeginPacket(uint8_t(SshMsg::UserAuthRequest));
    transport->PutString(user.data(), uint32_t(user.size()));
    transport->PutCString(kConnectionService);
    transport->PutCString("publickey");
    transport->PutBool(true);
    transport->PutCString(userKey->SignatureAlgorithm());
    transport->PutString(publicBlob.data(), uint32_t(publicBlob.size()));
    transport->PutString(signature.Data(), signature.Length());
    SendPacket();
}

void CSshSession::AnswerKeyboardPrompts() {
    CWireReader in(transport->Payload());
    in.String();  // name
    in.String();  // instruction
    in.String();  // language tag
    uint32_t count = in.Uint32();
    if (!in.Ok()) {
        Raise(Err::ProtocolError);
        return;
    }
    // The count is the server's word; only prompts really present are read and answered.
    std::vector<std::string> prompts;
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view prompt = in.Text();
        in.Bool();  // echo
        // Reading stops at the first prompt that is cut short.
        if (!in.Ok()) break;
        prompts.emplace_back(prompt);
    }
    std::string defaultAnswer(reinterpret_cast<const char*>(keyboardAnswer.Data()));
    std::vector<std::string> answers;
    for (const std::string& prompt : prompts) {
        const char* answer = defaultAnswer.c_str();
        // The handler can point answer at its own text. If there is no handler, the default answer
        // is used.
        client->FireGuarded([&] {
            if (client->events && client->events->OnPrompt) client->events->OnPrompt(client, prompt.c_str(), &answer);
        });
        // The host's text is copied at once: it need only live until the callback returns.
        answers.emplace_back(answer != nullptr ? answer : "");
        // The host may have torn down the session inside the callback, so nothing else may be
        // touched after that.
        if (!Alive()) return;
    }
    transport->BeginPacket(uint8_t(SshMsg::UserAuthInfoResponse));
    // The count sent is the number of prompts actually read, not the server's count.
    transport->PutUint32(uint32_t(answers.size()));
    for (const std::string& answer : answers) transport->PutString(answer.data(), uint32_t(answer.size()));
    SendPacket();
}

}  // namespace velunor
