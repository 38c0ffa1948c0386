/*
 * Gives the program one directory for files it writes itself. DiskFolder wraps a path in a folder
 * object whose Create makes the directory tree on demand, then opens a brand-new file and returns
 * a writer that owns the descriptor and closes it when destroyed. Names lists the regular files in
 * sorted order, Remove deletes one quietly, and StateFolder chooses the per-user state directory
 * from the environment.
 */
#include "platform/os/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace os {

namespace {

// Read and write for the owner only; open applies this mode only when it creates the file, and the
// umask can clear bits but never add them.
constexpr mode_t kOwnerOnly = 0600;

std::string systemError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

class DiskFile : public OutputFile {
public:
    explicit DiskFile(int fd) : fd_(fd) {}
    ~DiskFile() override { ::close(fd_); }
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;

    // Loops over partial writes: with 10 bytes, if write takes 6, the next call starts at data()+6
    // and asks for the remaining 4.
    bool Write(const std::string& text, std::string* error) override {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A write that returns 0 for a non-empty request sets no errno, so that case is
            // reported as ENOSPC.
            if (n <= 0) {
                *error = systemError("write failed", n < 0 ? errno : ENOSPC);
                return false;
            }
            done += std::size_t(n);
        }
        return true;
    }

private:
    int fd_;
};

class DiskFolderImpl : public Folder {
public:
    explicit DiskFolderImpl(std::string path) : path_(std::move(path)) {}

    std::string Path() const override { return path_; }

    std::unique_ptr<OutputFile> Create(const std::string& name, std::string* error) override {
        std::error_code made;
        std::filesystem::create_directories(path_, made);
        if (made) {
            *error = "cannot make " + path_ + ": " + made.message();
            return nullptr;
        }
        const std::string file = path_ + "/" + name;
        // O_EXCL makes open fail with EEXIST when the name exists, so an existing file is never
        // truncated or reused.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly);
        if (fd < 0) {
            *error = systemError("cannot create " + file, errno);
            return nullptr;
        }
        return std::make_unique<DiskFile>(fd);
    }

    std::vector<std::string> Names() const override {
        std::vector<std::string> names;
        std::error_code failed;
        // Errors go into failed instead of throwing: a missing or unreadable folder ends iteration
        // at once and gives an empty list, and an entry whose type cannot be read is skipped.
        for (const auto& entry : std::filesystem::directory_iterator(path_, failed))
            if (entry.is_regular_file(failed)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    void Remove(const std::string& name) override {
        std::error_code ignored;  // a file that is gone already is what was asked for
        std::filesystem::remove(path_ + "/" + name, ignored);
    }

private:
    std::string path_;
};

// An unset variable (null) and a relative value such as "state" or "" are both rejected.
bool isAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

std::unique_ptr<Folder> DiskFolder(const std::string& path) {
    return std::make_unique<DiskFolderImpl>(path);
}

// With XDG_STATE_HOME=/s this gives "/s/prog"; otherwise, with HOME=/h, it gives
// "/h/.local/state/prog".
std::string StateFolder(const std::string& program) {
    if (const char* state = std::getenv("XDG_STATE_HOME"); isAbsolute(state))
        return std::string(state) + "/" + program;
    if (const char* home = std::getenv("HOME"); isAbsolute(home))
        return std::string(home) + "/.local/state/" + program;
    return {};
}

}  // namespace os
