// PF_Cmd_GPU_DEVICE_SETUP and PF_Cmd_GPU_DEVICE_SETDOWN: the device object
// made for one host device, handed to the host in an 8-byte handle whose
// block points to it, and destroyed at setdown.
#pragma once

#include "host/host_sdk.h"

namespace vn::host {

PF_Err gpu_device_setup(PF_InData* in, PF_OutData* out, PF_GPUDeviceSetupExtra* extra);
PF_Err gpu_device_setdown(PF_InData* in, PF_GPUDeviceSetdownExtra* extra);

} // namespace vn::host
