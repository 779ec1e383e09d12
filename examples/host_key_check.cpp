// The host key check against known_hosts files, as ssh does it: a known key connects, an unknown
// one is refused (or, with accept-new, added to the first file), a changed one is always refused.
//   host_key_check HOST PORT USER PASSWORD KNOWN_HOSTS [accept-new]
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "velunor/sftp.hpp"

namespace vs = velunor::sftp;

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: " << argv[0] << " HOST PORT USER PASSWORD KNOWN_HOSTS [accept-new]\n";
        return 2;
    }
    const bool acceptNew = argc == 7 && std::strcmp(argv[6], "accept-new") == 0;
    vs::ConnectOptions o;
    o.host = argv[1];
    o.port = uint16_t(std::atoi(argv[2]));
    o.username = argv[3];
    o.password = argv[4];
    o.known_hosts = {argv[5]};
    o.host_key_check = [&](const vs::HostKey& key, vs::HostKeyStatus status) {
        switch (status) {
            case vs::HostKeyStatus::Known:
                std::cout << "host key " << key.sha256 << " is known\n";
                return true;
            case vs::HostKeyStatus::Unknown:
                if (!acceptNew) return false;
                std::ofstream(o.known_hosts.front(), std::ios::app) << key.known_hosts_line() << "\n";
                std::cout << "added " << key.algorithm << " " << key.sha256 << " to " << o.known_hosts.front() << "\n";
                return true;
            default:
                return false;  // changed or revoked: possibly someone in the middle
        }
    };
    try {
        vs::Client sftp(o);
        std::cout << "connected to " << sftp.server_identification() << "\n";
    } catch (const vs::HostKeyError& e) {
        std::cerr << "refused: " << e.what() << "\n";
        return 3;
    } catch (const vs::Error& e) {
        std::cerr << "failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
