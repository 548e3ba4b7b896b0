// Durable atomic file replacement: temporary file, fsync, rename, folder fsync.
#include "keld/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Closes a descriptor when the holder goes away, keeping errno of the caller's last call.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    // errno is saved because close could overwrite the error of the failed call that the caller is
    // about to report.
    ~Descriptor() {
        if (m_fd >= 0) {
            int saved = errno;
            ::close(m_fd);
            errno = saved;
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return m_fd; }
    // Closes now; returns close's result.
    int close() {
        int result = ::close(m_fd);
        // Set to -1 whatever close returned, so the destructor never closes the descriptor a
        // second time.
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

// The folder that holds the path ("." for a bare name).
std::string folder_of(const std::string& path) {
    // For example, "data/app.pf" gives "data", "/app.pf" gives "/", and "app.pf" gives ".".
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        // write may take fewer bytes than asked, so the loop continues from where it stopped. An
        // interrupted call is retried; any other error ends the loop with errno set.
        ssize_t written = ::write(fd, data + done, n - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// errno is read here, so no call may come between the failed step and this one. write_temporary
// restores errno after its unlink for that reason.
int fail(ReplaceFailure* failure, ReplaceStep step) {
    if (failure) {
        failure->step = step;
        failure->error = errno;
    }
    return -1;
}

// Writes, syncs and closes the temporary file. Returns false with errno set.
bool write_temporary(const std::string& temporary, const std::function<bool(const ReplaceSink&)>& produce, mode_t mode,
                     ReplaceStep& step) {
    // O_TRUNC empties a temporary left behind by an earlier failed rename. mode takes effect only
    // when the file is created.
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (file.fd() < 0) {
        step = ReplaceStep::open;
        return false;
    }
    // From here on, every failure of produce, fsync or close is reported as the write step.
    step = ReplaceStep::write;
    const int fd = file.fd();
    // The sink holds the descriptor by value and is valid only while produce runs, before the
    // close below.
    ReplaceSink sink = [fd](const void* data, size_t n) { return write_all(fd, static_cast<const char*>(data), n); };
    // The content is synced before the rename, so it is already on disk when it takes the target's
    // name. When produce or fsync fails, close is skipped and the Descriptor closes the file.
    if (!produce(sink) || ::fsync(file.fd()) < 0 || file.close() < 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return false;
    }
    return true;
}

int sync_folder(const std::string& path) {
    Descriptor folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd() < 0) return -1;
    return ::fsync(folder.fd());
}

}  // namespace

std::string replace_file_temporary(const std::string& path) { return path + "+"; }

int replace_file(const std::string& path, const void* data, size_t n, mode_t mode, ReplaceFailure* failure) {
    // The sink is called once with all n bytes. With n equal to 0 the write loop does nothing, and
    // the target becomes empty.
    return replace_file_streamed(
        path, mode, [data, n](const ReplaceSink& put) { return put(data, n); }, failure);
}

int replace_file_streamed(const std::string& path, mode_t mode, const std::function<bool(const ReplaceSink&)>& produce,
                          ReplaceFailure* failure) {
    // Reset first, so a success leaves step none and error 0.
    if (failure) *failure = ReplaceFailure{};
    if (path.empty()) {
        errno = ENOENT;
        return fail(failure, ReplaceStep::open);
    }
    const std::string temporary = replace_file_temporary(path);
    ReplaceStep step = ReplaceStep::none;
    if (!write_temporary(temporary, produce, mode, step)) return fail(failure, step);
    // rename replaces the target in one step. The temporary sits in the same folder, and so on the
    // same file system.
    if (::rename(temporary.c_str(), path.c_str()) < 0) return fail(failure, ReplaceStep::rename);
    // fsync of the folder itself makes the new folder entry durable.
    if (sync_folder(path) < 0) return fail(failure, ReplaceStep::sync_folder);
    return 0;
}

const char* replace_step_text(ReplaceStep step) {
    switch (step) {
    case ReplaceStep::none: return "";
    case ReplaceStep::open: return "opening";
    case ReplaceStep::write: return "writing";
    case ReplaceStep::rename: return "renaming";
    case ReplaceStep::sync_folder: return "syncing the folder of";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}
