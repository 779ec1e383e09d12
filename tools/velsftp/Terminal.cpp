/*
 * Talks to the controlling terminal through /dev/tty, opening it anew for each call. AskTerminal
 * installs its own SIGINT handler for the read, so Ctrl-C only sets a flag and ends the loop. It
 * then restores the terminal settings and the previous handler before returning.
 */
#include "Terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace velsftp {

namespace {

volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

class CTtyHandle {
public:
    // O_NOCTTY keeps the open from making /dev/tty the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of child processes.
    CTtyHandle() : fd(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {}
    ~CTtyHandle() {
        if (fd >= 0) close(fd);
    }
    CTtyHandle(const CTtyHandle&) = delete;
    CTtyHandle& operator=(const CTtyHandle&) = delete;
    int fd;
};

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried; any other error or a zero-byte write ends the output
        // silently.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

}  // namespace

bool HaveTerminal() { return CTtyHandle().fd >= 0; }

std::optional<std::string> AskTerminal(const std::string& prompt, bool echo) {
    CTtyHandle tty;
    if (tty.fd < 0) return std::nullopt;

    // Ctrl-C while echo is off must not leave the terminal without echo: the read is ended
    // instead, and the old settings go back before returning.
    struct sigaction quiet {}, old {};
    quiet.sa_handler = OnInterrupt;
    // sa_flags stays zero, so there is no SA_RESTART and a Ctrl-C makes the blocked read below
    // fail with EINTR.
    sigemptyset(&quiet.sa_mask);
    interrupted = 0;
    sigaction(SIGINT, &quiet, &old);

    termios saved {};
    bool restore = false;
    if (!echo && tcgetattr(tty.fd, &saved) == 0) {
        termios silent = saved;
        silent.c_lflag &= tcflag_t(~(ECHO | ECHOE | ECHOK | ECHONL));
        // ICANON is forced on so that the read still receives whole lines.
        silent.c_lflag |= ICANON;
        restore = tcsetattr(tty.fd, TCSANOW, &silent) == 0;
    }
    WriteAll(tty.fd, prompt);

    std::string line;
    bool ended = false;
    while (!interrupted) {
        char c;
        ssize_t n = read(tty.fd, &c, 1);
        // After EINTR the continue re-tests the loop condition, which ends the loop once the
        // handler has set the flag.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            ended = true;
            break;
        }
        if (c != '\r') line.push_back(c);
    }
    if (restore) tcsetattr(tty.fd, TCSANOW, &saved);
    // With echo off, the typed newline was not shown, so one is written here.
    if (!echo) WriteAll(tty.fd, "\n");
    sigaction(SIGINT, &old, nullptr);
    // End of input with nothing typed gives nothing, while a partial line without a newline is
    // still returned.
    if (interrupted || (!ended && line.empty())) return std::nullopt;
    return line;
}

int TerminalColumns(int fd) {
    winsize ws {};
    // Without a window size, for example when fd is not a terminal, the width is 80.
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace velsftp
