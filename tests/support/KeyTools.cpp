/*
 * Runs external key tools and turns keys into SSH wire blobs for tests. CKeyDir creates a private
 * temporary directory and removes it with everything inside. RunTool spawns a program with stdin
 * and stderr on /dev/null and stdout captured through a pipe, under a time limit. The Make
 * functions call RunTool to write key files. PrivateBlobOf and PublicBlobFromLine build or decode
 * SSH key blobs through OpenSSL 3's parameter interface.
 */
#include "support/KeyTools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/CByteBuffer.h"

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace velunor::test {

CKeyDir::CKeyDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velunor-keys-XXXXXX").string();
    // mkdtemp replaces XXXXXX in place and creates the directory with mode 0700; on failure path
    // stays empty.
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
}

CKeyDir::~CKeyDir() {
    if (path.empty()) return;
    std::error_code ignored;
    // The whole tree is removed, and any error is ignored.
    std::filesystem::remove_all(path, ignored);
}

// Returns -1 for an empty argv, a failed spawn, a timeout or an abnormal exit, otherwise the exit
// status. Output is filled whenever the child was started.
int RunTool(const std::vector<std::string>& argv, std::string* output, int timeoutSeconds) {
    if (argv.empty()) return -1;
    int pipeFds[2];
    // Both ends are close-on-exec; the dup2 below gives the child a copy on descriptor 1 that
    // survives exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // posix_spawnp takes non-const pointers; the strings stay alive in argv for the whole call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read would never see end-of-file when the child
    // exits.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return -1;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::string collected;
    bool timedOut = false;
    for (;;) {
        // The remaining time is recomputed on every pass and used as the poll timeout in
        // milliseconds.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd fd{pipeFds[0], POLLIN, 0};
        int ready = poll(&fd, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // On a poll timeout the loop goes round, and the deadline check then sets timedOut.
        if (ready <= 0) continue;
        char chunk[4096];
        ssize_t n = read(pipeFds[0], chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means the child closed stdout.
        if (n <= 0) break;
        collected.append(chunk, size_t(n));
    }
    close(pipeFds[0]);
    // Killing a timed-out child keeps waitpid from blocking indefinitely.
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    // waitpid is retried while a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) *output = collected;
    if (timedOut || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string MakeSshKeygenKey(const CKeyDir& dir, const std::string& type, int bits, const std::string& name) {
    std::string path = dir.File(name);
    // -m PEM with -N "" writes an unencrypted PEM key.
    int rc = RunTool({"ssh-keygen", "-q", "-t", type, "-b", std::to_string(bits), "-N", "", "-m", "PEM", "-C",
                      "velunor-test", "-f", path});
    return rc == 0 ? path : std::string();
}

std::string MakeOpensslKey(const CKeyDir& dir, const std::string& algorithm, const std::string& name) {
    std::string path = dir.File(name);
    int rc = RunTool({"openssl", "genpkey", "-algorithm", algorithm, "-out", path});
    return rc == 0 ? path : std::string();
}

std::string MakeOpensslRsaKey(const CKeyDir& dir, int bits, const std::string& name) {
    std::string path = dir.File(name);
    int rc = RunTool({"openssl", "genrsa", "-out", path, std::to_string(bits)});
    return rc == 0 ? path : std::string();
}

EvpPkeyPtr LoadPrivateKey(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return nullptr;
    // With no callback, OpenSSL uses the given string as the passphrase, so there is no terminal
    // prompt and encrypted files are tried with "".
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, const_cast<char*>(""));
    std::fclose(file);
    return EvpPkeyPtr(key);
}

namespace {

// The SSH names of the NIST curves the library may report for an EC key.
const char* EcCurveName(EVP_PKEY* key) {
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &length) != 1)
        return nullptr;
    std::string g(group, length);
    // OpenSSL's group names and the NIST names both map to the SSH curve names.
    if (g == "prime256v1" || g == "P-256") return "nistp256";
    if (g == "secp384r1" || g == "P-384") return "nistp384";
    if (g == "secp521r1" || g == "P-521") return "nistp521";
    return nullptr;
}

}  // namespace

// Blob layouts: ed25519 is type, public key, seed||public; EC is type, curve, point, scalar; RSA
// is n, e, d, p, q, dp, dq, qinv; DSA is p, q, g, y, x. Any other type or missing parameter gives
// an empty result.
std::vector<uint8_t> PrivateBlobOf(EVP_PKEY* key) {
    if (key == nullptr) return {};
    std::vector<const char*> names;
    CByteBuffer blob;
    if (EVP_PKEY_is_a(key, "ED25519")) {
        uint8_t pub[32], seed[32];
        size_t pubLength = sizeof(pub), seedLength = sizeof(seed);
        if (EVP_PKEY_get_raw_public_key(key, pub, &pubLength) != 1 ||
            EVP_PKEY_get_raw_private_key(key, seed, &seedLength) != 1 || pubLength != 32 || seedLength != 32)
            return {};
        uint8_t both[64];
        std::memcpy(both, seed, 32);
        std::memcpy(both + 32, pub, 32);
        blob.PutCString("ssh-ed25519");
        blob.PutString(pub, 32);
        blob.PutString(both, 64);
        return {blob.Data(), blob.Data() + blob.Length()};
    }
    if (EVP_PKEY_is_a(key, "EC")) {
        const char* curve = EcCurveName(key);
        if (curve == nullptr) return {};
        // 160 bytes exceed P-521's uncompressed point of 1 + 2 × 66 = 133 bytes.
        uint8_t point[160];
        size_t pointLength = 0;
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof(point),
                                            &pointLength) != 1 ||
            EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
            return {};
        BnPtr scalar(raw);
        blob.PutCString((std::string("ecdsa-sha2-") + curve).c_str());
        blob.PutCString(curve);
        blob.PutString(point, uint32_t(pointLength));
        blob.PutMpint(scalar.get());
        return {blob.Data(), blob.Data() + blob.Length()};
    }
    if (EVP_PKEY_is_a(key, "RSA")) {
        blob.PutCString("ssh-rsa");
        names = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                 OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                 OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    } else if (EVP_PKEY_is_a(key, "DSA")) {
        blob.PutCString("ssh-dss");
        names = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_PUB_KEY,
                 OSSL_PKEY_PARAM_PRIV_KEY};
    } else {
        return {};
    }
    for (const char* name : names) {
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
        BnPtr number(raw);
        blob.PutMpint(number.get());
    }
    return {blob.Data(), blob.Data() + blob.Length()};
}

std::vector<uint8_t> PublicBlobFromLine(const std::string& line) {
    std::istringstream in(line);
    std::string type, encoded;
    if (!(in >> type >> encoded)) return {};
    // EVP_DecodeBlock writes at most 3 bytes per 4 characters, so a buffer of encoded.size() bytes
    // is enough.
    std::vector<uint8_t> decoded(encoded.size());
    int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(encoded.data()), int(encoded.size()));
    if (n < 0) return {};
    // The block decoder counts padding as zero bytes; drop one per "=".
    size_t padding = 0;
    for (auto it = encoded.rbegin(); it != encoded.rend() && *it == '='; ++it) ++padding;
    // "QQ==" decodes to n = 3 with padding 2, so 1 byte is kept.
    decoded.resize(size_t(n) - padding);
    return decoded;
}

std::vector<uint8_t> PublicBlobFromFile(const std::string& pubPath) {
    std::ifstream file(pubPath);
    std::string line;
    // Only the first line of the file is read.
    if (!std::getline(file, line)) return {};
    return PublicBlobFromLine(line);
}

std::string SshKeygenMd5Fingerprint(const std::string& pubPath) {
    std::string output;
    if (RunTool({"ssh-keygen", "-l", "-E", "md5", "-f", pubPath}, &output) != 0) return {};
    std::istringstream line(output);
    std::string bits, fingerprint;
    // rfind at position 0 tests for the "MD5:" prefix; the colon-separated hex after it is
    // returned.
    if (!(line >> bits >> fingerprint) || fingerprint.rfind("MD5:", 0) != 0) return {};
    return fingerprint.substr(4);
}

}  // namespace velunor::test
