// Buffered output per file descriptor: fdbuf_write keeps the bytes, fdbuf_flush writes
// them all (and can sync the file), fdbuf_close flushes, forgets and closes.
#include "keld/text.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

// A buffer that grows past this is written out before more is added, to bound memory.
constexpr size_t kFlushThreshold = 1024 * 1024;
// How long one wait for a non-blocking descriptor to take more may last, in milliseconds.
constexpr int kWritableWaitMs = 10000;

// The file a descriptor refers to: a buffer left behind by a descriptor that was closed
// without fdbuf_close must not leak into a later file that gets the same number.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};

struct Buffer {
    explicit Buffer(FileId file) : id(file) {}
    FileId id;
    std::mutex mutex;
    std::string pending;
};

std::mutex g_table_mutex;
std::map<int, std::shared_ptr<Buffer>> g_buffers;

// The descriptor's buffer (made when create is set), or null; errno is set when the
// descriptor is not open.
std::shared_ptr<Buffer> find_buffer(int fd, bool create) {
    struct stat info {};
    if (::fstat(fd, &info) < 0) {
        return nullptr;
    }
    FileId id{info.st_dev, info.st_ino};
    std::lock_guard<std::mutex> lock(g_table_mutex);
    auto it = g_buffers.find(fd);
    if (it != g_buffers.end()) {
        if (it->second->id == id) {
            return it->second;
        }
        g_buffers.erase(it);
    }
    if (!create) {
        return nullptr;
    }
    auto buffer = std::make_shared<Buffer>(id);
    g_buffers.emplace(fd, buffer);
    return buffer;
}

void forget_buffer(int fd) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    g_buffers.erase(fd);
}

// Waits until a non-blocking descriptor takes more. Returns false on time-out or error.
bool wait_writable(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    int n = 0;
    do {
        n = ::poll(&entry, 1, kWritableWaitMs);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        errno = EAGAIN;
    }
    return n > 0;
}

// Writes every byte, looping on short writes and interruptions. Returns the count written
// (all of them on success); errno tells why when fewer.
size_t write_all(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t wrote = ::write(fd, data + done, n - done);
        if (wrote > 0) {
            done += size_t(wrote);
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(fd)) {
                return done;
            }
        } else {
            if (wrote == 0) {
                errno = EIO;
            }
            return done;
        }
    }
    return done;
}

// Writes the buffer's bytes; on failure the unwritten rest stays buffered.
int drain(int fd, Buffer& buffer) {
    size_t done = write_all(fd, buffer.pending.data(), buffer.pending.size());
    bool complete = done == buffer.pending.size();
    int saved_errno = errno;
    buffer.pending.erase(0, done);
    errno = saved_errno;
    return complete ? 0 : -1;
}

}  // namespace

int fdbuf_write(int fd, const char* data, size_t n) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (data == nullptr && n > 0) {
        errno = EINVAL;
        return -1;
    }
    std::shared_ptr<Buffer> buffer;
    try {
        buffer = find_buffer(fd, true);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    if (buffer == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(buffer->mutex);
    if (buffer->pending.size() + n > kFlushThreshold && drain(fd, *buffer) < 0) {
        return -1;
    }
    try {
        buffer->pending.append(data, n);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int fdbuf_flush(int fd, int sync) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    errno = 0;
    std::shared_ptr<Buffer> buffer = find_buffer(fd, false);
    if (buffer == nullptr && errno != 0) {
        return -1;
    }
    if (buffer != nullptr) {
        std::lock_guard<std::mutex> lock(buffer->mutex);
        if (drain(fd, *buffer) < 0) {
            return -1;
        }
    }
    if (sync && ::fsync(fd) < 0) {
        return -1;
    }
    return 0;
}

int fdbuf_close(int fd) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    int result = fdbuf_flush(fd, 0);
    int saved_errno = errno;
    forget_buffer(fd);
    // The descriptor is released in every case; the first failure is the one reported.
    if (::close(fd) < 0 && result == 0) {
        return -1;
    }
    errno = saved_errno;
    return result;
}
