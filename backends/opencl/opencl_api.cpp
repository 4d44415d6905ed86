/*
 * Fills a table of OpenCL functions from a library opened at run time, all or nothing, and formats
 * failed calls. opencl_api() loads it once and shares it, so callers check loaded before calling
 * through it.
 */
#include "backends/opencl/opencl_api.h"

#include <mutex>

#include "platform/platform.h"

OpenCLApi load_opencl_api(const char* library)
{
    OpenCLApi api;
    void* lib = vn::platform::library_open(library);
    if (!lib) return api;
    bool all = true;
#define VN_OPENCL_LOOKUP(name)                                                                                      \
    api.name = reinterpret_cast<decltype(api.name)>(vn::platform::library_symbol(lib, #name));                      \
    all = all && api.name != nullptr;
    VN_OPENCL_ENTRY_POINTS(VN_OPENCL_LOOKUP)
#undef VN_OPENCL_LOOKUP
    if (!all) {
        vn::platform::library_close(lib);
        // Returns an empty table because the pointers already found belong to the library just
        // closed.
        return OpenCLApi{};
    }
    api.loaded = true;
    return api;
}

const OpenCLApi& opencl_api()
{
    static const OpenCLApi api = load_opencl_api(vn::platform::opencl_library_name());
    return api;
}

std::string opencl_failure(const char* call, cl_int code)
{
    return std::string(call) + " failed (" + std::to_string(code) + ")";
}
