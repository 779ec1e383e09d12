// velsftp's invocation: options, -o settings and the destination, read into one value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velsftp {

// What to do with a host key the known-hosts files do not hold, or hold another key for.
enum class HostKeyPolicy {
    Yes,        // refuse unknown and changed keys
    Ask,        // ask on the terminal about an unknown key; refuse a changed one
    AcceptNew,  // accept and remember an unknown key; refuse a changed one
    No          // accept and remember an unknown key; warn about a changed one and go on
};

struct Options {
    // The destination, [user@]host[:path].
    std::string user;
    std::string host;
    uint16_t port = 22;
    std::optional<std::string> path;   // after the colon; may name a directory, a file or a glob
    std::optional<std::string> localTarget;  // the local path of the one-file download form

    std::string identityFile;         // -i
    std::optional<std::string> batchFile;  // -b; "-" is standard input
    int32_t cipherType = 0;           // -c, as the component's CipherType
    bool compression = false;         // -C, Compression=yes
    int32_t bufferSize = 0;           // -B; 0 keeps the component's block size
    int32_t maxRequests = 0;          // -R; 0 keeps the component's default
    bool quiet = false;               // -q
    int verbose = 0;                  // -v, repeatable

    HostKeyPolicy hostKeyPolicy = HostKeyPolicy::Ask;
    std::vector<std::string> userKnownHosts;    // the first one receives accepted keys; "none": no file
    std::vector<std::string> globalKnownHosts;  // read only
    int connectTimeout = 0;           // seconds; 0 keeps the component's inactivity time-out
    int32_t proxyType = 0;            // the component's ProxyType
    std::string proxyHost;
    uint16_t proxyPort = 1080;
    std::string proxyUser;
    bool modernAlgorithms = true;
    bool textMode = false;
};

// The outcome of reading argv: either options to run with, or something to print and an exit
// status (help, version, a usage error).
struct CommandLine {
    Options options;
    bool run = false;
    bool showVersion = false;    // --version: print the versions and exit 0
    int exitStatus = 0;
    std::string message;         // printed before exiting when run is false
    bool messageIsError = false;  // to standard error, with the usage line
};

CommandLine ParseCommandLine(int argc, char** argv);

// Applies one "-o" setting ("Name=value" or "Name value", names in any case). Empty on success,
// else the complaint.
std::string ApplySetting(Options& options, const std::string& setting);

// The usage summary and the description of every option and exit status (--help).
std::string HelpText();
std::string UsageLine();

}  // namespace velsftp
