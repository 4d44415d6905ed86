// Files as velnor reads and writes them.
//
// Every output goes one way: a temporary file created exclusively beside
// the final name (so a planted link or pipe is never followed), every write
// and the final flush and close checked, then a rename to the final name
// that, without --overwrite, refuses to replace a file that appeared in the
// meantime. A failed or interrupted write leaves nothing under the final
// name and no temporary file.
//
// The checks of output names run before anything is rendered and throw
// usage errors (exit status 2) that name only the final file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velnor {

class OutputFile {
public:
    // Creates the temporary file; throws AppError naming final.
    OutputFile(const std::string& final, bool overwrite);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& final_path() const { return final_; }
    // The temporary file's name, for writers that can only take a path.
    const std::string& temp_path() const { return temp_; }

    // Writes at the current position; throws AppError. A write of a
    // megabyte and more at a position on a 4096-byte boundary goes past the
    // page cache in whole blocks where the file system takes that, its last
    // part of a block through the cache: a frame's file is written once and
    // not read back, and commit() waits for the disk either way, so the
    // cache's pages would only cost their allocation and the copy into
    // them.
    void write(const void* data, std::size_t size);
    // For writers that seek: like lseek; -1 with errno set on failure.
    std::int64_t seek(std::int64_t offset, int whence);
    std::int64_t size() const;

    // Flushes to the disk, closes and renames to the final name; throws
    // AppError (the temporary file is then removed by the destructor).
    void commit();

    // "cannot write FINAL: " and the text of err.
    [[noreturn]] void fail(int err) const;

private:
    std::string final_, temp_;
    // Writes of whole blocks past the page cache; how many bytes went.
    std::size_t write_direct(const char* data, std::size_t size);

    int fd_ = -1;
    bool direct_ = true; // until the file system refuses them
    bool overwrite_ = false;
    bool committed_ = false;
};

// An existing file's identity, to tell whether two names are one file.
struct FileId {
    std::uint64_t dev = 0, ino = 0;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};
bool file_id(const std::string& path, FileId& id);

// Checks that each of finals may be written: the name is free, or (with
// overwrite) a regular file that is none of inputs, and its directory takes
// new files. A missing directory is created (with the missing ones above
// it) once every name has passed. Throws usage errors.
void check_outputs(const std::vector<std::string>& finals, bool overwrite, const std::vector<FileId>& inputs);

// An anonymous file in memory with a path that opens it (/proc/self/fd/N),
// for a library that writes only to a named file: nothing in the file
// system to plant a link or a pipe at, and no temporary directory needed.
class MemoryFile {
public:
    MemoryFile(); // throws AppError
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const std::string& path() const { return path_; }
    // What was written, at most limit bytes; throws AppError.
    std::string contents(std::size_t limit) const;
    // Empties the file; throws AppError.
    void clear();

private:
    int fd_ = -1;
    std::string path_;
};

// Throws AppError ("cannot read PATH: ...") unless path is an existing
// regular file (a pipe or a device would block or never end).
void require_regular_file(const std::string& path);

// The whole of a regular file of at most limit bytes, opened so that a pipe
// put in its place cannot block; throws AppError ("cannot read PATH: ...").
std::string read_regular_file(const std::string& path, std::size_t limit);

} // namespace velnor
