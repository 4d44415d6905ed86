// Failures of the program travel as AppError up to main, which prints the
// message as one line on stderr and exits with the status it carries.
#pragma once

#include <stdexcept>
#include <string>

namespace velnor {

// Exit statuses: 0 success, 1 a failure while working, 2 a command line or
// parameter value that cannot be used (nothing was rendered).
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

class AppError : public std::runtime_error {
public:
    explicit AppError(const std::string& message, int status = kExitFailure)
        : std::runtime_error(message), status_(status)
    {
    }
    int status() const { return status_; }

private:
    int status_;
};

// A command-line or parameter error.
inline AppError usage_error(const std::string& message) { return AppError(message, kExitUsage); }

} // namespace velnor
