/*
 * Logs the velsftp client in: it picks a private key, gets a password from VELSFTP_PASSWORD or the
 * terminal, and judges the server's host key against known_hosts and the StrictHostKeyChecking
 * policy. Connect drives the work by calling ChooseIdentity and then TryOnce, which passes
 * DecideHostKey to the library as its host key callback. TryOnce is repeated while the login is
 * refused and a new password can be asked. Members such as the password flags, acceptedKey,
 * keyToAdd and refusedLoudly carry decisions from one attempt to the next.
 */
#include "CConnector.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "CBstr.h"
#include "Paths.h"
#include "Terminal.h"

namespace velsftp {

namespace vs = velunor::sftp;

namespace {

// The inactivity time-out once connected: a server silent this long is taken for gone.
constexpr int16_t kSessionTimeoutSeconds = 60;
// Bounds both the passphrase questions for one key file and the password retries after a refused
// login.
constexpr int kPasswordTries = 3;

// Keeps an unset variable apart from one set to an empty string, which counts as an empty password
// or passphrase.
std::optional<std::string> Environment(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// True only for a regular file, so a missing path or a directory is never offered as a key.
bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Uses the detail, then the table text, then "error", and appends the server's text only when it
// is not already included. For example, the detail "Server error: No such file or folder" already
// holds the server text "No such file or folder", so the result is that detail followed by the
// code in brackets.
std::string DescribeError(const vs::Error& e) {
    std::string text = e.detail().empty() ? e.table_text() : e.detail();
    if (text.empty()) text = "error";
    if (!e.server_text().empty() && text.find(e.server_text()) == std::string::npos) text += ": " + e.server_text();
    return text + " [" + std::to_string(e.code()) + "]";
}

// Questions are allowed only when the caller permits them and a terminal exists; every prompt path
// checks mayAsk.
CConnector::CConnector(const Options& o, bool ask)
    : options(o), mayAsk(ask && HaveTerminal()), knownHosts(o.userKnownHosts, o.globalKnownHosts) {}

void CConnector::Verbose(const std::string& text) const {
    if (options.verbose > 0) std::fprintf(stderr, "velsftp: %s\n", text.c_str());
}

// Returns the passphrase that opens the key, an empty string for a key that needs none, or nullopt
// when the key is not to be used. Only SFTP_ERROR_KEY_IMPORT_FAILED is taken to mean a passphrase
// is needed. VELSFTP_PASSPHRASE is tried first, then up to three terminal answers, and an empty
// answer or end of input stops the asking. told makes failures print.
std::optional<std::string> CConnector::Passphrase(vs::Client& client, const std::string& file, bool told) {
    CSftpClient* c = client.native();
    int32_t code = c->vtbl->ImportPrivateKey(c, file.c_str(), "");
    if (code == 0) return std::string();
    if (code != SFTP_ERROR_KEY_IMPORT_FAILED) {
        if (told) std::fprintf(stderr, "velsftp: cannot use the identity file %s [%d]\n", file.c_str(), code);
        return std::nullopt;
    }
    if (auto env = Environment("VELSFTP_PASSPHRASE")) {
        if (c->vtbl->ImportPrivateKey(c, file.c_str(), env->c_str()) == 0) return *env;
        std::fprintf(stderr, "velsftp: VELSFTP_PASSPHRASE does not open %s\n", file.c_str());
    }
    for (int i = 0; mayAsk && i < kPasswordTries; ++i) {
        auto answer = AskTerminal("Enter the passphrase for " + file + ": ", false);
        if (!answer || answer->empty()) break;
        if (c->vtbl->ImportPrivateKey(c, file.c_str(), answer->c_str()) == 0) return *answer;
        std::fprintf(stderr, "velsftp: wrong passphrase for %s\n", file.c_str());
    }
    if (told || options.verbose > 0)
        std::fprintf(stderr, "velsftp: the identity file %s is encrypted and no passphrase opened it; not used\n",
                     file.c_str());
    return std::nullopt;
}

// An explicit identity file is the only candidate; otherwise the default files are tried in this
// order and the first one Passphrase accepts wins. If none is accepted, identity stays empty.
void CConnector::ChooseIdentity(vs::Client& client) {
    std::vector<std::string> candidates;
    if (!options.identityFile.empty()) {
        candidates = {options.identityFile};
    } else {
        for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa", "id_dsa"}) {
            std::string path = ExpandTilde(std::string("~/.ssh/") + name);
            if (FileExists(path)) candidates.push_back(path);
        }
    }
    for (const auto& file : candidates) {
        if (auto p = Passphrase(client, file, !options.identityFile.empty())) {
            identity = file;
            passphrase = *p;
            Verbose("logging in with the key " + file);
            return;
        }
    }
}

// Returns false without asking when no terminal may be used or a changed host key ruled passwords
// out. End of input marks the password cancelled, which stops Connect's retries; an empty answer
// is still taken as a password.
bool CConnector::AskPassword() {
    if (!mayAsk || passwordForbidden) return false;
    auto answer = AskTerminal(options.user + "@" + options.host + "'s password: ", false);
    if (!answer) {
        passwordCancelled = true;
        return false;
    }
    password = *answer;
    havePassword = true;
    return true;
}

// Runs as the host key callback during connect and does its own lookup in knownHosts, ignoring the
// library's status. acceptedKey lets a repeat attempt after a refused login pass the same key with
// no second lookup or question. Returning false makes connect throw a HostKeyError, and
// refusedLoudly tells TryOnce that the reason was already printed.
bool CConnector::DecideHostKey(vs::Client& client, const vs::HostKey& shown) {
    auto key = CKnownHosts::ParseKey(shown.algorithm + " " + shown.base64);
    const std::string pattern = CKnownHosts::HostPattern(options.host, options.port);
    if (!key) {
        std::fprintf(stderr, "velsftp: the server's host key cannot be read\n");
        refusedLoudly = true;
        return false;
    }
    const std::string keyText = key->type + " " + key->base64;
    bool accepted = keyText == acceptedKey;
    if (!accepted) {
        HostKeyLookup found = knownHosts.Check(options.host, options.port, *key);
        switch (found.status) {
            case HostKeyStatus::Known:
                Verbose("the " + key->type + " host key " + key->sha256 + " is known from " + found.match->file + ":" +
                        std::to_string(found.match->line));
                accepted = true;
                break;
            case HostKeyStatus::Revoked:
                std::fprintf(stderr,
                             "velsftp: the %s host key %s of %s is REVOKED (%s:%d).\n"
                             "velsftp: Host key verification failed.\n",
                             key->type.c_str(), key->sha256.c_str(), pattern.c_str(), found.match->file.c_str(),
                             found.match->line);
                break;
            case HostKeyStatus::Changed: {
                std::fprintf(stderr,
                             "velsftp: WARNING: THE HOST KEY OF %s HAS CHANGED!\n"
                             "velsftp: Someone may be intercepting this connection (a man-in-the-middle attack),\n"
                             "velsftp: or the server's key has been replaced.\n"
                             "velsftp: The server now shows the %s key %s\n",
                             pattern.c_str(), key->type.c_str(), key->sha256.c_str());
                for (const auto& old : found.conflicts)
                    std::fprintf(stderr, "velsftp: The key known for it is %s, in %s:%d\n", old.key.sha256.c_str(),
                                 old.file.c_str(), old.line);
                const KnownHostsLine& first = found.conflicts.front();
                // Policy No still connects to a changed key but withholds the password. The
                // password is cleared here and on the native client, and passwordForbidden blocks
                // every later question and retry.
                if (options.hostKeyPolicy == HostKeyPolicy::No) {
                    std::fprintf(stderr,
                                 "velsftp: StrictHostKeyChecking is no: connecting anyway, without a password.\n");
                    passwordForbidden = true;
                    password.clear();
                    client.native()->vtbl->put_Password(client.native(), nullptr);
                    accepted = true;
                } else {
                    std::fprintf(stderr,
                                 "velsftp: If the change is expected, remove line %d of %s\n"
                                 "velsftp: (ssh-keygen -R '%s' -f %s) and connect again.\n"
                                 "velsftp: Host key verification failed.\n",
                                 first.line, first.file.c_str(), pattern.c_str(), first.file.c_str());
                }
                break;
            }
            case HostKeyStatus::Unknown: {
                std::string others;
                for (const auto& t : found.otherTypes) others += (others.empty() ? "" : ", ") + t;
                // Accept-new and No take an unknown key silently; keyToAdd holds it until Connect
                // has a working session.
                if (options.hostKeyPolicy == HostKeyPolicy::AcceptNew || options.hostKeyPolicy == HostKeyPolicy::No) {
                    accepted = true;
                    keyToAdd = key;
                } else if (options.hostKeyPolicy == HostKeyPolicy::Yes) {
                    std::fprintf(stderr,
                                 "velsftp: no host key is known for %s; it shows the %s key %s\n"
                                 "velsftp: StrictHostKeyChecking is yes. Host key verification failed.\n",
                                 pattern.c_str(), key->type.c_str(), key->sha256.c_str());
                } else if (!mayAsk) {
                    std::fprintf(stderr,
                                 "velsftp: the host %s is not known; it shows the %s key %s\n"
                                 "velsftp: There is no terminal to ask on (batch mode, or none at all).\n"
                                 "velsftp: Add the key to %s or use -o StrictHostKeyChecking=accept-new.\n"
                                 "velsftp: Host key verification failed.\n",
                                 pattern.c_str(), key->type.c_str(), key->sha256.c_str(),
                                 knownHosts.WritableFile().c_str());
                } else {
                    std::string question = "The host " + pattern + " is not known yet.\n" + "Its " + key->type +
                                           " key has the fingerprint " + key->sha256 + ".\n";
                    if (!others.empty()) question += "Keys of other types are known for it: " + others + ".\n";
                    question += "Connect and remember this key (yes/no/[fingerprint])? ";
                    // Keeps asking until the answer decides: end of input or "no" refuses, "yes"
                    // or the exact fingerprint accepts, and anything else asks again.
                    for (;;) {
                        auto answer = AskTerminal(question, true);
                        if (!answer || *answer == "no") break;
                        if (*answer == "yes" || *answer == key->sha256) {
                            accepted = true;
                            keyToAdd = key;
                            break;
                        }
                        question = "Please type 'yes', 'no' or the fingerprint: ";
                    }
                    if (!accepted) std::fprintf(stderr, "velsftp: Host key verification failed.\n");
                }
                break;
            }
        }
    }
    if (!accepted) {
        refusedLoudly = true;
        return false;
    }
    acceptedKey = keyText;
    // With no key and no password yet, the password is asked here, once, only after the host key
    // has been accepted, and is handed to the native client while the connection is still being
    // made.
    if (askPasswordOnKey) {
        askPasswordOnKey = false;
        if (!AskPassword()) {
            // The user ended the password question (Ctrl-D, Ctrl-C): no login to try.
            std::fprintf(stderr, "velsftp: no password given\n");
            refusedLoudly = true;
            return false;
        }
        CBstr b(password);
        client.native()->vtbl->put_Password(client.native(), b.Get());
    }
    return true;
}

// Rebuilds the options from the current state on each attempt, so a password asked after a refusal
// is used on the next try. The callbacks capture this object and client by reference and are
// called only inside client.connect. Only the two login-refusal codes give LoginRefused; every
// other failure gives Failed.
CConnector::Attempt CConnector::TryOnce(vs::Client& client) {
    vs::ConnectOptions co;
    co.host = options.host;
    co.port = options.port;
    co.username = options.user;
    if (havePassword && !passwordForbidden) co.password = password;
    co.key_file = identity;
    co.passphrase = passphrase;
    co.host_key_check = [&](const vs::HostKey& key, vs::HostKeyStatus) { return DecideHostKey(client, key); };
    co.prompt = [&](const std::string& prompt) -> std::optional<std::string> {
        // Answers the library's prompt from the terminal only when no password is known yet and
        // passwords are allowed.
        if (havePassword || !mayAsk || passwordForbidden) return std::nullopt;
        return AskTerminal(prompt, false);
    };
    // A connect time-out of zero or less falls back to 60 seconds.
    co.timeout_seconds = int16_t(options.connectTimeout > 0 ? options.connectTimeout : kSessionTimeoutSeconds);
    co.max_requests = options.maxRequests;
    co.modern_algorithms = options.modernAlgorithms;
    co.proxy.type = SftpProxyType(options.proxyType);
    co.proxy.host = options.proxyHost;
    co.proxy.port = options.proxyPort;
    co.proxy.username = options.proxyUser;
    if (auto p = Environment("VELSFTP_PROXY_PASSWORD")) co.proxy.password = *p;

    CSftpClient* c = client.native();
    c->vtbl->put_CipherType(c, options.cipherType);
    c->vtbl->put_CompressionLevel(c, int16_t(options.compression ? 6 : 0));
    if (options.bufferSize > 0) c->vtbl->put_BufferSize(c, options.bufferSize);
    // Cleared before each attempt so that a message printed in an earlier attempt does not hide
    // this attempt's HostKeyError text.
    refusedLoudly = false;
    try {
        client.connect(co);
    } catch (const vs::HostKeyError& e) {
        if (!refusedLoudly) std::fprintf(stderr, "velsftp: %s\n", e.what());
        return Attempt::Failed;
    } catch (const vs::Error& e) {
        if (e.code() == SFTP_ERROR_LOGIN_REFUSED || e.code() == SFTP_ERROR_NO_MORE_AUTH_METHODS) {
            lastLoginError = DescribeError(e);
            return Attempt::LoginRefused;
        }
        std::fprintf(stderr, "velsftp: cannot connect to %s port %u: %s\n", options.host.c_str(),
                     unsigned(options.port), DescribeError(e).c_str());
        return Attempt::Failed;
    }
    return Attempt::Connected;
}

// Returns true once logged in. A refused login is retried with a newly asked password up to three
// times, so up to four passwords can be tried in all. The loop stops early when asking is
// impossible, forbidden or cancelled.
bool CConnector::Connect(vs::Client& client) {
    Verbose("connecting to " + options.host + " port " + std::to_string(options.port) + " as " + options.user);
    ChooseIdentity(client);
    if (auto env = Environment("VELSFTP_PASSWORD")) {
        password = *env;
        havePassword = true;
    }
    askPasswordOnKey = identity.empty() && !havePassword && mayAsk;

    Attempt result = TryOnce(client);
    for (int tries = 0; result == Attempt::LoginRefused && tries < kPasswordTries; ++tries) {
        if (!mayAsk || passwordForbidden || passwordCancelled) break;
        if (havePassword) std::fprintf(stderr, "velsftp: Permission denied, please try again.\n");
        if (!AskPassword()) break;
        result = TryOnce(client);
    }
    if (result == Attempt::LoginRefused)
        std::fprintf(stderr, "velsftp: login as %s at %s refused: %s\n", options.user.c_str(), options.host.c_str(),
                     lastLoginError.c_str());
    if (result != Attempt::Connected) return false;

    CSftpClient* c = client.native();
    c->vtbl->put_Timeout(c, kSessionTimeoutSeconds);
    Verbose("connected to " + client.server_identification());
    // A newly accepted key is written only after a successful connection; Add returns an empty
    // string on success, or else the reason. The reset keeps a later Connect from writing it
    // again.
    if (keyToAdd) {
        std::string why = knownHosts.Add(options.host, options.port, *keyToAdd);
        const std::string pattern = CKnownHosts::HostPattern(options.host, options.port);
        if (!why.empty())
            std::fprintf(stderr, "velsftp: the %s key of %s is not remembered: %s\n", keyToAdd->type.c_str(),
                         pattern.c_str(), why.c_str());
        else if (!options.quiet)
            std::fprintf(stderr, "velsftp: added the %s key %s of %s to %s\n", keyToAdd->type.c_str(),
                         keyToAdd->sha256.c_str(), pattern.c_str(), knownHosts.WritableFile().c_str());
        keyToAdd.reset();
    }
    return true;
}

}  // namespace velsftp
