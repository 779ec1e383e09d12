/*
 * Thin wrappers over POSIX file calls that report failures as -1, false or kInvalidFile and keep a
 * readable reason per thread. Opens go through OpenRegular, which opens without blocking and
 * rejects anything but a regular file. Callers read the reason from LastFileError after a failed
 * open, read or write.
 */
#include "platform/Files.h"

#include <cstring>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace velunor::platform {

void CloseFile(FileHandle file) {
    if (file != kInvalidFile) ::close(file);
}

// An empty path is refused before unlink is called.
bool DeleteLocalFile(const std::string& path) { return !path.empty() && ::unlink(path.c_str()) == 0; }

namespace {

// Per thread, so a failure on one thread never overwrites the reason another is about to read.
thread_local std::string lastFileError;

// Opens without blocking (a pipe with no peer would wait for ever in open) and keeps only regular
// files; then back to ordinary blocking reads and writes.
FileHandle OpenRegular(const std::string& path, int flags) {
    // A successful open leaves the reason empty.
    lastFileError.clear();
    if (path.empty()) {
        lastFileError = std::strerror(ENOENT);
        return kInvalidFile;
    }
    int fd;
    // An open interrupted by a signal is retried rather than reported.
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A pipe without a reader, or a device, refuses a write open that must not block.
        lastFileError = errno == ENXIO ? "Not a regular file" : std::strerror(errno);
        return kInvalidFile;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When fstat itself fails, st stays zeroed and is not a directory, so the reason is "Not a
        // regular file".
        lastFileError = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
        ::close(fd);
        return kInvalidFile;
    }
    int mode = ::fcntl(fd, F_GETFL);
    // Clearing O_NONBLOCK makes later reads and writes wait for data as usual.
    if (mode >= 0) ::fcntl(fd, F_SETFL, mode & ~O_NONBLOCK);
    return fd;
}

}  // namespace

FileHandle OpenFileForRead(const std::string& path) { return OpenRegular(path, O_RDONLY); }

FileHandle OpenFileForWrite(const std::string& path, bool truncate) {
    // A file that is not regular must not be emptied before it is refused.
    FileHandle fd = OpenRegular(path, O_WRONLY | O_CREAT);
    // Truncation comes after OpenRegular has checked the type; a failure here closes the file and
    // returns kInvalidFile.
    if (fd != kInvalidFile && truncate && ::ftruncate(fd, 0) != 0) {
        lastFileError = std::strerror(errno);
        ::close(fd);
        return kInvalidFile;
    }
    return fd;
}

std::string LastFileError() { return lastFileError; }

int64_t ReadFileBytes(FileHandle file, void* dest, size_t n) {
    if (file == kInvalidFile) return -1;
    ssize_t got;
    do {
        got = ::read(file, dest, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) lastFileError = std::strerror(errno);
    // End of file returns 0, which is not a failure and leaves the reason untouched.
    return got < 0 ? -1 : int64_t(got);
}

bool WriteFileBytes(FileHandle file, const void* data, size_t n) {
    if (file == kInvalidFile) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t put = ::write(file, p, n);
        if (put < 0 && errno == EINTR) continue;
        // A write that puts nothing is reported as a full device, since errno is not set then.
        if (put <= 0) {
            // Bytes already written before a failure stay in the file.
            lastFileError = put < 0 ? std::strerror(errno) : std::strerror(ENOSPC);
            return false;
        }
        p += put;
        n -= size_t(put);
    }
    return true;
}

int64_t SeekFile(FileHandle file, uint64_t offset) {
    // Offsets above INT64_MAX are refused because they would turn negative as an off_t.
    if (file == kInvalidFile || offset > uint64_t(INT64_MAX)) return -1;
    off_t at = ::lseek(file, off_t(offset), SEEK_SET);
    return at < 0 ? -1 : int64_t(at);
}

int64_t FileSize(FileHandle file) {
    struct stat st{};
    if (file == kInvalidFile || ::fstat(file, &st) != 0) return -1;
    return int64_t(st.st_size);
}

bool PathExists(const std::string& path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TemporaryDirectory() {
    const char* dir = ::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string result = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    return IsDirectory(result) ? result : std::string();
}

FileHandle CreateTemporaryFile(const std::string& directory, std::string& path) {
    path.clear();
    if (directory.empty()) return kInvalidFile;
    std::string pattern = directory;
    // "/tmp" becomes "/tmp/tmpXXXXXX"; a directory already ending in a slash gets no second one.
    if (pattern.back() != '/') pattern.push_back('/');
    pattern += "tmpXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp rewrites the six X in place, which is why the name lives in a writable buffer; path
    // is set only when it succeeds.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return kInvalidFile;
    path.assign(name.data());
    return fd;
}

}  // namespace velunor::platform
