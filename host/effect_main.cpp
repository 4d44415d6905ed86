// The plug-in's two exported functions: registration and the command entry
// with its exception boundary. Every other symbol of the library is hidden
// (see host/exports.map).
#include <new>

#include "host/gpu_setup.h"
#include "host/host_sdk.h"
#include "host/params.h"
#include "host/product.h"
#include "host/render_entry.h"
#include "platform/platform.h"

#define VN_EXPORT __attribute__((visibility("default")))

namespace {

using namespace vn;

PF_Err about(PF_InData* in_data, PF_OutData* out_data)
{
    if (!in_data->utils || !in_data->utils->ansi.sprintf) return PF_Err_NONE;
    // The host shows the text as it is; lines are separated by a carriage
    // return alone.
    in_data->utils->ansi.sprintf(out_data->return_msg, "%s %s\r%s\r%s", product::kName, product::kVersionText,
                                 product::kDescription, product::kSupportUrl);
    return PF_Err_NONE;
}

PF_Err global_setup(PF_OutData* out_data)
{
    out_data->my_version = product::kVersionWord;
    out_data->out_flags = product::kOutFlags;
    out_data->out_flags2 = product::kOutFlags2;
    return PF_Err_NONE;
}

PF_Err dispatch(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], void* extra)
{
    switch (cmd) {
    case PF_Cmd_ABOUT: return about(in_data, out_data);
    case PF_Cmd_GLOBAL_SETUP: return global_setup(out_data);
    case PF_Cmd_PARAMS_SETUP: return host::params_setup(in_data, out_data);
    case PF_Cmd_USER_CHANGED_PARAM: out_data->out_flags |= PF_OutFlag_REFRESH_UI; return PF_Err_NONE;
    case PF_Cmd_UPDATE_PARAMS_UI: return host::update_params_ui(in_data, params);
    case PF_Cmd_SMART_PRE_RENDER:
        return host::pre_render(in_data, out_data, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER: return host::smart_render(in_data, static_cast<PF_SmartRenderExtra*>(extra), false);
    case PF_Cmd_SMART_RENDER_GPU:
        return host::smart_render(in_data, static_cast<PF_SmartRenderExtra*>(extra), true);
    case PF_Cmd_GPU_DEVICE_SETUP:
        return host::gpu_device_setup(in_data, out_data, static_cast<PF_GPUDeviceSetupExtra*>(extra));
    case PF_Cmd_GPU_DEVICE_SETDOWN:
        return host::gpu_device_setdown(in_data, static_cast<PF_GPUDeviceSetdownExtra*>(extra));
    default: return PF_Err_NONE; // the effect renders only through smart rendering
    }
}

// Commands that read or write the host's records.
bool needs_records(PF_Cmd cmd)
{
    switch (cmd) {
    case PF_Cmd_ABOUT:
    case PF_Cmd_GLOBAL_SETUP:
    case PF_Cmd_PARAMS_SETUP:
    case PF_Cmd_USER_CHANGED_PARAM:
    case PF_Cmd_UPDATE_PARAMS_UI:
    case PF_Cmd_SMART_PRE_RENDER:
    case PF_Cmd_SMART_RENDER:
    case PF_Cmd_SMART_RENDER_GPU: return true;
    default: return false;
    }
}

} // namespace

extern "C" VN_EXPORT PF_Err PluginDataEntryFunction2(void* plugin_data, PF_PluginDataCB2 callback,
                                                    const SPBasicSuite* /*basic*/, const char* /*host_name*/,
                                                    const char* /*host_version*/)
{
    if (!callback) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    return callback(plugin_data, product::kName, product::kMatchName, product::kCategory, product::kEntryPoint,
                    PF_Kind_AEEffect, product::kSpecVersionMajor, product::kSpecVersionMinor,
                    product::kReservedInfo, product::kSupportUrl);
}

// Nothing thrown leaves this function: host memory running out becomes
// PF_Err_OUT_OF_MEMORY, anything else PF_Err_INTERNAL_STRUCT_DAMAGED. The
// handlers hold suites and checked-out frames in scoped objects, so both are
// given back on the way out. The host chooses the floating-point control
// state of its threads; the plug-in works in its own and hands the host's
// back on return.
extern "C" VN_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                      PF_LayerDef* /*output*/, void* extra)
{
    if (needs_records(cmd) && (!in_data || !out_data)) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    platform::FloatModeScope floatMode;
    try {
        return dispatch(cmd, in_data, out_data, params, extra);
    } catch (const std::bad_alloc&) {
        return PF_Err_OUT_OF_MEMORY;
    } catch (...) {
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
}
