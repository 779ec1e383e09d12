/*
 * Makes private and public key material by running ssh-keygen, puttygen and openssl in one private
 * directory. Each result path is cached in `made` under a '|'-joined key, so every variant is made
 * once per process. Failures are cached as "" too, so a failing tool is not run again. Each
 * variant first gets its unencrypted base key from Base, then copies or converts that base, so all
 * forms hold the same key numbers. Passphrases reach the tools through files, never on the command
 * line.
 */
#include "support/KeyFiles.h"

#include <openssl/bn.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/CByteBuffer.h"
#include "support/TempDir.h"
#include "support/Tools.h"

namespace velunor::test {
namespace {

bool Copy(const std::string& from, const std::string& to) {
    std::error_code error;
    // The error_code overload reports failure as false instead of throwing; an existing target is
    // overwritten.
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    return !error;
}

std::string Key(std::initializer_list<std::string> parts) {
    std::string key;
    // A '|' after every part keeps ("a","bc") and ("ab","c") apart as "a|bc|" and "ab|c|", and an
    // empty passphrase still adds its separator.
    for (const auto& p : parts) key += p + "|";
    return key;
}

}  // namespace

CKeyFiles& CKeyFiles::Get() {
    // One instance per process, so the directory and the cache live until exit.
    static CKeyFiles files;
    return files;
}

std::string CKeyFiles::Write(const std::string& name, const std::string& bytes) {
    std::string path = dir.File(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // An existing file is truncated; "" means the write failed.
    return out.good() ? path : std::string();
}

std::string CKeyFiles::PassphraseFile(const std::string& passphrase) {
    // The name comes from the passphrase's hash, so the same passphrase reuses one file; the empty
    // passphrase gives an empty file.
    std::string name = "pass-" + std::to_string(std::hash<std::string>()(passphrase));
    if (std::ifstream(dir.File(name)).good()) return dir.File(name);
    return Write(name, passphrase);
}

std::string CKeyFiles::Base(const std::string& tool, const std::string& type) {
    std::string key = Key({"base", tool, type});
    // Cached under "base|tool|type|" whatever the outcome, so an unknown tool or a failed run
    // yields "" from then on.
    if (auto it = made.find(key); it != made.end()) return it->second;
    std::string path;
    if (tool == "ssh-keygen") {
        path = dir.File("keygen-" + type);
        // -N "" leaves the key unencrypted; ssh-keygen also writes path + ".pub", which
        // SshKeygenPublicBlob reads.
        std::vector<std::string> args = {kSshKeygen, "-q", "-t", type, "-N", "", "-C", "velunor-test", "-f", path};
        // Inserting at index 4 puts "-b 2048" right after "-t type".
        if (type == "rsa") args.insert(args.begin() + 4, {"-b", "2048"});
        if (RunTool(args) != 0) path.clear();
    } else if (tool == "puttygen" && type == "dsa") {
        // Generating DSA parameters takes puttygen seconds; it writes ssh-keygen's key instead.
        path = dir.File("putty-dsa.ppk");
        // Recursive call; the ssh-keygen DSA key is cached under its own key, so it is made once.
        std::string source = Base("ssh-keygen", "dsa");
        if (source.empty() || RunTool({kPuttygen, source, "-O", "private", "-o", path, "--new-passphrase",
                                       PassphraseFile("")}) != 0)
            path.clear();
    } else if (tool == "puttygen") {
        // rsa1 gets ".key" because it is an SSH-1 file; the other types get ".ppk".
        path = dir.File("putty-" + type + (type == "rsa1" ? ".key" : ".ppk"));
        std::vector<std::string> args = {kPuttygen, "-q", "-t", type, "-o", path, "--new-passphrase", PassphraseFile("")};
        if (type == "rsa" || type == "rsa1") args.insert(args.begin() + 4, {"-b", "2048"});
        if (RunTool(args) != 0) path.clear();
    }
    made[key] = path;
    return path;
}

std::string CKeyFiles::SshKeygen(const std::string& type, const std::string& format, const std::string& passphrase) {
    std::string base = Base("ssh-keygen", type);
    // With neither a format nor a passphrase, the base file itself is the answer.
    if (base.empty() || (format.empty() && passphrase.empty())) return base;
    std::string key = Key({"ssh-keygen", type, format, passphrase});
    if (auto it = made.find(key); it != made.end()) return it->second;
    // Adding made.size() gives every new variant a distinct file name.
    std::string path = dir.File("keygen-" + type + "-" + (format.empty() ? "openssh" : format) + "-" +
                                std::to_string(made.size()));
    // -p rewrites the copy in place: old passphrase "" (the base is unencrypted) and the requested
    // new one.
    std::vector<std::string> args = {kSshKeygen, "-q", "-p", "-P", "", "-N", passphrase, "-f", path};
    // end() - 2 is the position of "-f", so "-m format" lands before "-f path".
    if (!format.empty()) args.insert(args.end() - 2, {"-m", format});
    if (!Copy(base, path) || RunTool(args) != 0) path.clear();
    made[key] = path;
    return path;
}

std::vector<uint8_t> CKeyFiles::SshKeygenPublicBlob(const std::string& type) {
    std::string base = Base("ssh-keygen", type);
    return base.empty() ? std::vector<uint8_t>() : PublicBlobFromLine(ReadTextFile(base + ".pub"));
}

std::string CKeyFiles::Puttygen(const std::string& type, int version, const std::string& passphrase) {
    std::string base = Base("puttygen", type);
    // Version 3 with no passphrase returns the base file unchanged.
    if (base.empty() || (version == 3 && passphrase.empty())) return base;
    std::string key = Key({"puttygen", type, std::to_string(version), passphrase});
    if (auto it = made.find(key); it != made.end()) return it->second;
    std::string path = dir.File("putty-" + type + "-v" + std::to_string(version) + "-" + std::to_string(made.size()) +
                                ".ppk");
    // -P re-encrypts (it is also what makes puttygen write a file of the same key at all).
    std::vector<std::string> args = {kPuttygen, base, "--old-passphrase", PassphraseFile(""), "-P",
                                     "--new-passphrase", PassphraseFile(passphrase), "-O", "private", "-o", path,
                                     "--ppk-param", "version=" + std::to_string(version)};
    // The base is read with the empty passphrase file, and the output goes to a new name.
    if (RunTool(args) != 0) path.clear();
    made[key] = path;
    return path;
}

std::vector<uint8_t> CKeyFiles::PuttygenPublicBlob(const std::string& type) {
    std::string base = Base("puttygen", type);
    std::string output;
    // puttygen writes the OpenSSH public line to /dev/stdout, which RunTool captures through its
    // pipe.
    if (base.empty() ||
        RunTool({kPuttygen, base, "--old-passphrase", PassphraseFile(""), "-O", "public-openssh", "-o", "/dev/stdout"},
                &output) != 0)
        return {};
    return PublicBlobFromLine(output);
}

std::string CKeyFiles::PuttygenSsh1(const std::string& passphrase) {
    std::string base = Base("puttygen", "rsa1");
    if (base.empty() || passphrase.empty()) return base;
    std::string key = Key({"puttygen-rsa1", passphrase});
    if (auto it = made.find(key); it != made.end()) return it->second;
    std::string path = dir.File("putty-rsa1-" + std::to_string(made.size()) + ".key");
    // A copy is re-encrypted in place with -P, so the base stays unencrypted for later
    // conversions.
    if (!Copy(base, path) || RunTool({kPuttygen, "-P", path, "--old-passphrase", PassphraseFile(""),
                                      "--new-passphrase", PassphraseFile(passphrase)}) != 0)
        path.clear();
    made[key] = path;
    return path;
}

std::vector<uint8_t> CKeyFiles::PuttygenSsh1PublicBlob() {
    std::string base = Base("puttygen", "rsa1");
    std::string output;
    if (base.empty() ||
        RunTool({kPuttygen, base, "--old-passphrase", PassphraseFile(""), "-O", "public", "-o", "/dev/stdout"},
                &output) != 0)
        return {};
    // "bits e n comment", the numbers in decimal.
    std::istringstream line(output);
    std::string bits, e, n;
    if (!(line >> bits >> e >> n)) return {};
    // An SSH-1 public key is rebuilt as an SSH-2 "ssh-rsa" blob: the type string, then e, then n
    // as mpints.
    BIGNUM *eNumber = nullptr, *nNumber = nullptr;
    if (BN_dec2bn(&eNumber, e.c_str()) == 0 || BN_dec2bn(&nNumber, n.c_str()) == 0) return {};
    // BnPtr frees both numbers when this function returns.
    BnPtr eHeld(eNumber), nHeld(nNumber);
    CByteBuffer blob;
    blob.PutCString("ssh-rsa");
    blob.PutMpint(eHeld.get());
    blob.PutMpint(nHeld.get());
    return {blob.Data(), blob.Data() + blob.Length()};
}

std::string CKeyFiles::OpensslKey(const std::string& algorithm) {
    std::string key = Key({"openssl", algorithm});
    if (auto it = made.find(key); it != made.end()) return it->second;
    // The file is named openssl-<algorithm>.pem.
    std::string path = MakeOpensslKey(dir, algorithm, "openssl-" + algorithm + ".pem");
    made[key] = path;
    return path;
}

std::string CKeyFiles::OpensslPkcs12(const std::string& type, bool legacy, const std::string& passphrase) {
    std::string key = Key({"pkcs12", type, legacy ? "legacy" : "modern", passphrase});
    if (auto it = made.find(key); it != made.end()) return it->second;
    // ed25519 comes from openssl genpkey; the other types come from ssh-keygen's unencrypted PEM
    // form.
    std::string pem = type == "ed25519" ? OpensslKey("ed25519") : SshKeygen(type, "PEM", "");
    std::string path = dir.File("pkcs12-" + type + "-" + std::to_string(made.size()) + ".p12");
    std::vector<std::string> args = {kOpenssl, "pkcs12", "-export", "-inkey", pem, "-out", path,
                                     "-passout", "file:" + PassphraseFile(passphrase), "-name", "velunor"};
    if (type == "ed25519") {
        args.push_back("-nocerts");
    } else {
        // One certificate per PEM path; an existing ".crt" file is reused. If req fails, "-in"
        // gets an empty argument.
        std::string certificate = pem + ".crt";
        if (!std::ifstream(certificate).good() &&
            RunTool({kOpenssl, "req", "-x509", "-new", "-key", pem, "-subj", "/CN=velunor-test", "-days", "2", "-out",
                     certificate}) != 0)
            certificate.clear();
        args.insert(args.end(), {"-in", certificate});
    }
    if (legacy) args.push_back("-legacy");
    // Nothing runs when the key could not be made, and the failure is cached as "".
    if (pem.empty() || RunTool(args) != 0) path.clear();
    made[key] = path;
    return path;
}

}  // namespace velunor::test
