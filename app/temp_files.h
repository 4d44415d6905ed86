// Outputs are written under a temporary name in the destination directory
// and renamed when complete, so that a failed or interrupted run never leaves
// a truncated file under the final name. The temporary names are registered
// so that an interrupt (SIGINT, SIGTERM) can remove them before the process
// ends.
#pragma once

#include <string>

namespace velnor {

// A temporary name beside final: same directory, same extension (the
// writers pick the file format by extension).
std::string temp_name_for(const std::string& final);

// Holds one temporary file: removes it unless commit() renamed it.
class TempFile {
public:
    explicit TempFile(const std::string& final);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return temp_; }
    const std::string& final_path() const { return final_; }
    // Renames the temporary file to the final name; throws AppError.
    void commit();

private:
    std::string final_;
    std::string temp_;
    int slot_ = -1;
    bool committed_ = false;
};

// Installs the interrupt handlers that remove registered temporary files.
void install_interrupt_cleanup();

} // namespace velnor
