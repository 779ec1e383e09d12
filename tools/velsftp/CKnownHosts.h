// known_hosts files in OpenSSH's format: plain and hashed host names, [host]:port entries,
// negated and wildcard patterns, @revoked keys; lookups report the file and line that decided.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velsftp {

// A host key as the server showed it.
struct HostKey {
    std::string type;    // the name inside the blob: "ssh-ed25519", "ssh-rsa", ...
    std::string base64;  // the blob as a known_hosts line holds it
    std::string sha256;  // "SHA256:" and the unpadded base64 digest of the blob
};

// One line of a known_hosts file that names the host.
struct KnownHostsLine {
    std::string file;
    int line = 0;
    HostKey key;
};

enum class HostKeyStatus {
    Known,    // a line for the host holds this key
    Unknown,  // no line for the host holds a key of this type
    Changed,  // lines for the host hold another key of this type
    Revoked   // the key is marked @revoked
};

struct HostKeyLookup {
    HostKeyStatus status = HostKeyStatus::Unknown;
    std::optional<KnownHostsLine> match;     // the line that knows or revokes the key
    std::vector<KnownHostsLine> conflicts;   // Changed: the lines holding other keys of the type
    std::vector<std::string> otherTypes;     // Unknown: key types the files know for the host
};

class CKnownHosts {
public:
    // userFiles[0] receives accepted keys; missing files count as empty.
    CKnownHosts(std::vector<std::string> userFiles, std::vector<std::string> globalFiles);

    HostKeyLookup Check(const std::string& host, uint16_t port, const HostKey& key) const;
    // Appends "pattern type base64" to the first user file, making it (and its directory) if
    // needed. Empty on success, else why not.
    std::string Add(const std::string& host, uint16_t port, const HostKey& key) const;
    // The file Add writes to; empty when there is none.
    std::string WritableFile() const { return userFiles.empty() ? std::string() : userFiles.front(); }

    // The host field of a line: the name, or "[name]:port" off port 22.
    static std::string HostPattern(const std::string& host, uint16_t port);
    // The key of a "type base64" text (as the component gives it); nothing when malformed.
    static std::optional<HostKey> ParseKey(const std::string& typeAndBase64);

private:
    std::vector<std::string> userFiles;
    std::vector<std::string> globalFiles;
};

}  // namespace velsftp
