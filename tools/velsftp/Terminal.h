// Questions asked on the controlling terminal (/dev/tty), so that they reach the user even when
// standard input and output are files or pipes.
#pragma once

#include <optional>
#include <string>

namespace velsftp {

// True when the process has a controlling terminal to ask on.
bool HaveTerminal();

// Writes prompt to the terminal and reads one line; echo off for secrets. Nothing when there is
// no terminal, at end of input, or when the user interrupts (Ctrl-C).
std::optional<std::string> AskTerminal(const std::string& prompt, bool echo);

// The width of the terminal on fd; 80 when it is none or does not say.
int TerminalColumns(int fd);

}  // namespace velsftp
