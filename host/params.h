// The parameter list in the host: registration, the enabling rules, and
// reading the values a render uses.
#pragma once

#include "host/host_sdk.h"
#include "host/param_table.h"

namespace vn::host {

// PF_Cmd_PARAMS_SETUP: adds the parameters of the table in order, then sets
// num_params. The first error of add_param ends the command unchanged.
PF_Err params_setup(PF_InData* in_data, PF_OutData* out_data);

// PF_Cmd_UPDATE_PARAMS_UI: greys out parameters that have no effect under
// the supervised parameters' values. Calls the host only for a parameter
// whose state changes.
PF_Err update_params_ui(PF_InData* in_data, PF_ParamDef* params[]);

// Checks out every parameter a render reads, at the current time, converts
// it into values and checks it in. dsx, dsy: the downsample factors. The
// first host error is returned.
PF_Err read_params(PF_InData* in_data, double dsx, double dsy, vn::params::ParamValues& values);

// The parameter definition that PF_Cmd_PARAMS_SETUP hands the host.
PF_ParamDef make_param_def(const vn::params::ParamSpec& spec);

} // namespace vn::host
