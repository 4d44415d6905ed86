/*
 * Fills a table of CUDA driver functions from a library opened at run time and turns driver error
 * codes into messages. cuda_api() loads the table once and shares it, and a table is marked loaded
 * only after cuInit succeeds. cuda_failure also serves the loader itself, so it has to work with a
 * table that is not yet marked loaded.
 */
#include "backends/cuda/cuda_api.h"

#include "platform/platform.h"

CudaApi load_cuda_api(const char* library)
{
    CudaApi api;
    void* lib = vn::platform::library_open(library);
    if (!lib) {
        api.failure = std::string(library) + " cannot be loaded";
        return api;
    }
    const char* missing = nullptr;
// Lookup continues past a missing name, but only the first one is kept for the message.
#define VN_CUDA_LOOKUP(name, args)                                                                                  \
    api.name = reinterpret_cast<decltype(api.name)>(vn::platform::library_symbol(lib, #name));                         \
    if (!api.name && !missing) missing = #name;
    VN_CUDA_ENTRY_POINTS(VN_CUDA_LOOKUP)
#undef VN_CUDA_LOOKUP
#define VN_CUDA_LOOKUP_HOST(name, args) api.name = reinterpret_cast<decltype(api.name)>(vn::platform::library_symbol(lib, #name));
    VN_CUDA_HOST_ENTRY_POINTS(VN_CUDA_LOOKUP_HOST)
#undef VN_CUDA_LOOKUP_HOST
    std::string failure;
    if (missing) {
        failure = std::string(library) + " lacks " + missing;
    } else if (const CUresult err = api.cuInit(0)) {
        // Built before the library is closed, because cuda_failure calls cuGetErrorString inside
        // it.
        failure = cuda_failure(api, "cuInit", err);
    }
    if (!failure.empty()) {
        vn::platform::library_close(lib);
        // A fresh table, since the pointers in api would lead into the closed library.
        CudaApi none;
        none.failure = failure;
        return none;
    }
    api.loaded = true;
    return api;
}

const CudaApi& cuda_api()
{
    static const CudaApi api = load_cuda_api(vn::platform::cuda_library_name());
    return api;
}

std::string cuda_failure(const CudaApi& api, const char* call, CUresult code)
{
    std::string m = std::string(call) + " failed (" + std::to_string(code);
    const char* text = nullptr;
    if (api.cuGetErrorString && api.cuGetErrorString(code, &text) == CUDA_SUCCESS && text && *text)
        m += std::string(", ") + text;
    return m + ")";
}
