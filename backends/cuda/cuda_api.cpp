#include "backends/cuda/cuda_api.h"

#include "platform/platform.h"

CudaApi load_cuda_api(const char* library)
{
    CudaApi api;
    void* lib = vn::platform::library_open(library);
    if (!lib) return api;
    bool all = true;
#define VN_CUDA_LOOKUP(name, args)                                                                                  \
    api.name = reinterpret_cast<decltype(api.name)>(vn::platform::library_symbol(lib, #name));                         \
    all = all && api.name != nullptr;
    VN_CUDA_ENTRY_POINTS(VN_CUDA_LOOKUP)
#undef VN_CUDA_LOOKUP
#define VN_CUDA_LOOKUP_HOST(name, args) api.name = reinterpret_cast<decltype(api.name)>(vn::platform::library_symbol(lib, #name));
    VN_CUDA_HOST_ENTRY_POINTS(VN_CUDA_LOOKUP_HOST)
#undef VN_CUDA_LOOKUP_HOST
    if (!all || api.cuInit(0) != CUDA_SUCCESS) {
        vn::platform::library_close(lib);
        return CudaApi{};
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
