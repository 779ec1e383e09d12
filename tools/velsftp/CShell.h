// The commands: each line is split into words, the first names the command, the rest are its
// flags and paths. Remote paths are taken from the remote working directory the shell keeps
// (SFTP itself has none); local paths from the process's own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "CommandWords.h"
#include "velunor/sftp.hpp"

namespace velsftp {

// What a command's operands name, for completion.
enum class OperandKind { None, Remote, Local };

class CProgressMeter;

struct CommandInfo {
    const char* name;
    const char* usage;
    const char* help;
    OperandKind first;
    OperandKind second;
};

class CShell {
public:
    CShell(velunor::sftp::Client& client, const Options& options);

    // Learns the starting directory (the login directory, or path when it names a directory).
    bool Start();
    // Runs one command line; false when it failed.
    bool Execute(const std::string& line);
    // The destination's path: a directory becomes the working directory, anything else (a
    // file, a pattern) is downloaded, to local when given. Sets *downloaded when it did.
    bool OpenDestinationPath(const std::string& path, const std::optional<std::string>& local, bool* downloaded);
    bool QuitRequested() const { return quit; }

    // The remote directory relative paths are taken from.
    const std::string& RemoteDirectory() const { return cwd; }
    // The names in a remote directory (for completion); empty when it cannot be listed.
    std::vector<velunor::sftp::Entry> ListQuietly(const std::string& path);

    static const std::vector<CommandInfo>& Commands();
    static const CommandInfo* FindCommand(const std::string& name);

    // Asks a running transfer to stop (from the interrupt handler's flag).
    static void Interrupt();

private:
    struct RemoteItem {
        std::string path;
        std::optional<velunor::sftp::Entry> entry;  // when the path came from a listing
    };
    struct Flags {
        bool recursive = false;
        bool resume = false;
        bool longList = false;
        bool all = false;
        bool onePerLine = false;
    };

    bool Dispatch(const std::string& name, std::vector<Word>& args);
    bool TakeFlags(const std::string& command, std::vector<Word>& args, const std::string& allowed, Flags& flags);
    bool ExpandRemote(const Word& word, std::vector<RemoteItem>& out);
    bool ExpandLocal(const Word& word, std::vector<std::string>& out);

    bool Get(std::vector<Word>& args, bool resume);
    bool Put(std::vector<Word>& args, bool resume);
    bool DownloadFile(const std::string& remote, const std::string& local, bool resume);
    bool DownloadTree(const std::string& remote, const std::string& local, bool resume);
    bool UploadFile(const std::string& local, const std::string& remote, bool resume);
    bool UploadTree(const std::string& local, const std::string& remote, bool resume);
    bool Transfer(CProgressMeter& meter, bool resume, const std::string& what,
                  const std::function<void(const velunor::sftp::TransferOptions&)>& run);
    bool List(std::vector<Word>& args);
    bool ChangeDirectory(std::vector<Word>& args);
    bool LocalChangeDirectory(std::vector<Word>& args);
    bool MakeDirectory(std::vector<Word>& args);
    bool RemoveDirectory(std::vector<Word>& args);
    bool Remove(std::vector<Word>& args);
    bool Rename(std::vector<Word>& args);
    bool ChangeMode(std::vector<Word>& args);
    bool Stat(std::vector<Word>& args);
    bool Help();
    bool Shell(const std::string& command);

    bool Fail(const std::string& what, const velunor::sftp::Error& e);
    bool Fail(const std::string& text);
    bool RemoteIsDirectory(const std::string& path);
    void PrintNames(const std::vector<std::string>& names);

    velunor::sftp::Client& client;
    const Options& options;
    bool progress;
    bool quit = false;
    std::string cwd;
    std::string home;
};

}  // namespace velsftp
