/*
 * Makes sure, once per test process, that a real system account exists with a known home directory
 * and password. Ensure runs EnsureOnce under std::call_once and caches its result, so every later
 * call returns the first outcome, failure included. EnsureOnce needs root. It creates the account
 * with useradd when the lookup fails, creates the home directory if it is missing, and always
 * resets the password with chpasswd. Both commands are retried because concurrent test processes
 * contend for the account-file locks. Uid, Gid and GiveTo look the account up again on each call.
 */
#include "support/TestAccount.h"

#include "support/ProcessRunner.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace velunor::test {

namespace {

// Uses the reentrant lookup with a 4 KiB buffer. Any error, including a buffer too small for the
// entry, reads the same as "no such account".
bool Lookup(uid_t& uid, gid_t& gid) {
    passwd entry{};
    passwd* found = nullptr;
    char buf[4096];
    if (getpwnam_r(TestAccount::kUser, &entry, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    uid = entry.pw_uid;
    gid = entry.pw_gid;
    return true;
}

// useradd and chpasswd lock the account files; another test process doing the same at that
// moment makes them fail, so each is tried a few times.
CommandResult Retry(const ProcessCommand& command, const std::function<bool()>& done) {
    // Makes up to five runs of 30 seconds each, sleeping 200, 400, 600, 800 and 1000 ms after the
    // failed runs. A done() that turns true ends it early, even when the command itself failed.
    // Returns the last result.
    CommandResult r;
    for (int attempt = 0; attempt < 5; ++attempt) {
        r = RunCommand(command, std::chrono::seconds(30));
        if (r.Ok() || done()) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
    }
    return r;
}

::testing::AssertionResult EnsureOnce() {
    if (geteuid() != 0)
        return ::testing::AssertionFailure()
               << "the test account '" << TestAccount::kUser
               << "' can only be created as root (sshd logs in real accounts through PAM); run the tests as root";
    uid_t uid;
    gid_t gid;
    if (!Lookup(uid, gid)) {
        ProcessCommand add;
        add.program = "/usr/sbin/useradd";
        add.args = {"--create-home", "--home-dir", TestAccount::kHome, "--shell", TestAccount::kShell,
                    "--user-group", TestAccount::kUser};
        // A concurrent process may have created it between the lookup and useradd.
        CommandResult r = Retry(add, [&] { return Lookup(uid, gid); });
        // Success is decided by the account existing, not by useradd's exit status, because a
        // concurrent useradd may have won.
        if (!Lookup(uid, gid))
            return ::testing::AssertionFailure() << "cannot create the test account: " << r.description;
    }
    std::error_code ec;
    // The account can exist without its home directory. Any create_directories error is left for
    // the chown to report.
    if (!std::filesystem::is_directory(TestAccount::kHome, ec)) {
        std::filesystem::create_directories(TestAccount::kHome, ec);
        if (chown(TestAccount::kHome, uid, gid) != 0)
            return ::testing::AssertionFailure() << "cannot make the home directory " << TestAccount::kHome;
    }
    ProcessCommand pw;
    pw.program = "/usr/sbin/chpasswd";
    pw.stdinText = std::string(TestAccount::kUser) + ":" + TestAccount::kPassword + "\n";
    // The password is always set with a never-true done(), so failures are retried all five times.
    CommandResult r = Retry(pw, [] { return false; });
    if (!r.Ok()) return ::testing::AssertionFailure() << "cannot set the test account's password: " << r.description;
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult TestAccount::Ensure() {
    static std::once_flag once;
    // A static, so the first call's result is what Ensure returns for the rest of the process.
    static ::testing::AssertionResult result = ::testing::AssertionSuccess();
    std::call_once(once, [] { result = EnsureOnce(); });
    return result;
}

uid_t TestAccount::Uid() {
    // Stays uid_t(-1) when the account does not exist.
    uid_t uid = uid_t(-1);
    gid_t gid;
    Lookup(uid, gid);
    return uid;
}

gid_t TestAccount::Gid() {
    uid_t uid;
    gid_t gid = gid_t(-1);
    Lookup(uid, gid);
    return gid;
}

::testing::AssertionResult TestAccount::GiveTo(const std::string& path) {
    uid_t uid;
    gid_t gid;
    if (!Lookup(uid, gid)) return ::testing::AssertionFailure() << "no account " << kUser << "; call Ensure() first";
    std::error_code ec;
    // lchown changes the link itself rather than the file it points to, and the recursive walk
    // does not follow directory symlinks by default.
    auto give = [&](const std::filesystem::path& p) { return lchown(p.c_str(), uid, gid) == 0; };
    if (!give(path)) return ::testing::AssertionFailure() << "cannot chown " << path;
    if (std::filesystem::is_directory(path, ec)) {
        for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!give(it->path())) return ::testing::AssertionFailure() << "cannot chown " << it->path();
        }
    }
    // ec gathers errors from is_directory and from the walk, so either one is reported here.
    if (ec) return ::testing::AssertionFailure() << "cannot walk " << path << ": " << ec.message();
    return ::testing::AssertionSuccess();
}

}  // namespace velunor::test
