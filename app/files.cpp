#include "app/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "app/app_error.h"
#include "app/interrupts.h"

namespace velnor {

namespace fs = std::filesystem;

namespace {

std::string directory_of(const std::string& path)
{
    const std::string dir = fs::path(path).parent_path().string();
    // A bare name such as "a.png" has an empty parent, which stands for the current directory.
    return dir.empty() ? "." : dir;
}

// ".velnor-PID-RANDOM-name": hidden, unique to this process, and ending in
// the final name so that the extension stays. A name that would pass the
// usual 255-byte limit keeps only its extension.
std::string temp_candidate(const std::string& final)
{
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}();
    const fs::path p(final);
    const std::string name = p.filename().string();
    char head[64];
    // The multiplier is odd, so different counter values give different products modulo 2^32, and
    // names within a process do not repeat until the counter wraps.
    std::snprintf(head, sizeof head, ".velnor-%ld-%08x-", (long)getpid(), salt ^ (counter++ * 0x9e3779b9u));
    std::string tmp = head + name;
    // The extension is cut as well, because it can be nearly the whole name.
    if (tmp.size() > 255) tmp = head + p.extension().string().substr(0, 32);
    return (p.parent_path() / tmp).string();
}

// Renames without replacing: atomically where the file system can
// (renameat2 with RENAME_NOREPLACE, or a hard link, which fails on an
// existing name); elsewhere a check just before the rename. Returns 0 or
// an errno value (EEXIST: the name is taken).
int rename_no_replace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These codes mean that the flag is not supported here, so the next method is tried. Any
    // other, EEXIST among them, is the final answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS) return errno;
    struct stat st;
    // lstat, so that even a dangling symbolic link counts as a taken name.
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

} // namespace

OutputFile::OutputFile(const std::string& final, bool overwrite) : final_(final), overwrite_(overwrite)
{
    for (int attempt = 0;; ++attempt) {
        const std::string candidate = temp_candidate(final);
        // Held from before the file is created until it is tracked, so that an interrupt cannot
        // fall between the two and leave a temporary nobody knows of.
        auto lock = hold_interrupts();
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = candidate;
            track_temp(temp_);
            return;
        }
        // A name already taken is retried with a new candidate, up to 101 attempts in all; any
        // other error ends at once. fail throws, so the loop cannot run on.
        if (errno != EEXIST || attempt == 100) fail(errno);
    }
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0) ::close(fd_);
    // Also covers a commit that threw: committed_ is set as its last step, so the temporary is
    // still removed here.
    if (!committed_ && !temp_.empty()) {
        auto lock = hold_interrupts();
        unlink(temp_.c_str());
        untrack_temp(temp_);
    }
}

void OutputFile::fail(int err) const { throw AppError("cannot write " + final_ + ": " + std::strerror(err)); }

namespace {

// Direct writes need the data's address, the file position and the length
// in whole blocks of the device; 4096 bytes is a whole number of the usual
// ones. Smaller writes go through the page cache.
constexpr std::size_t kDirectBlock = 4096;
constexpr std::size_t kDirectFrom = std::size_t(1) << 20;
constexpr std::size_t kDirectChunk = std::size_t(1) << 20;

} // namespace

std::size_t OutputFile::write_direct(const char* data, std::size_t size)
{
#ifdef O_DIRECT
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_DIRECT) != 0) {
        direct_ = false;
        return 0;
    }
    // Through a buffer on a block boundary, a part at a time, whatever the
    // data's own address; kept by the thread for its next files.
    struct Bounce {
        char* p = static_cast<char*>(std::aligned_alloc(kDirectBlock, kDirectChunk));
        ~Bounce() { std::free(p); }
    };
    static thread_local Bounce bounce;
    std::size_t done = 0;
    int err = bounce.p ? 0 : EINVAL;
    while (!err && done < size) {
        const std::size_t part = std::min(kDirectChunk, size - done);
        std::memcpy(bounce.p, data + done, part);
        std::size_t sent = 0;
        while (sent < part) {
            const ssize_t n = ::write(fd_, bounce.p + sent, part - sent);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            sent += (std::size_t)n;
            // A short write off a block boundary: the rest goes through the cache.
            if (n == 0 || sent % kDirectBlock != 0) break;
        }
        done += sent;
        if (sent < part) break;
    }
    if (fcntl(fd_, F_SETFL, flags) != 0) fail(errno);
    // EINVAL: the file system takes no direct writes of this form after all.
    if (err == EINVAL)
        direct_ = false;
    else if (err)
        fail(err);
    return done;
#else
    (void)data;
    (void)size;
    direct_ = false;
    return 0;
#endif
}

void OutputFile::write(const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    if (direct_ && size >= kDirectFrom) {
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (at >= 0 && at % (off_t)kDirectBlock == 0) {
            const std::size_t done = write_direct(p, size - size % kDirectBlock);
            p += done;
            size -= done;
        }
    }
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        p += n;
        size -= (std::size_t)n;
    }
}

// Unlike write, this does not throw: a failed seek returns -1, and so does size below.
std::int64_t OutputFile::seek(std::int64_t offset, int whence) { return (std::int64_t)::lseek(fd_, offset, whence); }

std::int64_t OutputFile::size() const
{
    struct stat st;
    return fstat(fd_, &st) == 0 ? (std::int64_t)st.st_size : -1;
}

void OutputFile::commit()
{
    // Synced before the rename, so that the final name does not appear ahead of the data on disk.
    // EINVAL means the file does not support syncing, which is tolerated.
    if (fsync(fd_) != 0 && errno != EINVAL) fail(errno);
    const int fd = fd_;
    // Cleared before the close so that the destructor cannot close the same number again. The
    // result of close matters because some file systems report a late write error there.
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);
    // Keeps the rename and untrack_temp together as far as interrupts are concerned; the temporary
    // name is gone after the first.
    auto lock = hold_interrupts();
    int err = 0;
    if (overwrite_) {
        // Only a regular file is ever replaced, even one that appeared
        // since the names were checked.
        struct stat st;
        if (lstat(final_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw AppError("cannot write " + final_ + ": it is not a regular file; velnor replaces only regular files");
        err = std::rename(temp_.c_str(), final_.c_str()) == 0 ? 0 : errno;
    } else {
        err = rename_no_replace(temp_, final_);
    }
    if (err == EEXIST)
        throw AppError("cannot write " + final_ + ": a file of that name appeared while velnor was writing; it was "
                       "kept (--overwrite replaces it)");
    if (err) fail(err);
    untrack_temp(temp_);
    committed_ = true;
}

MemoryFile::MemoryFile()
{
    fd_ = memfd_create("velnor", MFD_CLOEXEC);
    if (fd_ < 0) throw AppError(std::string("cannot make a file in memory: ") + std::strerror(errno));
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    // Proves that the path can be opened, so a system without a usable /proc fails here and not in
    // whatever is given the name. The constructor closes fd_ itself on failure because the
    // destructor does not run when it throws.
    const int probe = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) {
        const int err = errno;
        ::close(fd_);
        throw AppError("cannot open a file in memory by its name " + path_ + ": " + std::strerror(err));
    }
    ::close(probe);
}

MemoryFile::~MemoryFile() { ::close(fd_); }

std::string MemoryFile::contents(std::size_t limit) const
{
    struct stat st;
    if (fstat(fd_, &st) != 0) throw AppError(std::string("cannot read a file in memory: ") + std::strerror(errno));
    const std::size_t size = std::min<std::size_t>((std::size_t)st.st_size, limit);
    std::string text(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        // pread leaves the descriptor's own offset alone. Content beyond limit is cut off without
        // an error, and a file that shrank meanwhile gives a shorter string.
        const ssize_t n = pread(fd_, &text[done], size - done, (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (std::size_t)n;
    }
    text.resize(done);
    return text;
}

void MemoryFile::clear()
{
    // Truncating does not move the offset of a descriptor already open; a writer that keeps one
    // without append mode would continue at its old position, after a gap of zeros.
    if (ftruncate(fd_, 0) != 0) throw AppError(std::string("cannot empty a file in memory: ") + std::strerror(errno));
}

bool file_id(const std::string& path, FileId& id)
{
    struct stat st;
    // stat follows symbolic links, so a link and its target get the same id. On failure id is left
    // as it was.
    if (stat(path.c_str(), &st) != 0) return false;
    id.dev = (std::uint64_t)st.st_dev;
    id.ino = (std::uint64_t)st.st_ino;
    return true;
}

namespace {

// Creates the directory of an output and the missing ones above it, as
// mkdir -p does; throws a usage error naming the output.
void make_directories(const std::string& final, const std::string& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw usage_error("cannot write " + final + ": cannot create the directory " + dir + ": " + ec.message());
}

} // namespace

void check_outputs(const std::vector<std::string>& finals, bool overwrite, const std::vector<FileId>& inputs)
{
    const std::set<FileId> in(inputs.begin(), inputs.end());
    // The names first, so that a name that cannot be used stops the run
    // before any directory is made.
    for (const std::string& f : finals) {
        struct stat st;
        // lstat, so that a link is seen as a link. Of the failures only ENOENT passes, as the name
        // is then free or its directory is still to be made.
        if (lstat(f.c_str(), &st) == 0) {
            if (!overwrite) throw usage_error(f + " exists; use --overwrite to replace it");
            if (S_ISLNK(st.st_mode))
                throw usage_error(f + " is a symbolic link; velnor replaces only regular files");
            if (!S_ISREG(st.st_mode))
                throw usage_error(f + " is not a regular file; velnor replaces only regular files");
            FileId id;
            if (file_id(f, id) && in.count(id)) throw usage_error("the output " + f + " is one of the inputs");
        } else if (errno == ENOTDIR) {
            throw usage_error("cannot write " + f + ": " + directory_of(f) + " is not a directory");
        } else if (errno != ENOENT) {
            throw usage_error("cannot write " + f + ": " + std::strerror(errno));
        }
    }
    std::set<std::string> probed;
    for (const std::string& f : finals) {
        const std::string dir = directory_of(f);
        // A sequence of 1000 frames in one directory is probed once.
        if (!probed.insert(dir).second) continue;
        struct stat st;
        if (stat(dir.c_str(), &st) != 0) {
            if (errno != ENOENT) throw usage_error("cannot write " + f + ": " + dir + ": " + std::strerror(errno));
            make_directories(f, dir);
        } else if (!S_ISDIR(st.st_mode)) {
            throw usage_error("cannot write " + f + ": " + dir + " is not a directory");
        }
        // One probe per directory: it takes new files (not read-only, not
        // out of inodes, permitted).
        try {
            // Creates a real temporary in the directory and deletes it at the end of the scope, as
            // it is never committed.
            OutputFile probe(f, overwrite);
        } catch (const AppError& e) {
            throw usage_error(e.what());
        }
    }
}

void require_regular_file(const std::string& path)
{
    struct stat st;
    // Follows links, so a link to a regular file is accepted for reading, though check_outputs
    // refuses one for writing.
    if (stat(path.c_str(), &st) != 0)
        throw AppError("cannot read " + path + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) throw AppError("cannot read " + path + ": it is a directory");
    if (!S_ISREG(st.st_mode)) throw AppError("cannot read " + path + ": not a regular file");
}

std::string read_regular_file(const std::string& path, std::size_t limit)
{
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. The type is then
    // checked on the descriptor, so what is examined is what gets read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw AppError("cannot read " + path + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno)));
    struct stat st;
    std::string text;
    std::string problem;
    if (fstat(fd, &st) != 0)
        problem = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        problem = "it is a directory";
    else if (!S_ISREG(st.st_mode))
        problem = "not a regular file";
    else if ((std::uint64_t)st.st_size > limit)
        problem = "larger than " + std::to_string(limit) + " bytes";
    char buf[65536];
    while (problem.empty()) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) problem = std::strerror(errno);
        if (n <= 0) break;
        text.append(buf, (std::size_t)n);
        // Checked again while reading because the file may grow after fstat. Exactly limit bytes
        // are accepted.
        if (text.size() > limit) problem = "larger than " + std::to_string(limit) + " bytes";
    }
    ::close(fd);
    if (!problem.empty()) throw AppError("cannot read " + path + ": " + problem);
    return text;
}

} // namespace velnor
