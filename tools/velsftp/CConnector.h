// Makes the connection: the identity file and its passphrase, the password, the host key
// against the known-hosts files and the user's answer, and a few more tries at the password.
#pragma once

#include <optional>
#include <string>

#include "CKnownHosts.h"
#include "CommandLine.h"
#include "velunor/sftp.hpp"

namespace velsftp {

class CConnector {
public:
    // mayAsk: questions may go to the terminal (not in batch mode).
    CConnector(const Options& options, bool mayAsk);

    // Connects and logs in; on failure the reason has been printed. Accepted new host keys are
    // written to the known-hosts file once the connection stands.
    bool Connect(velunor::sftp::Client& client);

private:
    enum class Attempt { Connected, LoginRefused, Failed };

    Attempt TryOnce(velunor::sftp::Client& client);
    bool DecideHostKey(velunor::sftp::Client& client, const velunor::sftp::HostKey& shown);
    void ChooseIdentity(velunor::sftp::Client& client);
    std::optional<std::string> Passphrase(velunor::sftp::Client& client, const std::string& file, bool told);
    bool AskPassword();
    void Verbose(const std::string& text) const;

    const Options& options;
    bool mayAsk;
    CKnownHosts knownHosts;
    std::string identity;       // the key file used, empty for none
    std::string passphrase;
    std::string password;
    bool havePassword = false;
    bool passwordForbidden = false;  // the host key changed: no secret goes to that server
    bool askPasswordOnKey = false;   // ask for the password once the host key is accepted
    bool passwordCancelled = false;  // the user ended the password question: ask no more
    std::string acceptedKey;         // "type base64" accepted during this run
    std::optional<HostKey> keyToAdd; // accepted as new: written after the login succeeds
    bool refusedLoudly = false;      // the refusal has been explained already
    std::string lastLoginError;
};

// The text of a failure as one line: the operation's text, the server's status text and the
// component's code.
std::string DescribeError(const velunor::sftp::Error& e);

}  // namespace velsftp
