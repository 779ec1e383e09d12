// velsftp: an SFTP client for the terminal and for scripts, on the Velunor SFTP component.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "CConnector.h"
#include "CLineEditor.h"
#include "CShell.h"
#include "CommandLine.h"

namespace {

using namespace velsftp;
namespace vs = velunor::sftp;

// These exit statuses are the ones HelpText documents.
constexpr int kExitFailed = 1;
constexpr int kExitNoConnection = 255;

// The signal handler only forwards to CShell::Interrupt.
void OnInterrupt(int) { CShell::Interrupt(); }

// Lines from a batch file or a pipe. A line starting with '-' may fail without ending the run;
// one starting with '@' is not echoed.
int RunLines(CShell& shell, FILE* in, bool stopOnFailure) {
    bool failed = false;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&buffer, &capacity, in)) >= 0) {
        std::string line(buffer, size_t(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        line = line.substr(start);
        bool mayFail = false;
        bool silent = false;
        // The prefixes may repeat and come in any order: "@-rm x" is neither echoed nor fatal.
        while (!line.empty() && (line[0] == '-' || line[0] == '@')) {
            (line[0] == '-' ? mayFail : silent) = true;
            line.erase(0, 1);
        }
        if (!silent) std::printf("velsftp> %s\n", line.c_str());
        // The echo is flushed before the command runs, so it appears ahead of the command's own
        // output.
        std::fflush(stdout);
        if (!shell.Execute(line) && !mayFail) {
            failed = true;
            // Batch files stop at the first failure. Piped input keeps going, but the exit status
            // is still 1.
            if (stopOnFailure) break;
        }
        if (shell.QuitRequested()) break;
    }
    std::free(buffer);
    return failed ? kExitFailed : 0;
}

int RunInteractive(CShell& shell, const char* program) {
    CLineEditor editor(program, shell);
    bool failed = false;
    struct sigaction ignore {}, stop {};
    ignore.sa_handler = SIG_IGN;
    stop.sa_handler = OnInterrupt;
    sigemptyset(&stop.sa_mask);
    for (;;) {
        // Ctrl-C at the prompt does nothing; during a command it stops the transfer.
        sigaction(SIGINT, &ignore, nullptr);
        auto line = editor.ReadLine();
        // End of input from the editor ends the session after a newline.
        if (!line) {
            std::printf("\n");
            break;
        }
        sigaction(SIGINT, &stop, nullptr);
        if (!shell.Execute(*line)) failed = true;
        if (shell.QuitRequested()) break;
    }
    return failed ? kExitFailed : 0;
}

std::string LibraryVersion() {
    // A temporary component instance is created only to read its version string.
    CSftpClient* c = SFTP_Create(nullptr);
    if (c == nullptr) return "unknown";
    BSTR b = nullptr;
    c->vtbl->get_Version(c, &b);
    std::string text;
    // UTF-16 units at 0x80 or above are shown as '?'.
    for (uint32_t i = 0; i < SysStringLen(b); ++i) text.push_back(char(b[i] < 0x80 ? b[i] : '?'));
    SysFreeString(b);
    SFTP_Delete(c);
    return text;
}

int Run(int argc, char** argv) {
    CommandLine cl = ParseCommandLine(argc, argv);
    if (cl.showVersion) {
        std::printf("velsftp %s, library %s\n", VELSFTP_VERSION, LibraryVersion().c_str());
        return 0;
    }
    if (!cl.run) {
        std::fputs(cl.message.c_str(), cl.messageIsError ? stderr : stdout);
        return cl.exitStatus;
    }
    const Options& o = cl.options;

    FILE* batch = nullptr;
    if (o.batchFile) {
        batch = *o.batchFile == "-" ? stdin : std::fopen(o.batchFile->c_str(), "r");
        if (batch == nullptr) {
            std::fprintf(stderr, "velsftp: cannot read %s: %s\n", o.batchFile->c_str(), std::strerror(errno));
            return kExitFailed;
        }
    }
    // The session is interactive only without -b and with a terminal on standard input. Otherwise
    // lines are read from standard input without stopping at failures.
    const bool interactive = !batch && isatty(STDIN_FILENO);

    vs::Client client;
    CConnector connector(o, !batch);
    if (!connector.Connect(client)) return kExitNoConnection;
    if (interactive && !o.quiet) std::printf("Connected to %s.\n", o.host.c_str());

    CShell shell(client, o);
    if (!shell.Start()) return kExitFailed;
    if (o.path) {
        bool downloaded = false;
        bool ok = shell.OpenDestinationPath(*o.path, o.localTarget, &downloaded);
        // When the destination path led to a download, its result decides the exit status and no
        // shell runs. A directory falls through to the command loop.
        if (downloaded) return ok ? 0 : kExitFailed;
        if (!ok) return kExitFailed;
    }
    int status;
    if (batch) {
        status = RunLines(shell, batch, true);
        if (batch != stdin) std::fclose(batch);
    } else if (interactive) {
        status = RunInteractive(shell, argv[0]);
    } else {
        status = RunLines(shell, stdin, false);
    }
    client.disconnect();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Exceptions that escape Run exit with status 1 after a message.
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "velsftp: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velsftp: %s\n", e.what());
    }
    return kExitFailed;
}
