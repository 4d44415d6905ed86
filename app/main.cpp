// velnor: runs the Velnor effect over images, image sequences and movies,
// loading the effect plug-in as a compositing host does.
#include <cstdio>
#include <exception>
#include <new>

#include "app/app_error.h"
#include "app/cli.h"
#include "app/commands.h"
#include "app/farm.h"
#include "app/interrupts.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    using namespace velnor;
    // Frames are allocated and freed whole, of the same few sizes, many
    // times a second.
    vn::platform::keep_freed_memory();
    try {
        install_interrupt_cleanup();
        const Options o = parse_command_line(argc, argv);
        if (o.command == "help") {
            std::fputs(help_text().c_str(), stdout);
            return 0;
        }
        if (o.command == "version") {
            std::printf("velnor %s\n", kVelnorVersion);
            return 0;
        }
        if (o.command == "list-devices") return run_list_devices(o);
        if (o.command == "denoise" || o.command == "submit") return run_denoise(o);
        if (o.command == "verify") return run_verify(o);
        if (o.command == "profile") return run_profile(o);
        if (o.command == "params") return run_params(o);
        return run_about(o);
    } catch (const AppError& e) {
        std::fprintf(stderr, "velnor: %s\n", e.what());
        return e.status();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "velnor: out of memory\n");
        return kExitFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velnor: %s\n", e.what());
        return kExitFailure;
    }
}
