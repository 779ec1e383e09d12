/*
 * Reads and appends OpenSSH-style known_hosts files and derives key types and SHA256 fingerprints
 * from base64 key blobs. Check reads every user file and then every global file line by line:
 * ParseLine splits a line into marker, host field and decoded blob, and HostFieldMatches tests the
 * host field against the lowercased host pattern. The matching lines then decide the lookup
 * status. Add is the only writer; it appends one plain, unhashed line to the first user file.
 */
#include "CKnownHosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "velunor/sftp.hpp"

namespace velsftp {

namespace {

// The wrapper's own decoding, case folding and pattern matching read the same file format.
using velunor::sftp::detail::Base64Decode;
using velunor::sftp::detail::Lower;
using velunor::sftp::detail::WildcardMatch;

// Sized for EVP_EncodeBlock's full padded output plus its NUL; a 32-byte SHA-256 digest gives 44
// characters, one of them '=', so 43 remain after the padding is stripped.
std::string Base64Unpadded(const unsigned char* data, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(n));
    out.resize(size_t(len));
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// The type name a key blob starts with; empty when the blob is too short for it.
std::string BlobType(const std::string& blob) {
    if (blob.size() < 4) return {};
    // The blob opens with a 4-byte big-endian length and then the type name; the size check above
    // keeps the subtraction below from wrapping.
    uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
                 (uint32_t(uint8_t(blob[2])) << 8) | uint8_t(blob[3]);
    if (n == 0 || n > blob.size() - 4) return {};
    return blob.substr(4, n);
}

std::string Sha256Fingerprint(const std::string& blob) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    return "SHA256:" + Base64Unpadded(digest, len);
}

// Hashed fields are "|1|salt|hash": the name is run through HMAC-SHA1 keyed by the salt and
// compared with the 20-byte hash. Plain fields are comma-separated patterns, folded to lower case
// here, while the caller passes a name it has already lowered.
bool HostFieldMatches(const std::string& field, const std::string& name) {
    if (field.rfind("|1|", 0) == 0) {
        size_t bar = field.find('|', 3);
        if (bar == std::string::npos) return false;
        auto salt = Base64Decode(std::string_view(field).substr(3, bar - 3));
        auto hash = Base64Decode(std::string_view(field).substr(bar + 1));
        if (!salt || !hash || hash->size() != 20) return false;
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!HMAC(EVP_sha1(), salt->data(), int(salt->size()), reinterpret_cast<const unsigned char*>(name.data()),
                  name.size(), mac, &len))
            return false;
        return len == hash->size() && std::memcmp(mac, hash->data(), len) == 0;
    }
    bool matched = false;
    std::string lower = Lower(field);
    size_t start = 0;
    // Using <= keeps an empty last pattern (a trailing comma) in the loop; empty patterns never
    // match.
    while (start <= lower.size()) {
        size_t comma = lower.find(',', start);
        std::string pattern = lower.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool negated = !pattern.empty() && pattern[0] == '!';
        if (negated) pattern.erase(0, 1);
        if (!pattern.empty() && WildcardMatch(pattern, name)) {
            // A matching negated pattern rejects the name at once, whatever the other patterns
            // match.
            if (negated) return false;
            matched = true;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return matched;
}

struct ParsedLine {
    std::string marker;
    std::string hosts;
    std::string blob;
};

std::optional<ParsedLine> ParseLine(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    // At most four fields are read: an optional marker, hosts, type and base64. Anything after the
    // base64 field, such as a comment, is never read. Extraction never yields an empty field, so
    // fields[0][0] exists.
    for (std::string f; fields.size() < 4 && in >> f;) fields.push_back(f);
    if (fields.empty() || fields[0][0] == '#') return std::nullopt;
    ParsedLine p;
    if (fields[0][0] == '@') {
        p.marker = fields[0];
        fields.erase(fields.begin());
    }
    if (fields.size() < 3) return std::nullopt;
    auto blob = Base64Decode(fields[2]);
    // The type is taken from the blob, so the line's type field is never checked; a blob with no
    // readable type drops the line.
    if (!blob || BlobType(*blob).empty()) return std::nullopt;
    p.hosts = fields[0];
    p.blob = *blob;
    return p;
}

}  // namespace

CKnownHosts::CKnownHosts(std::vector<std::string> user, std::vector<std::string> global)
    : userFiles(std::move(user)), globalFiles(std::move(global)) {}

std::string CKnownHosts::HostPattern(const std::string& host, uint16_t port) {
    // Port 22 gives the bare host; port 2222 gives "[host]:2222".
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

std::optional<HostKey> CKnownHosts::ParseKey(const std::string& typeAndBase64) {
    size_t space = typeAndBase64.find(' ');
    if (space == std::string::npos) return std::nullopt;
    HostKey key;
    // Everything after the first space is the base64 text; the type written before it is ignored
    // in favour of the blob's own.
    key.base64 = typeAndBase64.substr(space + 1);
    auto blob = Base64Decode(key.base64);
    if (!blob) return std::nullopt;
    key.type = BlobType(*blob);
    if (key.type.empty()) return std::nullopt;
    key.sha256 = Sha256Fingerprint(*blob);
    return key;
}

HostKeyLookup CKnownHosts::Check(const std::string& host, uint16_t port, const HostKey& key) const {
    HostKeyLookup result;
    const std::string name = Lower(HostPattern(host, port));
    // When the shown key does not decode, no line counts as the same key, and lines of its type
    // all become conflicts.
    const std::optional<std::string> keyBlob = Base64Decode(key.base64);
    std::vector<std::string> files = userFiles;
    files.insert(files.end(), globalFiles.begin(), globalFiles.end());
    // User files come before global files, so a match reports the first user line that holds the
    // key. A file that cannot be opened yields no lines.
    for (const auto& file : files) {
        std::ifstream in(file);
        std::string text;
        for (int number = 1; std::getline(in, text); ++number) {
            auto line = ParseLine(text);
            if (!line || line->marker == "@cert-authority" || !HostFieldMatches(line->hosts, name)) continue;
            KnownHostsLine where{file, number, {BlobType(line->blob), {}, {}}};
            const bool same = keyBlob && line->blob == *keyBlob;
            if (line->marker == "@revoked") {
                // A revoked copy of the key ends the lookup at once, even if an earlier line
                // already knew it.
                if (same) {
                    result.status = HostKeyStatus::Revoked;
                    result.match = where;
                    return result;
                }
                continue;
            }
            if (!line->marker.empty()) continue;  // a marker this reader does not know
            if (same) {
                // Only the first line holding the key is kept. A line with another key of the same
                // type becomes a conflict and gets its fingerprint. Other types are recorded once
                // each.
                if (!result.match) result.match = where;
            } else if (where.key.type == key.type) {
                where.key.sha256 = Sha256Fingerprint(line->blob);
                result.conflicts.push_back(where);
            } else if (std::find(result.otherTypes.begin(), result.otherTypes.end(), where.key.type) ==
                       result.otherTypes.end()) {
                result.otherTypes.push_back(where.key.type);
            }
        }
    }
    // A line holding the key makes it Known even when other lines conflict; with no such line and
    // no conflict, the status stays Unknown.
    if (result.match) result.status = HostKeyStatus::Known;
    else if (!result.conflicts.empty()) result.status = HostKeyStatus::Changed;
    return result;
}

std::string CKnownHosts::Add(const std::string& host, uint16_t port, const HostKey& key) const {
    if (userFiles.empty()) return "no known-hosts file to write to (UserKnownHostsFile=none)";
    const std::string& file = userFiles.front();
    size_t slash = file.rfind('/');
    // Only the immediate parent is created, with mode 0700. A path whose only slash is the leading
    // one skips this step.
    if (slash != std::string::npos && slash > 0) {
        std::string dir = file.substr(0, slash);
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0700) != 0)
            return "cannot create " + dir + ": " + std::strerror(errno);
    }
    // O_APPEND puts the line after the existing content. A newly created file gets mode 0600.
    int fd = open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot write " + file + ": " + std::strerror(errno);
    std::string text = HostPattern(host, port) + " " + key.type + " " + key.base64 + "\n";
    // A last line without its line end would swallow ours.
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        char last = '\n';
        if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.insert(text.begin(), '\n');
    }
    ssize_t written = write(fd, text.data(), text.size());
    // errno is saved before close can change it. A short write is reported as a failure.
    int saved = errno;
    close(fd);
    if (written != ssize_t(text.size())) return "cannot write " + file + ": " + std::strerror(saved);
    return {};
}

}  // namespace velsftp
