#include "host/gpu_setup.h"

#include <memory>
#include <string>

#include "backends/gpu_device.h"
#include "host/log.h"
#include "host/suites.h"

namespace vn::host {

namespace {

// The device for the host's device information, or null with the reason.
std::unique_ptr<VNGpuDevice> make_device(PF_GPU_Framework framework, const PF_GPUDeviceInfo& info,
                                         std::string& message)
{
    switch (framework) {
    case PF_GPU_Framework_OPENCL:
        return std::unique_ptr<VNGpuDevice>(
            make_opencl_device(info.contextPV, info.devicePV, info.command_queuePV, &message));
    case PF_GPU_Framework_CUDA:
        // The CUDA host's command queue is its stream.
        return std::unique_ptr<VNGpuDevice>(make_cuda_device(info.contextPV, info.command_queuePV, &message));
    case PF_GPU_Framework_METAL:
        return std::unique_ptr<VNGpuDevice>(make_metal_device(info.devicePV, info.command_queuePV, &message));
    default: message = "unsupported GPU framework"; return nullptr;
    }
}

} // namespace

// A device that cannot be used is reported only through the GPU flag: it is
// cleared whenever no device is set up, so that the host never renders on
// a device the effect has not prepared, whatever flags it passed in.
PF_Err gpu_device_setup(PF_InData* in, PF_OutData* out, PF_GPUDeviceSetupExtra* extra)
{
    if (out) out->out_flags2 &= ~(std::int32_t)PF_OutFlag2_SUPPORTS_GPU_RENDER_F32;
    if (!in || !out || !extra || !extra->input || !extra->output) return PF_Err_NONE;
    SuiteRef<PF_GPUDeviceSuite1> gpu(in->pica_basicP, kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1);
    SuiteRef<PF_HandleSuite2> handles(in->pica_basicP, kPFHandleSuite, kPFHandleSuiteVersion2);
    if (!gpu || !handles || !gpu->GetDeviceInfo || !handles->host_new_handle) return PF_Err_NONE;

    const PF_GPU_Framework framework = extra->input->what_gpu;
    const std::uint32_t index = extra->input->device_index;
    PF_GPUDeviceInfo info = {};
    if (gpu->GetDeviceInfo(in->effect_ref, index, &info) != PF_Err_NONE) return PF_Err_NONE;

    std::string message;
    std::unique_ptr<VNGpuDevice> device = make_device(framework, info, message);
    if (!device) {
        log_message("GPU setup failed (framework %d, device %u): %s", (int)framework, index, message.c_str());
        return PF_Err_NONE;
    }
    PF_Handle handle = handles->host_new_handle(sizeof(VNGpuDevice*));
    if (!handle || !*handle) { // the device goes with the failed handle
        if (handle && handles->host_dispose_handle) handles->host_dispose_handle(handle);
        return PF_Err_NONE;
    }
    *static_cast<VNGpuDevice**>(*handle) = device.release();
    extra->output->gpu_data = handle;
    out->out_flags2 = PF_OutFlag2_SUPPORTS_GPU_RENDER_F32;
    log_message("GPU ready: %s", (*static_cast<VNGpuDevice**>(*handle))->description.c_str());
    return PF_Err_NONE;
}

PF_Err gpu_device_setdown(PF_InData* in, PF_GPUDeviceSetdownExtra* extra)
{
    if (!extra || !extra->input || !extra->input->gpu_data) return PF_Err_NONE;
    const PF_Handle handle = static_cast<PF_Handle>(extra->input->gpu_data);
    if (*handle) {
        VNGpuDevice** slot = static_cast<VNGpuDevice**>(*handle);
        delete *slot;
        *slot = nullptr;
    }
    if (!in) return PF_Err_NONE;
    SuiteRef<PF_HandleSuite2> handles(in->pica_basicP, kPFHandleSuite, kPFHandleSuiteVersion2);
    if (handles && handles->host_dispose_handle) handles->host_dispose_handle(handle);
    return PF_Err_NONE;
}

} // namespace vn::host
