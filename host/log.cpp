// The diagnostic log and the noise-cache switch.
#include "host/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "host/product.h"
#include "platform/platform.h"

namespace vn::host {

namespace {

constexpr long kLogLimit = 1048576;

std::mutex& log_mutex()
{
    static std::mutex m;
    return m;
}

std::string format_text(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if ((std::size_t)n < sizeof small) return std::string(small, (std::size_t)n);
    std::string text((std::size_t)n, '\0');
    std::vsnprintf(&text[0], (std::size_t)n + 1, format, args);
    return text;
}

void write_line(const std::string& line)
{
    std::lock_guard<std::mutex> lock(log_mutex());
    const std::string path = log_file_path();
    std::FILE* f = platform::open_private_file(path.c_str(), true);
    if (!f) return;
    // The size is tested before the line goes in, so the log may pass the
    // limit by one line; the next message starts it afresh.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size > kLogLimit) {
        std::fclose(f);
        f = platform::open_private_file(path.c_str(), false);
        if (!f) return;
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

} // namespace

std::string log_file_path()
{
    std::string dir = platform::temp_dir();
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir + product::kName + ".log";
}

std::string marker_file_path()
{
    std::string path = log_file_path();
    path.replace(path.size() - 3, 3, "nokeep");
    return path;
}

void log_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        std::string line = std::string("[") + product::kName + " " + product::kVersionText + "] ";
        line += format_text(format, args);
        line += '\n';
        write_line(line);
    } catch (...) {
        // Out of memory while formatting: the message is lost, nothing else.
    }
    va_end(args); // on every path, also after a throw
}

bool noise_cache_enabled()
{
    static const bool enabled = [] {
        const bool on =
            !platform::env_exists("VN_NO_NOISE_CACHE") && !platform::file_readable(marker_file_path().c_str());
        log_message(on ? "noise measurement: kept between frames"
                       : "noise measurement: on every frame (kept measurement switched off)");
        return on;
    }();
    return enabled;
}

} // namespace vn::host
