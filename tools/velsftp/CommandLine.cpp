/*
 * Turns argv into one CommandLine value. getopt_long reads the short options and the two long
 * ones, and the -o settings are set aside while it runs. After the loop the settings are applied
 * in order through ApplySetting, the first operand is parsed as [user@]host[:path], and a second
 * operand becomes the local target. Every rejection goes through the usage lambda, which returns
 * the result marked not to run, with exit status 1 and an error message ending in the usage line.
 * Small helpers check numbers, yes/no words and cipher names without regard to case.
 */
#include "CommandLine.h"

#include <getopt.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Paths.h"
#include "velunor/sftp.h"

namespace velsftp {

namespace {

// Only ASCII A to Z are lowered and every other byte is left as it is, so the result does not
// depend on the locale.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// A whole decimal number within [low, high].
std::optional<long> Number(const std::string& text, long low, long high) {
    // Only digits are accepted, with no sign, blank or hex prefix, and at most 12 of them. For
    // example "08" gives 8, while "+5", " 5" and "" give nothing.
    if (text.empty() || text.size() > 12) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    long v = std::strtol(text.c_str(), nullptr, 10);
    // The bounds are inclusive: with low 1, a port of "0" is refused and "1" is accepted.
    if (v < low || v > high) return std::nullopt;
    return v;
}

// Only yes, true, no and false are understood, in any case. Words such as "on" or "1" give
// nothing, so the caller reports a bad value.
std::optional<bool> YesNo(const std::string& value) {
    std::string v = Lower(value);
    if (v == "yes" || v == "true") return true;
    if (v == "no" || v == "false") return false;
    return std::nullopt;
}

// Words are split on any whitespace by stream extraction and each is tilde-expanded. Blank text
// gives an empty list, and there is no quoting, so a name containing a blank cannot be given.
std::vector<std::string> SplitBlanks(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(ExpandTilde(w));
    return out;
}

// The names -c takes: the component offers a chosen family of block ciphers, or its whole list.
std::optional<int32_t> CipherTypeOf(const std::string& name) {
    // The bare family names and their -cbc forms map to the same type. Lookup uses the lowered
    // name, so "AES" finds "aes".
    static const struct {
        const char* name;
        int32_t type;
    } kCiphers[] = {
        {"any", SFTP_CIPHER_ANY},          {"des", SFTP_CIPHER_DES},
        {"des-cbc", SFTP_CIPHER_DES},      {"3des", SFTP_CIPHER_TRIPLE_DES},
        {"3des-cbc", SFTP_CIPHER_TRIPLE_DES}, {"aes", SFTP_CIPHER_AES},
        {"aes-cbc", SFTP_CIPHER_AES},      {"blowfish", SFTP_CIPHER_BLOWFISH},
        {"blowfish-cbc", SFTP_CIPHER_BLOWFISH}, {"aes128-cbc", SFTP_CIPHER_AES128},
        {"aes192-cbc", SFTP_CIPHER_AES192}, {"aes256-cbc", SFTP_CIPHER_AES256},
        {"cast128", SFTP_CIPHER_CAST128},  {"cast128-cbc", SFTP_CIPHER_CAST128},
    };
    std::string n = Lower(name);
    for (const auto& c : kCiphers)
        if (n == c.name) return c.type;
    return std::nullopt;
}

// The order is USER when it is set and non-empty, then the password entry of the real user id,
// then "root".
std::string DefaultUser() {
    if (const char* u = std::getenv("USER"); u && *u) return u;
    if (const passwd* pw = getpwuid(getuid())) return pw->pw_name;
    return "root";
}

// [user@]host[:path]; an IPv6 address goes in brackets so that its colons are not the path's.
std::string ParseDestination(const std::string& text, Options& o) {
    std::string rest = text;
    // The split uses the last '@', so "a@b@host" gives user "a@b" and host "host".
    size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        // The user part may hold '@' itself; the host part never does.
        o.user = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // "@host" is refused. The empty user has already been stored, but the error makes the
        // caller discard the options.
        if (o.user.empty()) return "empty user name in '" + text + "'";
    }
    std::string host;
    // A bracketed host is taken whole: "[::1]:/tmp" gives host "::1" and leaves ":/tmp" in rest.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return "missing ']' in '" + text + "'";
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        // "[::1]x" is refused because only a colon may follow the bracket.
        if (!rest.empty() && rest[0] != ':') return "unexpected text after ']' in '" + text + "'";
    } else {
        // An unbracketed host ends at the first colon, so "h:a:b" gives host "h" and rest ":a:b",
        // and later the path "a:b".
        size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : rest.substr(colon);
    }
    if (host.empty()) return "no host name in '" + text + "'";
    o.host = host;
    // rest is empty or starts with ':'. "host:" leaves path unset, so a bare colon behaves like no
    // path at all.
    if (!rest.empty() && rest.size() > 1) o.path = rest.substr(1);
    // An empty string means success; any other text is the complaint.
    return {};
}

}  // namespace

std::string ApplySetting(Options& o, const std::string& setting) {
    // The name ends at the first '=', blank or tab, and the value starts after the whole run of
    // them. So "Port=22", "Port 22" and "Port = 22" all work, while "Port=" gives an empty value
    // that Number refuses.
    size_t split = setting.find_first_of("= \t");
    if (split == std::string::npos) return "'" + setting + "' has no value (use Name=value)";
    std::string name = Lower(setting.substr(0, split));
    size_t valueAt = setting.find_first_not_of("= \t", split);
    std::string value = valueAt == std::string::npos ? std::string() : setting.substr(valueAt);
    // Complaints quote the name as the user typed it, not the lowered form.
    auto bad = [&] { return "bad value '" + value + "' for " + setting.substr(0, split); };

    if (name == "stricthostkeychecking") {
        std::string v = Lower(value);
        if (v == "yes" || v == "true") o.hostKeyPolicy = HostKeyPolicy::Yes;
        else if (v == "ask") o.hostKeyPolicy = HostKeyPolicy::Ask;
        else if (v == "accept-new") o.hostKeyPolicy = HostKeyPolicy::AcceptNew;
        else if (v == "no" || v == "off" || v == "false") o.hostKeyPolicy = HostKeyPolicy::No;
        else return bad() + " (yes, no, ask or accept-new)";
    } else if (name == "userknownhostsfile" || name == "globalknownhostsfile") {
        std::vector<std::string> files = SplitBlanks(value);
        if (files.empty()) return bad();
        // Only a lone "none" clears the list, meaning no file. "none other" is kept as two file
        // names.
        if (files.size() == 1 && Lower(files[0]) == "none") files.clear();
        (name == "userknownhostsfile" ? o.userKnownHosts : o.globalKnownHosts) = files;
    } else if (name == "connecttimeout") {
        // The timeout must be a whole number of seconds from 1 to 32767, so 0 cannot be set here
        // and keeps the Options default.
        auto n = Number(value, 1, 32767);
        if (!n) return bad() + " (seconds, 1 to 32767)";
        o.connectTimeout = int(*n);
    } else if (name == "proxytype") {
        static const struct {
            const char* name;
            int32_t type;
        } kTypes[] = {{"none", SFTP_PROXY_NONE},     {"socks4", SFTP_PROXY_SOCKS4}, {"socks4a", SFTP_PROXY_SOCKS4A},
                      {"socks5", SFTP_PROXY_SOCKS5}, {"http", SFTP_PROXY_HTTP},     {"relay", SFTP_PROXY_RELAY}};
        std::string v = Lower(value);
        bool found = false;
        // The loop does not stop at a match, but the names are distinct, so at most one entry
        // assigns.
        for (const auto& t : kTypes)
            if (v == t.name) o.proxyType = t.type, found = true;
        if (!found) return bad() + " (socks4, socks4a, socks5, http, relay or none)";
    } else if (name == "proxyhost") {
        o.proxyHost = value;
    } else if (name == "proxyport") {
        auto n = Number(value, 1, 65535);
        if (!n) return bad();
        o.proxyPort = uint16_t(*n);
    } else if (name == "proxyuser") {
        o.proxyUser = value;
    } else if (name == "compression" || name == "modernalgorithms" || name == "textmode") {
        // The three switches share one check; the nested conditional picks which member receives
        // the value.
        auto b = YesNo(value);
        if (!b) return bad() + " (yes or no)";
        (name == "compression" ? o.compression : name == "textmode" ? o.textMode : o.modernAlgorithms) = *b;
    } else if (name == "port") {
        auto n = Number(value, 1, 65535);
        if (!n) return bad();
        o.port = uint16_t(*n);
    } else if (name == "user") {
        o.user = value;
    } else if (name == "identityfile") {
        // The identity file is tilde-expanded here, as the known-hosts lists are through
        // SplitBlanks.
        o.identityFile = ExpandTilde(value);
    } else {
        // An unknown name is reported in its original case.
        return "unsupported option '" + setting.substr(0, split) + "'";
    }
    return {};
}

std::string UsageLine() {
    return "usage: velsftp [-Cqv] [-B buffer_size] [-b batchfile] [-c cipher] [-i identity_file]\n"
           "               [-o option=value] [-P port] [-R max_requests] [user@]host[:path]\n"
           "       velsftp [options] [user@]host:remote_file [local_path]\n";
}

// The names and ranges in this text are fixed strings; changing a limit in ParseCommandLine or
// ApplySetting leaves them as they are.
std::string HelpText() {
    return UsageLine() +
           "\n"
           "An SFTP client: an interactive shell, a batch of commands, or one download.\n"
           "\n"
           "Options:\n"
           "  -B buffer_size   bytes per read or write request (default 32768)\n"
           "  -b batchfile     run the commands in batchfile ('-' reads standard input); a failing\n"
           "                   command ends the run unless its line starts with '-'. Nothing is\n"
           "                   asked on the terminal: log in with a key or VELSFTP_PASSWORD\n"
           "  -C               compress the connection (Compression=yes)\n"
           "  -c cipher        offer only this cipher family: 3des-cbc, aes (any AES-CBC),\n"
           "                   aes128-cbc, aes192-cbc, aes256-cbc, blowfish-cbc, cast128-cbc, any\n"
           "  -i identity_file log in with this private key (default: the first of\n"
           "                   ~/.ssh/id_ed25519, id_ecdsa, id_rsa, id_dsa that exists)\n"
           "  -o option=value  a setting from the list below\n"
           "  -P port          the server's port (default 22)\n"
           "  -q               quiet: no progress meter, no informational messages\n"
           "  -R max_requests  read or write requests kept in flight per transfer (1 to 1024)\n"
           "  -v               verbose: tell what happens while connecting\n"
           "  --help           this text;  --version  the version of velsftp and the library\n"
           "\n"
           "Settings (-o):\n"
           "  StrictHostKeyChecking=yes|no|ask|accept-new   (default ask)\n"
           "      yes: refuse a host whose key is not in the known-hosts files; ask: ask on the\n"
           "      terminal; accept-new: remember new hosts silently; no: remember new hosts and\n"
           "      connect despite a changed key (warned about). A changed key is refused\n"
           "      otherwise, naming the file and line to fix.\n"
           "  UserKnownHostsFile=FILE [FILE...]   (default ~/.ssh/known_hosts; the first receives\n"
           "      accepted keys)\n"
           "  GlobalKnownHostsFile=FILE [FILE...] (default /etc/ssh/ssh_known_hosts; read only)\n"
           "  ConnectTimeout=SECONDS  give up connecting after this long without an answer\n"
           "  ProxyType=socks4|socks4a|socks5|http|relay|none, ProxyHost=HOST, ProxyPort=PORT,\n"
           "      ProxyUser=USER (its password from VELSFTP_PROXY_PASSWORD)\n"
           "  Compression=yes|no, ModernAlgorithms=yes|no (default yes: today's algorithms first),\n"
           "  TextMode=yes|no (convert line ends: CR LF here, LF on the server)\n"
           "  Port=PORT, User=NAME, IdentityFile=FILE\n"
           "\n"
           "Environment:\n"
           "  VELSFTP_PASSWORD    the login password (otherwise asked on the terminal, without echo)\n"
           "  VELSFTP_PASSPHRASE  the identity file's passphrase (otherwise asked likewise)\n"
           "  VELSFTP_PROXY_PASSWORD  the proxy's password\n"
           "\n"
           "Commands (type 'help' in the shell): ls [-l] [-a] [path], cd, lcd, pwd, lpwd,\n"
           "  get [-r] [-a] remote [local], reget, put [-r] [-a] local [remote], reput, mkdir,\n"
           "  rmdir, rm, rename, chmod mode path, stat path, progress, help, bye/exit/quit, !command\n"
           "\n"
           "Exit status: 0 when everything succeeded, 1 when a command failed (or the command line\n"
           "was wrong), 255 when the connection could not be made.\n";
}

CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine r;
    Options& o = r.options;
    // The lambda returns a copy of r, so each error exit hands back whatever options were read so
    // far together with the message.
    auto usage = [&](const std::string& why) {
        r.run = false;
        r.exitStatus = 1;
        r.messageIsError = true;
        r.message = "velsftp: " + why + "\n" + UsageLine();
        return r;
    };

    // "--help" and "-h" both come back as 'h'. 'V' is not in the short-option string, so
    // "--version" is its only spelling.
    static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
    std::vector<std::string> settings;
    // The defaults are set before the settings run, so a known-hosts setting replaces them instead
    // of adding to them.
    o.userKnownHosts = {ExpandTilde("~/.ssh/known_hosts")};
    o.globalKnownHosts = {"/etc/ssh/ssh_known_hosts"};
    // With opterr at 0 getopt prints nothing itself, and the ':' after '+' makes a missing value
    // return ':' instead of '?', which gives the two separate messages below. Resetting optind
    // allows a fresh scan.
    opterr = 0;
    optind = 1;
    int c;
    // '+': options stop at the destination, as the arguments after it are paths.
    while ((c = getopt_long(argc, argv, "+:P:i:b:o:c:CB:R:qvh", kLong, nullptr)) != -1) {
        // optarg is null for options without a value.
        std::string arg = optarg ? optarg : "";
        switch (c) {
            case 'P': {
                auto n = Number(arg, 1, 65535);
                if (!n) return usage("bad port '" + arg + "'");
                o.port = uint16_t(*n);
                break;
            }
            case 'i': o.identityFile = ExpandTilde(arg); break;
            case 'b': o.batchFile = arg; break;
            case 'o': settings.push_back(arg); break;
            case 'c': {
                auto t = CipherTypeOf(arg);
                if (!t) return usage("unknown cipher '" + arg + "'");
                o.cipherType = *t;
                break;
            }
            case 'C': o.compression = true; break;
            case 'B': {
                // 1 << 20 is 1048576, the upper limit named in the message.
                auto n = Number(arg, 1, 1 << 20);
                if (!n) return usage("bad buffer size '" + arg + "' (1 to 1048576)");
                o.bufferSize = int32_t(*n);
                break;
            }
            case 'R': {
                auto n = Number(arg, 1, SFTP_MAX_REQUESTS_LIMIT);
                if (!n) return usage("bad request count '" + arg + "' (1 to 1024)");
                o.maxRequests = int32_t(*n);
                break;
            }
            case 'q': o.quiet = true; break;
            // Each -v adds one, so "-vv" gives 2.
            case 'v': ++o.verbose; break;
            case 'h':
                // Help leaves run false with exit status 0 and an empty error flag, so it prints
                // to standard output. The rest of argv is not read.
                r.message = HelpText();
                return r;
            case 'V':
                r.showVersion = true;
                return r;
            case ':': return usage(std::string("option -") + char(optopt) + " needs a value");
            default: return usage(std::string("unknown option -") + char(optopt));
        }
    }
    // Settings apply after the plain options, in their order; a user in the destination wins.
    for (const auto& s : settings)
        if (std::string why = ApplySetting(o, s); !why.empty()) return usage(why);

    std::vector<std::string> rest(argv + optind, argv + argc);
    if (rest.empty()) return usage("no destination");
    // A User setting is held aside and o.user is cleared, so a user in the destination shows up as
    // a non-empty o.user. With "-o User=bob alice@h" the user is alice; with "-o User=bob h" it is
    // bob; with neither, DefaultUser.
    std::string userBefore = o.user;
    o.user.clear();
    if (std::string why = ParseDestination(rest[0], o); !why.empty()) return usage(why);
    if (o.user.empty()) o.user = userBefore.empty() ? DefaultUser() : userBefore;
    if (rest.size() > 2) return usage("too many arguments");
    if (rest.size() == 2) {
        // A second operand is allowed only after a remote path: "h:f /tmp" is accepted, "h /tmp"
        // is refused.
        if (!o.path) return usage("a local path follows only host:remote_file");
        o.localTarget = rest[1];
    }
    if (o.batchFile && o.localTarget) return usage("-b and a one-file download do not go together");
    r.run = true;
    return r;
}

}  // namespace velsftp
