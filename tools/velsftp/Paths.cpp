/*
 * Plain string helpers for local and remote paths and for glob patterns. Only ExpandTilde looks
 * outside its argument, reading HOME or the password entry. The glob helpers share one rule, that
 * a backslash makes the next character literal, which is also what SplitWords puts into a word's
 * pattern.
 */
#include "Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velsftp {

namespace {

bool IsGlobChar(char c) { return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'; }

}  // namespace

std::string ExpandTilde(const std::string& path) {
    // Only "~" and "~/..." are expanded; "~bob" is returned as it is. If no home directory is
    // found, "~/x" becomes "/x".
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    else if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
    return home + path.substr(1);
}

std::string RemoteJoin(const std::string& base, const std::string& path) {
    if (path.empty()) return base;
    // An absolute path wins over base: RemoteJoin("/home/u", "docs") gives "/home/u/docs", and
    // RemoteJoin("/home/u", "/etc") gives "/etc".
    if (path[0] == '/' || base.empty()) return path;
    if (base.back() == '/') return base + path;
    return base + "/" + path;
}

std::string BaseName(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    // A path made only of slashes, such as "///", gives "/".
    if (end == std::string::npos) return path.empty() ? path : "/";
    size_t slash = path.rfind('/', end);
    // For "/a/b/", end is 3 (the 'b') and slash is 2, so the result is the one character "b".
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string DirName(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? "." : "/";
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return ".";
    // Repeated slashes before the last name are dropped: "/a//b" gives "/a", and "/b" gives "/"
    // because no name is left before it.
    size_t keep = path.find_last_not_of('/', slash);
    return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

std::string LocalJoin(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir == ".") return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool HasGlob(std::string_view p) {
    for (size_t i = 0; i < p.size(); ++i) {
        // An escaped character is skipped, so "a\*" has no glob while "a*" has one.
        if (p[i] == '\\') {
            ++i;
            continue;
        }
        if (p[i] == '*' || p[i] == '?' || p[i] == '[') return true;
    }
    return false;
}

std::string GlobEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (IsGlobChar(c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string GlobUnescape(std::string_view p) {
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        // A lone backslash at the end of the pattern is kept.
        if (p[i] == '\\' && i + 1 < p.size()) ++i;
        out.push_back(p[i]);
    }
    return out;
}

std::string ShellEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '"' || c == '\'' || IsGlobChar(c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace velsftp
