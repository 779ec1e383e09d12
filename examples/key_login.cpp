// Key login with the C++ wrapper: a private key file (OpenSSH, PEM, PKCS #8, PKCS #12, PuTTY,
// ...) logs in, the host key must be in a known_hosts file, and a directory is listed.
//   key_login HOST PORT USER KEY_FILE KNOWN_HOSTS [DIRECTORY]
// A passphrase for the key is read from the environment variable KEY_PASSPHRASE.
#include <cstdlib>
#include <iostream>

#include "velunor/sftp.hpp"

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: " << argv[0] << " HOST PORT USER KEY_FILE KNOWN_HOSTS [DIRECTORY]\n";
        return 2;
    }
    velunor::sftp::ConnectOptions o;
    o.host = argv[1];
    o.port = uint16_t(std::atoi(argv[2]));
    o.username = argv[3];
    o.key_file = argv[4];
    if (const char* passphrase = std::getenv("KEY_PASSPHRASE")) o.passphrase = passphrase;
    o.known_hosts = {argv[5]};
    try {
        velunor::sftp::Client sftp(o);
        std::cout << "logged in to " << sftp.server_identification() << "\n";
        for (const auto& e : sftp.list(argc == 7 ? argv[6] : "."))
            std::cout << (e.is_directory ? "d " : "- ") << e.size << " " << e.name << "\n";
    } catch (const velunor::sftp::Error& e) {
        std::cerr << "failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
