#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/KeyTools.h"

namespace velunor::test {

// Private key files made by the real tools at test time, each once per process, in one private
// directory. A base key is generated once per tool and type; its other forms (formats,
// passphrases, versions) are conversions of it by the same tool, so they hold the same numbers.
// A path is "" when the tool failed.
class CKeyFiles {
public:
    static CKeyFiles& Get();

    // ssh-keygen -t type ("rsa", "dsa", "ecdsa", "ed25519") in its own format (format "") or
    // -m PEM, encrypted when passphrase is not empty.
    std::string SshKeygen(const std::string& type, const std::string& format, const std::string& passphrase);
    // The public key blob of the ssh-keygen base key of type.
    std::vector<uint8_t> SshKeygenPublicBlob(const std::string& type);

    // puttygen -t type ("rsa", "dsa", "ecdsa", "ed25519", "ed448") in PuTTY format version 2 or 3.
    std::string Puttygen(const std::string& type, int version, const std::string& passphrase);
    std::vector<uint8_t> PuttygenPublicBlob(const std::string& type);
    // puttygen -t rsa1: an SSH-1 key file (encrypted ones use cipher 3, triple DES), and the
    // public blob of its key as an "ssh-rsa" blob.
    std::string PuttygenSsh1(const std::string& passphrase);
    std::vector<uint8_t> PuttygenSsh1PublicBlob();

    // openssl genpkey -algorithm name (e.g. "ed25519", "ed448") as PKCS #8 PEM.
    std::string OpensslKey(const std::string& algorithm);
    // openssl pkcs12 -export of the ssh-keygen PEM key of type with a self-signed certificate
    // (Ed25519 keys without one), modern algorithms or -legacy ones.
    std::string OpensslPkcs12(const std::string& type, bool legacy, const std::string& passphrase);

    // A file of this directory written by the test itself.
    std::string Write(const std::string& name, const std::string& bytes);
    std::string Path(const std::string& name) const { return dir.File(name); }

private:
    CKeyFiles() = default;
    std::string Base(const std::string& tool, const std::string& type);
    std::string PassphraseFile(const std::string& passphrase);

    CKeyDir dir;
    std::map<std::string, std::string> made;
};

}  // namespace velunor::test
