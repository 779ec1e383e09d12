// Local and remote path text: joining, splitting, the home directory, and the glob forms of names.
#pragma once

#include <string>
#include <string_view>

namespace velsftp {

// "~" or "~/..." with the home directory in front; anything else unchanged.
std::string ExpandTilde(const std::string& path);

// Remote paths always use '/'; a relative path is taken from the directory base.
std::string RemoteJoin(const std::string& base, const std::string& path);
// The last name of a path ("/a/b/" gives "b"); "/" for the root.
std::string BaseName(const std::string& path);
// Everything before the last name ("/a/b" gives "/a", "b" gives ".").
std::string DirName(const std::string& path);
// A local path joined to a name.
std::string LocalJoin(const std::string& dir, const std::string& name);

// Glob patterns keep a backslash before characters that must match themselves.
bool HasGlob(std::string_view pattern);         // an unescaped *, ? or [
std::string GlobEscape(std::string_view text);  // text as a pattern matching only itself
std::string GlobUnescape(std::string_view pattern);

// A name as the shell's command line would need it typed: blanks, quotes, backslashes and glob
// characters escaped.
std::string ShellEscape(std::string_view text);

}  // namespace velsftp
