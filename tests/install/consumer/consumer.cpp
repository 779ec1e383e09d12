// A C++17 host built against the installed wrapper header: a refused connection is an exception
// with the component's code and table text.
#include <iostream>

#include <velunor/sftp.hpp>

int main() {
    velunor::sftp::ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = 1;  // nothing listens there
    o.username = "nobody";
    o.password = "x";
    try {
        velunor::sftp::Client c(o);
    } catch (const velunor::sftp::Error& e) {
        bool ok = e.code() == SFTP_ERROR_SOCKET_REFUSED && !e.table_text().empty();
        std::cout << "consumer_cpp: " << (ok ? "ok" : "FAILED") << " (" << e.what() << ")\n";
        return ok ? 0 : 1;
    }
    std::cout << "consumer_cpp: FAILED (connected to port 1)\n";
    return 1;
}
