#include "VexoAtomicWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "VexoTypes.h"

namespace fs = std::filesystem;

namespace vexo {

namespace {

bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool SyncFd(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    // Some file systems (pipes, a few network mounts) cannot sync; the data is still written.
    return rc == 0 || errno == EINVAL || errno == EROFS;
}

void SyncFolder(const std::string& fileName) {
    const fs::path parent = fs::path(fileName).parent_path();
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    const int fd = ::open(dir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    SyncFd(fd);
    ::close(fd);
}

std::string Reason(int err) { return err ? std::string(": ") + std::strerror(err) : std::string(); }

}  // namespace

std::string AtomicTempName(const std::string& fileName) { return fileName + ".tmp"; }

bool WriteFileAtomic(const std::string& fileName, std::string_view data, std::string& error) {
    error.clear();
    if (fileName.empty()) {
        error = "cannot write a file without a name";
        return false;
    }
    // A link is replaced where it points to, so the link itself survives.
    std::string target = fileName;
    struct stat st {};
    if (::lstat(fileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(fs::path(fileName), ec);
        if (!ec && !real.empty()) target = real.string();
    }
    // Renaming over a device or a pipe would replace the node itself.
    const bool exists = ::stat(target.c_str(), &st) == 0;
    const mode_t oldMode = exists ? (st.st_mode & 07777) : 0;
    if (exists && !S_ISREG(st.st_mode)) {
        error = "cannot replace " + fileName +
                (S_ISDIR(st.st_mode) ? ": it is a folder" : ": not a regular file");
        return false;
    }

    // A temporary file left by an interrupted write is replaced; a folder of that name is not.
    const std::string temp = AtomicTempName(target);
    if (::lstat(temp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot write " + fileName + Reason(errno);
        return false;
    }
    // The new file keeps the permissions of the one it replaces (a private file stays private).
    if (exists) (void)::fchmod(fd, oldMode);
    bool ok = WriteAll(fd, data.data(), data.size());
    int err = ok ? 0 : errno;
    // The content must be on disk before the name points at it, or a crash could leave an
    // empty file under the final name.
    if (ok && !SyncFd(fd)) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        error = "cannot write " + fileName + Reason(err);
        return false;
    }
    if (std::rename(temp.c_str(), target.c_str()) != 0) {
        err = errno;
        ::unlink(temp.c_str());
        error = "cannot replace " + fileName + Reason(err);
        return false;
    }
    SyncFolder(target);
    return true;
}

void WriteFileAtomicOrThrow(const std::string& fileName, std::string_view data) {
    std::string error;
    if (!WriteFileAtomic(fileName, data, error)) throw EVexoError(error);
}

}  // namespace vexo
