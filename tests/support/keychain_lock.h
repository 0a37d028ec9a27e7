#pragma once
// Tests run in parallel processes but share one credential store, whose "last_email" entry
// is global. A test that reads or writes session credentials holds this lock (a file lock
// in the run's private runtime folder) for its whole length.

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace mvr::test {

class KeychainLock {
public:
    KeychainLock() {
        const char* dir = std::getenv("XDG_RUNTIME_DIR");
        std::string path = std::string(dir && *dir ? dir : "/tmp") + "/mvr-test-keychain.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0) {
            }
    }
    ~KeychainLock() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    }
    KeychainLock(const KeychainLock&) = delete;
    KeychainLock& operator=(const KeychainLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace mvr::test
