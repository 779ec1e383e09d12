/*
 * Runs the interactive commands of an SFTP session against a remote client. Start resolves the
 * login directory first, and every relative remote path is then joined to cwd. Execute cleans up a
 * line, sends "!" lines to a local shell, splits the rest into words and passes them to Dispatch,
 * which calls the handler for the command name. Handlers expand patterns, call the client and
 * report errors through Fail, which prints to stderr and returns false. Interrupt sets a flag;
 * loops check it between items, and the transfer progress callback checks it during a transfer.
 */
#include "CShell.h"

#include <fnmatch.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "CConnector.h"
#include "CProgressMeter.h"
#include "Paths.h"
#include "Terminal.h"

namespace velsftp {

namespace vs = velunor::sftp;
namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t interruptRequested = 0;

// Drives help and the usage text shown on argument errors. The two OperandKind values tag a
// command's first operand and its later operands as remote, local or neither. "!" is handled by
// Execute before Dispatch is reached.
const std::vector<CommandInfo> kCommands = {
    {"bye", "bye", "leave velsftp", OperandKind::None, OperandKind::None},
    {"cd", "cd [path]", "change the remote directory (to the login directory without a path)", OperandKind::Remote,
     OperandKind::None},
    {"chmod", "chmod mode path", "set the permission bits (octal) of remote paths", OperandKind::None,
     OperandKind::Remote},
    {"exit", "exit", "leave velsftp", OperandKind::None, OperandKind::None},
    {"get", "get [-r] [-a] remote [local]", "download files; -r whole trees, -a resume partial files",
     OperandKind::Remote, OperandKind::Local},
    {"help", "help", "show this list", OperandKind::None, OperandKind::None},
    {"lcd", "lcd [path]", "change the local directory (to $HOME without a path)", OperandKind::Local,
     OperandKind::None},
    {"lpwd", "lpwd", "show the local directory", OperandKind::None, OperandKind::None},
    {"ls", "ls [-l] [-a] [-1] [path]", "list a remote directory; -l long form, -a hidden names too",
     OperandKind::Remote, OperandKind::None},
    {"mkdir", "mkdir path", "create a remote directory", OperandKind::Remote, OperandKind::None},
    {"progress", "progress", "switch the progress meter on or off", OperandKind::None, OperandKind::None},
    {"put", "put [-r] [-a] local [remote]", "upload files; -r whole trees, -a resume partial files",
     OperandKind::Local, OperandKind::Remote},
    {"pwd", "pwd", "show the remote directory", OperandKind::None, OperandKind::None},
    {"quit", "quit", "leave velsftp", OperandKind::None, OperandKind::None},
    {"reget", "reget [-r] remote [local]", "get -a: resume downloads", OperandKind::Remote, OperandKind::Local},
    {"rename", "rename old new", "rename a remote path", OperandKind::Remote, OperandKind::Remote},
    {"reput", "reput [-r] local [remote]", "put -a: resume uploads", OperandKind::Local, OperandKind::Remote},
    {"rm", "rm path ...", "remove remote files", OperandKind::Remote, OperandKind::Remote},
    {"rmdir", "rmdir path", "remove an empty remote directory", OperandKind::Remote, OperandKind::None},
    {"stat", "stat path", "show the attributes of a remote path", OperandKind::Remote, OperandKind::None},
    {"!", "!command", "run a command in a local shell (! alone: an interactive shell)", OperandKind::None,
     OperandKind::None},
};

// Without a mode there is no way to tell, so the entry is not treated as a link.
bool IsSymlink(const vs::Entry& e) { return e.mode && (*e.mode & 0170000u) == 0120000u; }
// An entry with no mode counts as regular unless it is flagged as a directory.
bool IsRegular(const vs::Entry& e) { return !e.is_directory && (!e.mode || (*e.mode & 0170000u) == 0100000u); }

// The first letter comes from the file-type field and stays '?' for a type not in the switch. Each
// of the nine permission bits, from bit 8 down to bit 0, either keeps its letter or becomes '-'.
// For example, 0100644 gives "-rw-r--r--".
std::string ModeText(uint32_t mode) {
    std::string s = "?rwxrwxrwx";
    switch (mode & 0170000u) {
        case 0040000u: s[0] = 'd'; break;
        case 0100000u: s[0] = '-'; break;
        case 0120000u: s[0] = 'l'; break;
        case 0020000u: s[0] = 'c'; break;
        case 0060000u: s[0] = 'b'; break;
        case 0010000u: s[0] = 'p'; break;
        case 0140000u: s[0] = 's'; break;
    }
    for (int i = 0; i < 9; ++i)
        if ((mode & (1u << (8 - i))) == 0) s[size_t(1 + i)] = '-';
    return s;
}

// Times are always shown in UTC, so the output does not depend on the local time zone.
std::string TimeText(vs::TimePoint t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// path below dir, without dir's part.
std::string RelativeTo(const std::string& dir, const std::string& path) {
    // The root is special-cased so that the prefix is "/" and not "//". For example, dir "/home/a"
    // and path "/home/a/x/y" give "x/y"; a path outside dir comes back whole.
    const std::string prefix = dir == "/" ? dir : dir + "/";
    return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

// Follows links, so a link to a directory counts. A path that cannot be stat'ed counts as not a
// directory.
bool LocalIsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The progress meter starts switched on unless quiet was requested.
CShell::CShell(vs::Client& c, const Options& o) : client(c), options(o), progress(!o.quiet) {}

const std::vector<CommandInfo>& CShell::Commands() { return kCommands; }

const CommandInfo* CShell::FindCommand(const std::string& name) {
    for (const auto& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// Only sets the flag. The running command stops at its next check or at the next progress
// callback.
void CShell::Interrupt() { interruptRequested = 1; }

// Must succeed before any command runs: home and cwd start empty, and every relative remote path
// is built on cwd.
bool CShell::Start() {
    try {
        home = client.realpath(".");
    } catch (const vs::Error& e) {
        return Fail("cannot learn the login directory", e);
    }
    cwd = home;
    return true;
}

// With no local name, a plain path that is a remote directory becomes a cd. Anything else is
// downloaded, and *downloaded tells the caller which one happened.
bool CShell::OpenDestinationPath(const std::string& path, const std::optional<std::string>& local, bool* downloaded) {
    *downloaded = false;
    // Patterns on the command line are meant as patterns, so the text is the pattern as is.
    Word word{path, path};
    // A pattern is never treated as a cd target, even if it names a single directory.
    if (!local && !HasGlob(path) && RemoteIsDirectory(RemoteJoin(cwd, path))) {
        std::vector<Word> args = {word};
        return ChangeDirectory(args);
    }
    *downloaded = true;
    std::vector<Word> args = {word};
    // The local name is escaped so that it is taken literally and not expanded.
    if (local) args.push_back(Word{*local, GlobEscape(*local)});
    return Get(args, false);
}

// Always returns false, so callers can write "return Fail(...)" or "ok = Fail(...) && ok".
bool CShell::Fail(const std::string& what, const vs::Error& e) {
    std::fprintf(stderr, "velsftp: %s: %s\n", what.c_str(), DescribeError(e).c_str());
    return false;
}

bool CShell::Fail(const std::string& text) {
    std::fprintf(stderr, "velsftp: %s\n", text.c_str());
    return false;
}

bool CShell::Execute(const std::string& rawLine) {
    // Cleared for every line, so a Ctrl-C during an earlier command does not cancel this one.
    interruptRequested = 0;
    std::string line = rawLine;
    size_t start = line.find_first_not_of(" \t");
    // Blank lines and lines starting with '#' succeed and do nothing.
    if (start == std::string::npos || line[start] == '#') return true;
    line = line.substr(start);
    // Checked before word splitting, so the shell gets the rest of the line with its own quoting
    // untouched.
    if (line[0] == '!') return Shell(line.substr(1));
    Words w = SplitWords(line);
    if (!w.error.empty()) return Fail(w.error);
    if (w.words.empty()) return true;
    std::string name = w.words[0].text;
    std::vector<Word> args(w.words.begin() + 1, w.words.end());
    // Flushes before and after, so buffered output cannot come out of order with messages written
    // to stderr.
    std::fflush(stdout);
    bool ok = Dispatch(name, args);
    std::fflush(stdout);
    return ok;
}

bool CShell::Dispatch(const std::string& name, std::vector<Word>& args) {
    // Returns true when there are no arguments. Otherwise it prints the error and returns false.
    auto noArgs = [&] { return args.empty() || Fail(name + " takes no arguments"); };
    if (name == "bye" || name == "exit" || name == "quit") {
        quit = true;
        return true;
    }
    if (name == "get") return Get(args, false);
    if (name == "reget") return Get(args, true);
    if (name == "put") return Put(args, false);
    if (name == "reput") return Put(args, true);
    if (name == "ls") return List(args);
    if (name == "cd") return ChangeDirectory(args);
    if (name == "lcd") return LocalChangeDirectory(args);
    if (name == "pwd") {
        if (!noArgs()) return false;
        std::printf("Remote working directory: %s\n", cwd.c_str());
        return true;
    }
    if (name == "lpwd") {
        if (!noArgs()) return false;
        std::error_code ec;
        fs::path here = fs::current_path(ec);
        if (ec) return Fail("lpwd: " + ec.message());
        std::printf("Local working directory: %s\n", here.c_str());
        return true;
    }
    if (name == "mkdir") return MakeDirectory(args);
    if (name == "rmdir") return RemoveDirectory(args);
    if (name == "rm") return Remove(args);
    if (name == "rename") return Rename(args);
    if (name == "chmod") return ChangeMode(args);
    if (name == "stat") return Stat(args);
    if (name == "progress") {
        if (!noArgs()) return false;
        progress = !progress;
        std::printf("Progress meter %s\n", progress ? "enabled" : "disabled");
        return true;
    }
    // "?" is accepted as another name for help, although the table does not list it.
    if (name == "help" || name == "?") return noArgs() && Help();
    return Fail("unknown command '" + name + "' (type help for the list)");
}

// Removes leading flag words such as "-ra" from args and sets their letters in f. Letters can be
// combined in one word. Any letter not in allowed fails the whole command. The 'a' letter means
// resume for transfer commands and "show hidden names" for ls.
bool CShell::TakeFlags(const std::string& command, std::vector<Word>& args, const std::string& allowed, Flags& f) {
    // A lone "-" is an operand. A word is a flag only if both its text and its pattern start with
    // '-'. Flags stop at the first operand.
    while (!args.empty() && args[0].text.size() > 1 && args[0].text[0] == '-' && args[0].pattern[0] == '-') {
        // "--" ends the flags, so the next word is an operand even if it starts with '-'.
        if (args[0].text == "--") {
            args.erase(args.begin());
            break;
        }
        for (char c : args[0].text.substr(1)) {
            if (allowed.find(c) == std::string::npos) return Fail(command + ": unknown flag -" + std::string(1, c));
            if (c == 'r') f.recursive = true;
            else if (c == 'a' && (command == "get" || command == "put" || command == "reget" || command == "reput"))
                f.resume = true;
            else if (c == 'a') f.all = true;
            else if (c == 'l') f.longList = true;
            else if (c == '1') f.onePerLine = true;
        }
        args.erase(args.begin());
    }
    return true;
}

// Turns one word into remote paths. A word without a pattern gives exactly one path joined to cwd,
// with no entry and no check that it exists. A pattern is walked one component at a time from the
// root. Only pattern components list directories, and their matches keep the listed entry.
bool CShell::ExpandRemote(const Word& word, std::vector<RemoteItem>& out) {
    out.clear();
    if (!HasGlob(word.pattern)) {
        out.push_back({RemoteJoin(cwd, word.text), std::nullopt});
        return true;
    }
    // A relative pattern is anchored at cwd. cwd is escaped so that its own characters match only
    // literally.
    std::string pattern = word.pattern[0] == '/' ? word.pattern : GlobEscape(cwd) + "/" + word.pattern;
    std::vector<std::string> parts;
    // Splits at '/' and drops empty components, so "a//b" and a trailing slash need no special
    // case.
    for (size_t at = 0; at < pattern.size();) {
        size_t slash = pattern.find('/', at);
        if (slash == std::string::npos) slash = pattern.size();
        if (slash > at) parts.push_back(pattern.substr(at, slash - at));
        at = slash + 1;
    }
    std::vector<RemoteItem> current = {{"/", std::nullopt}};
    bool expanded = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        // A literal component is appended unescaped. Its listed entry is dropped, because the
        // joined path has not been checked.
        if (!HasGlob(parts[i])) {
            for (auto& c : current) {
                c.path = RemoteJoin(c.path, GlobUnescape(parts[i]));
                c.entry.reset();
            }
            continue;
        }
        expanded = true;
        std::vector<RemoteItem> next;
        for (const auto& c : current) {
            std::vector<vs::Entry> entries = ListQuietly(c.path);
            std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
            for (auto& e : entries) {
                // A leading dot is matched only by a pattern that starts with one, as in a shell.
                if (fnmatch(parts[i].c_str(), e.name.c_str(), FNM_PERIOD) != 0) continue;
                // Components before the last one must be directories, or links that may lead to
                // one.
                if (!last && !e.is_directory && !IsSymlink(e)) continue;
                next.push_back({RemoteJoin(c.path, e.name), std::move(e)});
            }
        }
        current = std::move(next);
        if (current.empty()) break;
    }
    // If any entry is empty, all of them are, because the last component was literal.
    if (expanded && !current.empty() && !current.front().entry) {
        // Names after the last pattern ("*/report.txt") count only where they exist.
        std::vector<RemoteItem> existing;
        for (auto& c : current) {
            try {
                vs::Attributes a = client.lstat(c.path);
                vs::Entry e;
                e.name = BaseName(c.path);
                e.size = a.size;
                e.is_directory = a.is_directory();
                e.mode = a.mode;
                e.modified = a.modified;
                e.accessed = a.accessed;
                existing.push_back({c.path, std::move(e)});
            } catch (const vs::Error&) {
                // Not there: no match.
            }
        }
        current = std::move(existing);
    }
    if (current.empty()) return Fail("no remote match for '" + word.text + "'");
    out = std::move(current);
    return true;
}

// A word without a pattern gives its tilde-expanded text, not checked for existence. Pattern
// matches come from glob, sorted, and having none is an error.
bool CShell::ExpandLocal(const Word& word, std::vector<std::string>& out) {
    out.clear();
    std::string text = ExpandTilde(word.text);
    if (!HasGlob(word.pattern)) {
        out.push_back(text);
        return true;
    }
    glob_t g {};
    // Uses the pattern form, not the text, so escaped characters match literally.
    int r = glob(word.pattern.c_str(), GLOB_TILDE, nullptr, &g);
    if (r == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
    globfree(&g);
    if (out.empty()) return Fail("no local match for '" + word.text + "'");
    return true;
}

// A directory that cannot be listed adds no matches and is not reported as an error.
std::vector<vs::Entry> CShell::ListQuietly(const std::string& path) {
    try {
        return client.list(path);
    } catch (const vs::Error&) {
        return {};
    }
}

// Any error, including a missing path, gives false.
bool CShell::RemoteIsDirectory(const std::string& path) {
    try {
        return client.stat(path).is_directory();
    } catch (const vs::Error&) {
        return false;
    }
}

// Downloads one word's matches. With no local name, each match goes to its base name in the local
// working directory. An existing local directory receives the matches inside it. Any other local
// name is the file to write, and it is allowed only when exactly one source matches. Every source
// is attempted even after a failure.
bool CShell::Get(std::vector<Word>& args, bool resume) {
    const char* name = resume ? "reget" : "get";
    Flags f;
    if (!TakeFlags(name, args, "ra", f)) return false;
    // reget always resumes; get resumes only with -a.
    resume = resume || f.resume;
    if (args.empty() || args.size() > 2) return Fail(std::string("usage: ") + FindCommand(name)->usage);
    std::vector<RemoteItem> sources;
    if (!ExpandRemote(args[0], sources)) return false;
    std::string local = args.size() == 2 ? ExpandTilde(args[1].text) : std::string();
    bool localIsDir = !local.empty() && LocalIsDirectory(local);
    if (sources.size() > 1 && !local.empty() && !localIsDir)
        return Fail(std::string(name) + ": '" + local + "' is not a directory, and several files match");
    bool ok = true;
    for (const auto& src : sources) {
        if (interruptRequested) return false;
        std::string target = local.empty() ? BaseName(src.path) : localIsDir ? LocalJoin(local, BaseName(src.path)) : local;
        // Without a listed entry, the path is stat'ed only under -r. Without -r, such a path goes
        // straight to DownloadFile.
        bool isDir = src.entry ? src.entry->is_directory || (IsSymlink(*src.entry) && RemoteIsDirectory(src.path))
                               : f.recursive && RemoteIsDirectory(src.path);
        if (isDir && f.recursive) {
            // The call comes before "&& ok" so that it runs even after an earlier failure.
            ok = DownloadTree(src.path, target, resume) && ok;
        } else if (isDir || (src.entry && !IsRegular(*src.entry) && !IsSymlink(*src.entry))) {
            ok = Fail("skipping " + src.path + ": not a regular file" + (isDir ? " (get -r copies directories)" : "")) &&
                 ok;
        } else {
            ok = DownloadFile(src.path, target, resume) && ok;
        }
    }
    return ok;
}

bool CShell::DownloadFile(const std::string& remote, const std::string& local, bool resume) {
    if (!options.quiet) std::printf("Fetching %s to %s\n", remote.c_str(), local.c_str());
    std::fflush(stdout);
    CProgressMeter meter(BaseName(remote), stdout, progress);
    struct stat st {};
    // Resuming from an existing local file counts its size as already done, so the rate reflects
    // only the new bytes.
    if (resume && stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) meter.StartAt(uint64_t(st.st_size));
    return Transfer(meter, resume, "get " + remote,
                    [&](const vs::TransferOptions& t) { client.get(remote, local, t); });
}

// Copies a remote directory into a local one in name order. The local directory is created if
// missing, but its parent must already exist. Skipped entries print a message without counting as
// failures.
bool CShell::DownloadTree(const std::string& remote, const std::string& local, bool resume) {
    std::error_code ec;
    if (!LocalIsDirectory(local) && !fs::create_directory(local, ec))
        return Fail("cannot create the local directory " + local + ": " + ec.message());
    std::vector<vs::Entry> entries;
    try {
        entries = client.list(remote);
    } catch (const vs::Error& e) {
        return Fail("ls " + remote, e);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    bool ok = true;
    for (const auto& e : entries) {
        if (interruptRequested) return false;
        std::string from = RemoteJoin(remote, e.name);
        std::string to = LocalJoin(local, e.name);
        if (e.is_directory) {
            ok = DownloadTree(from, to, resume) && ok;
        } else if (IsSymlink(e)) {
            // A link is copied as the file it leads to; a link to a directory is not followed,
            // as it may lead back up the tree.
            try {
                // Follows the link. Only a link to a regular file is downloaded.
                vs::Attributes a = client.stat(from);
                if (a.is_regular()) ok = DownloadFile(from, to, resume) && ok;
                else std::fprintf(stderr, "velsftp: skipping %s: a link to a directory\n", from.c_str());
            } catch (const vs::Error& err) {
                ok = Fail("stat " + from, err) && ok;
            }
        } else if (IsRegular(e)) {
            ok = DownloadFile(from, to, resume) && ok;
        } else {
            std::fprintf(stderr, "velsftp: skipping %s: not a regular file\n", from.c_str());
        }
    }
    return ok;
}

// Uploads one word's local matches. With only a source, the target is cwd. With a target that is a
// remote directory, each source goes inside it under its base name. Any other target is the exact
// remote name, and it is allowed only for a single source.
bool CShell::Put(std::vector<Word>& args, bool resume) {
    const char* name = resume ? "reput" : "put";
    Flags f;
    if (!TakeFlags(name, args, "ra", f)) return false;
    resume = resume || f.resume;
    if (args.empty() || args.size() > 2) return Fail(std::string("usage: ") + FindCommand(name)->usage);
    std::vector<std::string> sources;
    if (!ExpandLocal(args[0], sources)) return false;
    std::string target = args.size() == 2 ? RemoteJoin(cwd, args[1].text) : cwd;
    // With one argument the target is cwd, which is taken as a directory without checking.
    bool targetIsDir = args.size() == 1 || RemoteIsDirectory(target);
    if (sources.size() > 1 && !targetIsDir)
        return Fail(std::string(name) + ": '" + target + "' is not a remote directory, and several files match");
    bool ok = true;
    for (const auto& src : sources) {
        if (interruptRequested) return false;
        std::string dest = targetIsDir ? RemoteJoin(target, BaseName(src)) : target;
        struct stat st {};
        // stat follows links, so a link to a file uploads as that file, and a link to a directory
        // needs -r like a directory.
        if (stat(src.c_str(), &st) != 0) {
            ok = Fail(std::string(name) + " " + src + ": " + std::strerror(errno)) && ok;
        } else if (S_ISDIR(st.st_mode)) {
            if (f.recursive) ok = UploadTree(src, dest, resume) && ok;
            else ok = Fail("skipping " + src + ": a directory (put -r copies directories)") && ok;
        } else if (!S_ISREG(st.st_mode)) {
            ok = Fail("skipping " + src + ": not a regular file") && ok;
        } else {
            ok = UploadFile(src, dest, resume) && ok;
        }
    }
    return ok;
}

bool CShell::UploadFile(const std::string& local, const std::string& remote, bool resume) {
    if (!options.quiet) std::printf("Uploading %s to %s\n", local.c_str(), remote.c_str());
    std::fflush(stdout);
    CProgressMeter meter(BaseName(local), stdout, progress);
    if (resume) {
        try {
            // The remote size is the resume offset, so the meter's rate counts only the bytes sent
            // now.
            meter.StartAt(client.stat(remote).size);
        } catch (const vs::Error&) {
            // Nothing there yet: the upload starts at 0.
        }
    }
    return Transfer(meter, resume, "put " + local,
                    [&](const vs::TransferOptions& t) { client.put(local, remote, t); });
}

// One get or put with the meter: Ctrl-C aborts it from the progress callback, and the meter's
// last line says whether it completed.
bool CShell::Transfer(CProgressMeter& meter, bool resume, const std::string& what,
                      const std::function<void(const vs::TransferOptions&)>& run) {
    // The meter is finished on every path out, so its line is always ended before the next output.
    vs::TransferOptions t;
    t.resume = resume;
    t.text = options.textMode;
    // During a transfer, the client is asked to abort only from this callback when Ctrl-C is seen.
    t.progress = [&](uint64_t done, uint64_t total) {
        meter.Update(done, total);
        if (interruptRequested) client.abort();
    };
    try {
        run(t);
    } catch (const vs::Error& e) {
        meter.Finish(false);
        return Fail(what, e);
    }
    meter.Finish(true);
    return true;
}

// Copies a local directory into a remote one in name order, creating the remote directory when it
// is missing. A failed mkdir stops this subtree only.
bool CShell::UploadTree(const std::string& local, const std::string& remote, bool resume) {
    if (!RemoteIsDirectory(remote)) {
        try {
            client.mkdir(remote);
        } catch (const vs::Error& e) {
            return Fail("mkdir " + remote, e);
        }
    }
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // Collects every entry first, so a read error stops the copy before anything in this directory
    // is sent.
    for (fs::directory_iterator it(local, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return Fail("cannot read the local directory " + local + ": " + ec.message());
    // directory_entry compares by path, which gives a stable name order.
    std::sort(entries.begin(), entries.end());
    bool ok = true;
    for (const auto& e : entries) {
        if (interruptRequested) return false;
        std::string name = e.path().filename().string();
        std::string to = RemoteJoin(remote, name);
        std::error_code typeError;
        // is_directory follows links, so this picks out links to directories, which are skipped so
        // the walk cannot loop. Errors from these tests make them false, and the entry falls
        // through to "not a regular file".
        if (e.is_symlink(typeError) && e.is_directory(typeError)) {
            std::fprintf(stderr, "velsftp: skipping %s: a link to a directory\n", e.path().c_str());
        } else if (e.is_directory(typeError)) {
            ok = UploadTree(e.path().string(), to, resume) && ok;
        } else if (e.is_regular_file(typeError)) {
            ok = UploadFile(e.path().string(), to, resume) && ok;
        } else {
            std::fprintf(stderr, "velsftp: skipping %s: not a regular file\n", e.path().c_str());
        }
    }
    return ok;
}

// On a terminal, names are filled row by row into columns as wide as the longest name plus two.
// Other output gets one name per line.
void CShell::PrintNames(const std::vector<std::string>& names) {
    if (names.empty()) return;
    if (!isatty(STDOUT_FILENO)) {
        for (const auto& n : names) std::printf("%s\n", n.c_str());
        return;
    }
    size_t width = 0;
    for (const auto& n : names) width = std::max(width, n.size());
    width += 2;
    // For example, a longest name of 10 gives a width of 12, and 80 columns give 6 names per row.
    // A single column is the minimum.
    size_t columns = std::max<size_t>(1, size_t(TerminalColumns(STDOUT_FILENO)) / width);
    for (size_t i = 0; i < names.size(); ++i) {
        // The last name of a row is not padded.
        bool endOfRow = (i + 1) % columns == 0 || i + 1 == names.size();
        std::printf("%-*s%s", endOfRow ? 0 : int(width), names[i].c_str(), endOfRow ? "\n" : "");
    }
}

// Lists a directory, a single file, or the matches of a pattern. Pattern matches are shown as
// typed (absolute or relative to cwd) and obey the pattern's own dot rule, so -a does not change
// them. Otherwise names are sorted and hidden names are dropped unless -a is given. The output is
// long form with -l, one name per line with -1, and columns otherwise.
bool CShell::List(std::vector<Word>& args) {
    Flags f;
    if (!TakeFlags("ls", args, "la1", f)) return false;
    if (args.size() > 1) return Fail("usage: ls [-l] [-a] [-1] [path]");
    auto longLine = [](const vs::Entry& e, const std::string& shownName) {
        // The server's own long line is used only when the shown name is the entry's name. A path
        // shown for a pattern match gets a line built here instead.
        if (!e.longname.empty() && shownName == e.name) return e.longname;
        std::string mode = e.mode ? ModeText(*e.mode) : (e.is_directory ? "d?????????" : "-?????????");
        char text[96];
        std::snprintf(text, sizeof text, "%s %12" PRIu64 " %s ", mode.c_str(), e.size, TimeText(e.modified).c_str());
        return std::string(text) + shownName;
    };

    std::vector<vs::Entry> entries;
    std::vector<std::string> shownNames;
    if (!args.empty() && HasGlob(args[0].pattern)) {
        std::vector<RemoteItem> matches;
        if (!ExpandRemote(args[0], matches)) return false;
        for (auto& m : matches) {
            // Shown as typed: a relative pattern lists names relative to the working directory.
            shownNames.push_back(args[0].pattern[0] == '/' ? m.path : RelativeTo(cwd, m.path));
            // Pattern matches always carry an entry, from the listing or from the lstat of the
            // final check.
            entries.push_back(*m.entry);
        }
    } else {
        std::string path = args.empty() ? cwd : RemoteJoin(cwd, args[0].text);
        try {
            entries = client.list(path);
        } catch (const vs::Error& e) {
            // Not a directory: a file is listed as itself.
            try {
                vs::Attributes a = client.stat(path);
                // A directory that exists but cannot be listed reports the listing error.
                if (a.is_directory()) return Fail("ls " + path, e);
                vs::Entry one;
                one.name = args[0].text;
                one.size = a.size;
                one.mode = a.mode;
                one.modified = a.modified;
                entries = {one};
            } catch (const vs::Error&) {
                return Fail("ls " + path, e);
            }
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        std::vector<vs::Entry> kept;
        for (auto& e : entries)
            if (f.all || e.name.empty() || e.name[0] != '.') kept.push_back(std::move(e));
        entries = std::move(kept);
        for (const auto& e : entries) shownNames.push_back(e.name);
    }
    if (f.longList) {
        for (size_t i = 0; i < entries.size(); ++i) std::printf("%s\n", longLine(entries[i], shownNames[i]).c_str());
    } else if (f.onePerLine) {
        for (const auto& n : shownNames) std::printf("%s\n", n.c_str());
    } else {
        PrintNames(shownNames);
    }
    return true;
}

// The path is made canonical first, and cwd changes only after it is confirmed to be a directory.
// A failure leaves cwd as it was.
bool CShell::ChangeDirectory(std::vector<Word>& args) {
    if (args.size() > 1) return Fail("usage: cd [path]");
    std::string path = args.empty() ? home : RemoteJoin(cwd, args[0].text);
    try {
        std::string real = client.realpath(path);
        if (!client.stat(real).is_directory()) return Fail("cd " + path + ": not a directory");
        cwd = real;
    } catch (const vs::Error& e) {
        return Fail("cd " + path, e);
    }
    return true;
}

bool CShell::LocalChangeDirectory(std::vector<Word>& args) {
    if (args.size() > 1) return Fail("usage: lcd [path]");
    // Changes the working directory of the whole process, which relative local paths in get and
    // put are based on. Without a path it goes to ~.
    std::string path = ExpandTilde(args.empty() ? "~" : args[0].text);
    if (chdir(path.c_str()) != 0) return Fail("lcd " + path + ": " + std::strerror(errno));
    return true;
}

bool CShell::MakeDirectory(std::vector<Word>& args) {
    if (args.size() != 1) return Fail("usage: mkdir path");
    std::string path = RemoteJoin(cwd, args[0].text);
    try {
        client.mkdir(path);
    } catch (const vs::Error& e) {
        return Fail("mkdir " + path, e);
    }
    return true;
}

bool CShell::RemoveDirectory(std::vector<Word>& args) {
    if (args.size() != 1) return Fail("usage: rmdir path");
    std::string path = RemoteJoin(cwd, args[0].text);
    try {
        client.rmdir(path);
    } catch (const vs::Error& e) {
        return Fail("rmdir " + path, e);
    }
    return true;
}

// Each word is expanded and removed on its own, and a failure does not stop the rest. Paths are
// printed only when one word matches several.
bool CShell::Remove(std::vector<Word>& args) {
    if (args.empty()) return Fail("usage: rm path");
    bool ok = true;
    for (const auto& word : args) {
        std::vector<RemoteItem> items;
        if (!ExpandRemote(word, items)) {
            ok = false;
            continue;
        }
        for (const auto& item : items) {
            if (!options.quiet && items.size() > 1) std::printf("Removing %s\n", item.path.c_str());
            try {
                client.remove(item.path);
            } catch (const vs::Error& e) {
                ok = Fail("rm " + item.path, e) && ok;
            }
        }
    }
    return ok;
}

bool CShell::Rename(std::vector<Word>& args) {
    if (args.size() != 2) return Fail("usage: rename old new");
    std::string from = RemoteJoin(cwd, args[0].text);
    std::string to = RemoteJoin(cwd, args[1].text);
    try {
        client.rename(from, to);
    } catch (const vs::Error& e) {
        return Fail("rename " + from + " " + to, e);
    }
    return true;
}

bool CShell::ChangeMode(std::vector<Word>& args) {
    if (args.size() < 2) return Fail("usage: chmod mode path");
    const std::string& text = args[0].text;
    char* end = nullptr;
    // Parsed as octal: "755" gives 0755. "8" fails, because parsing stops at the '8' and leaves
    // text behind.
    unsigned long mode = std::strtoul(text.c_str(), &end, 8);
    // The text must be non-empty and fully consumed, and only the permission, set-id and sticky
    // bits (up to 07777) are allowed.
    if (text.empty() || *end != '\0' || mode > 07777) return Fail("chmod: bad mode '" + text + "' (octal, e.g. 644)");
    bool ok = true;
    for (size_t i = 1; i < args.size(); ++i) {
        std::vector<RemoteItem> items;
        if (!ExpandRemote(args[i], items)) {
            ok = false;
            continue;
        }
        for (const auto& item : items) {
            try {
                client.chmod(item.path, uint32_t(mode));
            } catch (const vs::Error& e) {
                ok = Fail("chmod " + item.path, e) && ok;
            }
        }
    }
    return ok;
}

bool CShell::Stat(std::vector<Word>& args) {
    if (args.size() != 1) return Fail("usage: stat path");
    std::string path = RemoteJoin(cwd, args[0].text);
    vs::Attributes a;
    try {
        // lstat, so a link reports itself and not its target.
        a = client.lstat(path);
    } catch (const vs::Error& e) {
        return Fail("stat " + path, e);
    }
    const char* type = a.is_directory() ? "directory" : a.is_regular() ? "regular file" : a.is_symlink() ? "symbolic link" : "other";
    // Shows the permission bits in octal, and the full mode, type included, as letters.
    std::printf("%s\n  type: %s\n  size: %" PRIu64 "\n  mode: %04o (%s)\n  owner: uid %u, gid %u\n"
                "  accessed: %s\n  modified: %s\n",
                path.c_str(), type, a.size, unsigned(a.mode & 07777), ModeText(a.mode).c_str(), unsigned(a.uid),
                unsigned(a.gid), TimeText(a.accessed).c_str(), TimeText(a.modified).c_str());
    return true;
}

bool CShell::Help() {
    std::printf("Commands (paths may be quoted; get, put, rm, chmod and ls take * ? [..] patterns):\n");
    for (const auto& c : kCommands) std::printf("  %-30s %s\n", c.usage, c.help);
    return true;
}

// Runs a command through the system shell and waits for it. A blank command starts $SHELL, or
// /bin/sh when $SHELL is unset or empty. A non-zero exit status is reported but still returns
// true; only a failure to start the shell counts as a failure.
bool CShell::Shell(const std::string& command) {
    std::fflush(stdout);
    std::string text = command;
    if (text.find_first_not_of(" \t") == std::string::npos) {
        const char* sh = std::getenv("SHELL");
        text = sh && *sh ? sh : "/bin/sh";
    }
    int status = std::system(text.c_str());
    if (status == -1) return Fail("cannot run a shell: " + std::string(std::strerror(errno)));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "velsftp: the command exited with status %d\n", WEXITSTATUS(status));
    return true;
}

}  // namespace velsftp
