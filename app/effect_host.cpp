/*
 * Runs an effect plug-in in this process by acting as its host: it hands the effect commands,
 * callbacks and suites, and answers them from a parameter list and two bound layers. setup() comes
 * first and fills global_ and params_, then bind() sets the layers, pixel format and time base,
 * and render() makes frames one by one. Each command carries a Context as effect_ref, which leads
 * the C callbacks back to the host and to the RenderCall of the frame under way. Failures inside
 * callbacks are kept in failure_ and thrown once the effect has returned. With an accepted GPU
 * device, frames go through device buffers and are downloaded at the end.
 */
#include "app/effect_host.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "app/app_error.h"
#include "app/files.h"

namespace velnor {

namespace {

// The suites carry no context of their own; the one host of the process is
// reached through this pointer.
EffectHost* g_host = nullptr;

// The reference must be the effect_ref that in_data() set. Its Context lives on the stack of the
// method that sent the command, so the effect must not use it after that command returns.
EffectHost::Context& context_of(PF_ProgPtr ref) { return *static_cast<EffectHost::Context*>(ref); }

// --- PF_InData callbacks -----------------------------------------------------

PF_Err cb_add_param(PF_ProgPtr ref, std::int32_t index, PF_ParamDef* def)
{
    return def ? context_of(ref).host->add_param(index, def) : PF_Err_BAD_CALLBACK_PARAM;
}

// Time, step and scale are ignored: a parameter has one value, the same at every time.
PF_Err cb_checkout_param(PF_ProgPtr ref, std::int32_t index, std::int32_t, std::int32_t, std::uint32_t,
                         PF_ParamDef* param)
{
    return param ? context_of(ref).host->checkout_param(index, param) : PF_Err_BAD_CALLBACK_PARAM;
}

// There is nothing to give back, because the checkout copied the definition into the effect's own
// record.
PF_Err cb_checkin_param(PF_ProgPtr, PF_ParamDef*) { return PF_Err_NONE; }

// Writes at most 256 bytes with the closing zero. The result is the length the full text would
// have, so it can exceed what was written.
int cb_sprintf(char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, 256, format, args);
    va_end(args);
    return n;
}

// --- Pre-render and smart-render callbacks ----------------------------------

EffectHost::RenderCall* call_of(PF_ProgPtr ref) { return ref ? context_of(ref).call : nullptr; }

// Works while a render is under way, since the other commands carry a null call. The effect's
// render request is not used: the result describes the whole layer.
PF_Err cb_checkout_layer(PF_ProgPtr ref, std::int32_t index, std::int32_t id, const PF_RenderRequest*,
                         std::int32_t time, std::int32_t step, std::uint32_t scale, PF_CheckoutResult* result)
{
    EffectHost::RenderCall* call = call_of(ref);
    if (!call || !result) return PF_Err_BAD_CALLBACK_PARAM;
    return context_of(ref).host->checkout_layer(*call, index, id, time, step, scale, result);
}

PF_Err cb_checkout_layer_pixels(PF_ProgPtr ref, std::int32_t id, PF_EffectWorld** pixels)
{
    EffectHost::RenderCall* call = call_of(ref);
    if (!call || !pixels) return PF_Err_BAD_CALLBACK_PARAM;
    return context_of(ref).host->checkout_pixels(*call, id, pixels);
}

PF_Err cb_checkout_output(PF_ProgPtr ref, PF_EffectWorld** output)
{
    EffectHost::RenderCall* call = call_of(ref);
    if (!call || !output) return PF_Err_BAD_CALLBACK_PARAM;
    return context_of(ref).host->checkout_output(*call, output);
}

PF_Err cb_checkin_layer_pixels(PF_ProgPtr ref, std::int32_t id)
{
    EffectHost::RenderCall* call = call_of(ref);
    if (!call) return PF_Err_BAD_CALLBACK_PARAM;
    return context_of(ref).host->checkin_pixels(*call, id);
}

// --- Suites ------------------------------------------------------------------

PF_Err su_update_param_ui(PF_ProgPtr ref, std::int32_t index, const PF_ParamDef* def)
{
    return def ? context_of(ref).host->update_param_ui(index, def) : PF_Err_BAD_CALLBACK_PARAM;
}

// Needs no RenderCall, so the effect can also ask for states outside a render.
PF_Err su_get_current_state(PF_ProgPtr ref, std::int32_t index, const PF_Time* start, const PF_Time* duration,
                            PF_State* state)
{
    if (!start || !duration || !state) return PF_Err_BAD_CALLBACK_PARAM;
    return context_of(ref).host->current_state(index, start, duration, state);
}

// The host_ref of every GPU world: their pixels are device memory of
// B G R A floats, reached through the GPU device suite.
const char kGpuWorld = 0;

// A GPU world is recognised by the address in host_ref, not by what that address holds. For other
// worlds host_ref is taken to be the EffectHost, whose bound format is the answer.
PF_Err su_get_pixel_format(const PF_EffectWorld* world, PF_PixelFormat* format)
{
    if (!world || !format || !world->host_ref) return PF_Err_BAD_CALLBACK_PARAM;
    *format = world->host_ref == &kGpuWorld ? PF_PixelFormat_GPU_BGRA128
                                            : static_cast<const EffectHost*>(world->host_ref)->format();
    return PF_Err_NONE;
}

PF_Err su_get_device_info(PF_ProgPtr, std::uint32_t index, PF_GPUDeviceInfo* info)
{
    if (!info || !g_host) return PF_Err_BAD_CALLBACK_PARAM;
    return g_host->gpu_device_info(index, info);
}

PF_Err su_get_gpu_world_data(PF_ProgPtr ref, PF_EffectWorld* world, void** address)
{
    EffectHost::RenderCall* call = call_of(ref);
    if (!call || !world || !address) return PF_Err_BAD_CALLBACK_PARAM;
    return context_of(ref).host->gpu_world_data(*call, world, address);
}

// The suite gets no effect_ref, hence g_host. Calls of fn are shared out over the pool, each told
// its thread, its index and the total.
PF_Err su_iterate_generic(std::int32_t iterations, void* refcon, PF_IterateGenericFunc fn)
{
    if (!fn || iterations < 0 || !g_host) return PF_Err_BAD_CALLBACK_PARAM;
    g_host->pool().run(iterations, [&](int thread, std::int32_t i) { fn(refcon, thread, i, iterations); });
    return PF_Err_NONE;
}

// A handle is a pointer to the block pointer, as the effect expects.
PF_Handle su_new_handle(std::uint64_t size)
{
    // Two allocations: the cell that holds the block pointer, then the zero-filled block. A size
    // of 0 still gets one byte, so a null handle means that memory ran out.
    void** handle = static_cast<void**>(std::malloc(sizeof(void*)));
    if (!handle) return nullptr;
    *handle = std::calloc(1, size ? (std::size_t)size : 1);
    // Without its block the cell is of no use, so it is freed before reporting failure.
    if (!*handle) {
        std::free(handle);
        return nullptr;
    }
    return handle;
}

// The block goes first, because its address is stored in the cell that is freed second.
void su_dispose_handle(PF_Handle handle)
{
    if (!handle) return;
    std::free(*handle);
    std::free(handle);
}

// Name and version must both match, as each version has its own table layout. On a mismatch the
// caller gets a null suite and 1, so an effect can probe for suites it could do without.
SPErr acquire_suite(const char* name, std::int32_t version, const void** suite)
{
    // The tables are static because the effect keeps the pointers after this call returns.
    static const PF_ParamUtilsSuite3 paramUtils = {su_update_param_ui, su_get_current_state};
    static const PF_WorldSuite2 worldSuite = {su_get_pixel_format};
    static const PF_Iterate8Suite1 iterate = {su_iterate_generic};
    static const PF_HandleSuite2 handles = {su_new_handle, su_dispose_handle};
    static const PF_GPUDeviceSuite1 gpu = {su_get_device_info, su_get_gpu_world_data};
    if (!suite) return 1;
    *suite = nullptr;
    if (!name) return 1;
    if (!std::strcmp(name, kPFGPUDeviceSuite) && version == kPFGPUDeviceSuiteVersion1)
        *suite = &gpu;
    else if (!std::strcmp(name, kPFParamUtilsSuite) && version == kPFParamUtilsSuiteVersion3)
        *suite = &paramUtils;
    else if (!std::strcmp(name, kPFWorldSuite) && version == kPFWorldSuiteVersion2)
        *suite = &worldSuite;
    else if (!std::strcmp(name, kPFIterate8Suite) && version == kPFIterate8SuiteVersion1)
        *suite = &iterate;
    else if (!std::strcmp(name, kPFHandleSuite) && version == kPFHandleSuiteVersion2)
        *suite = &handles;
    return *suite ? 0 : 1;
}

// No use count is kept: the tables last as long as the process.
SPErr release_suite(const char*, std::int32_t) { return 0; }

// These tables are filled by position, so the order of the functions must follow the order of the
// fields in the host SDK's structs.
const SPBasicSuite kBasicSuite = {acquire_suite, release_suite};
const PF_UtilCallbacks kUtils = {{cb_sprintf}};
const PF_PreRenderCallbacks kPreRenderCallbacks = {cb_checkout_layer};
const PF_SmartRenderCallbacks kSmartRenderCallbacks = {cb_checkout_layer_pixels, cb_checkout_output,
                                                       cb_checkin_layer_pixels};

// PF_Cmd_USER_CHANGED_PARAM's extra record: the parameter that changed.
struct UserChangedParamExtra {
    std::int32_t param_index;
};

// Frees the pre-render data through the effect's own function on every way
// out of a render.
struct PreRenderData {
    PF_PreRenderOutput* out;
    ~PreRenderData()
    {
        // Both are needed: an effect may finish the pre-render without data, or give data with no
        // function to free it.
        if (out->delete_pre_render_data_func && out->pre_render_data)
            out->delete_pre_render_data_func(out->pre_render_data);
    }
};

} // namespace

// --- HostParam -----------------------------------------------------------------

bool HostParam::has_value() const
{
    // Layers and the marks that open and close groups fall to the default: they take a place in
    // the list but hold no value to set.
    switch (def.param_type) {
    case PF_Param_FLOAT_SLIDER:
    case PF_Param_POPUP:
    case PF_Param_CHECKBOX:
    case PF_Param_COLOR:
    case PF_Param_POINT: return true;
    default: return false;
    }
}

// Splits the popup text at its bars and keeps empty entries, so that positions stay those of the
// effect: "A||B" gives "A", "" and "B". An empty text gives one empty entry.
std::vector<std::string> HostParam::choice_list() const
{
    std::vector<std::string> list;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = choices.find('|', start);
        list.push_back(choices.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return list;
}

// --- EffectHost -----------------------------------------------------------------

EffectHost::EffectHost(PluginLibrary& plugin, int threads) : plugin_(plugin), pool_(std::max(threads, 1))
{
    // Set before any command is sent, since the effect may call the suites that rely on it as
    // early as global setup.
    g_host = this;
    // Parameter 0 is the input layer, which the host adds itself. The effect's own parameters
    // therefore start at index 1.
    HostParam layer;
    layer.index = 0;
    layer.def.param_type = PF_Param_LAYER;
    params_.push_back(layer);
}

// The order matters: the effect first drops its device data, then its global data, and only then
// do the device and g_host go, as the effect may still call back during both commands.
EffectHost::~EffectHost()
{
    Context ctx{this, nullptr};
    PF_OutData out = {};
    // gpuData_ is set once offer_device() has succeeded, so gpu_ is there whenever this holds.
    if (gpuData_) {
        PF_GPUDeviceSetdownInput in = {gpuData_, gpu_->framework(), 0};
        PF_GPUDeviceSetdownExtra extra = {&in};
        command(PF_Cmd_GPU_DEVICE_SETDOWN, &ctx, 0, &out, &extra);
    }
    command(PF_Cmd_GLOBAL_SETDOWN, &ctx, 0, &out, nullptr);
    gpu_.reset();
    g_host = nullptr;
}

// Times are in units of 1/timeScale_ seconds, and a frame lasts timeStep_ units. The downsample
// factors of 1/1 tell the effect that it works at full size.
PF_InData EffectHost::in_data(Context* ctx, std::int32_t time)
{
    PF_InData in = {};
    in.add_param = cb_add_param;
    in.checkout_param = cb_checkout_param;
    in.checkin_param = cb_checkin_param;
    in.utils = &kUtils;
    in.effect_ref = ctx;
    in.current_time = time;
    in.time_step = timeStep_;
    in.time_scale = timeScale_;
    in.downsample_x = {1, 1};
    in.downsample_y = {1, 1};
    in.pica_basicP = &kBasicSuite;
    return in;
}

PF_Err EffectHost::command(PF_Cmd cmd, Context* ctx, std::int32_t time, PF_OutData* out, void* extra)
{
    PF_InData in = in_data(ctx, time);
    // The pointers are gathered anew for each command, because adding parameters can move the
    // records. They point at the host's own records, not at copies.
    std::vector<PF_ParamDef*> array;
    for (HostParam& p : params_) array.push_back(&p.def);
    return plugin_.entry()(cmd, &in, out, array.data(), nullptr, extra);
}

// Differences from the registration data come back as warnings, while anything that would keep the
// host from rendering throws.
std::vector<std::string> EffectHost::setup()
{
    std::vector<std::string> warnings;
    Context ctx{this, nullptr};
    // This command writes straight into global_. Later ones get a copy of it, so they start from
    // the effect's flags and cannot change them for the commands that follow.
    PF_Err err = command(PF_Cmd_GLOBAL_SETUP, &ctx, 0, &global_, nullptr);
    if (err != PF_Err_NONE) throw AppError("the effect refused global setup: " + error_name(err));
    const Pipl& pipl = plugin_.pipl();
    if (global_.my_version != pipl.effectVersion)
        warnings.push_back("the effect reports version " + version_text(global_.my_version) +
                           ", its registration data " + version_text(pipl.effectVersion));
    if ((std::uint32_t)global_.out_flags != pipl.outFlags || (std::uint32_t)global_.out_flags2 != pipl.outFlags2)
        warnings.push_back("the effect's flags differ from its registration data");
    // render() sends no command but the smart ones, so without this flag no frame could be made.
    if (!(global_.out_flags2 & PF_OutFlag2_SUPPORTS_SMART_RENDER))
        throw AppError("the effect does not support smart rendering, the only way this host renders");

    PF_OutData out = global_;
    // add_param() refuses calls while this is false, so the parameter list cannot change after
    // setup.
    inSetup_ = true;
    err = command(PF_Cmd_PARAMS_SETUP, &ctx, 0, &out, nullptr);
    inSetup_ = false;
    if (err != PF_Err_NONE) throw AppError("the effect failed to add its parameters: " + error_name(err));
    // Both counts include the input layer: an effect that adds five parameters must report 6. The
    // message subtracts 1 from each to speak of the effect's own.
    if (out.num_params != (std::int32_t)params_.size())
        throw AppError("the effect added " + std::to_string(params_.size() - 1) + " parameters but reports " +
                       std::to_string(out.num_params - 1));
    // A name still on the stack means that a group start had no matching end, which would put
    // later parameters in the wrong group.
    if (!groupStack_.empty()) throw AppError("the effect's parameter groups are not closed");
    if (global_.out_flags & PF_OutFlag_SEND_UPDATE_PARAMS_UI) {
        // The effect answers through su_update_param_ui, which changes params_ directly, so
        // neither the error nor the output record is looked at.
        PF_OutData ui = global_;
        command(PF_Cmd_UPDATE_PARAMS_UI, &ctx, 0, &ui, nullptr);
    }
    return warnings;
}

std::string EffectHost::about_text()
{
    Context ctx{this, nullptr};
    PF_OutData out = global_;
    // global_ may still hold a message from global setup, which would otherwise pass for the About
    // text.
    std::memset(out.return_msg, 0, sizeof out.return_msg);
    const PF_Err err = command(PF_Cmd_ABOUT, &ctx, 0, &out, nullptr);
    if (err != PF_Err_NONE) throw AppError("the effect refused the About command: " + error_name(err));
    // The effect may have filled the whole buffer, and the conversion to a string needs a closing
    // zero.
    out.return_msg[sizeof out.return_msg - 1] = 0;
    std::string text = out.return_msg;
    std::replace(text.begin(), text.end(), '\r', '\n');
    return text;
}

// To be called after the new value is in params_. An index out of range throws from at(). An
// effect that supervises the parameter is told, and may answer by changing the state of other
// controls.
void EffectHost::param_changed(int index)
{
    HostParam& p = params_.at(index);
    p.edited = true;
    Context ctx{this, nullptr};
    if (p.def.flags & PF_ParamFlag_SUPERVISE) {
        PF_OutData out = global_;
        // Cleared so that a refresh flag found afterwards comes from this command and was not
        // carried over from global_.
        out.out_flags = 0;
        UserChangedParamExtra extra{index};
        command(PF_Cmd_USER_CHANGED_PARAM, &ctx, 0, &out, &extra);
        if ((out.out_flags & PF_OutFlag_REFRESH_UI) || (global_.out_flags & PF_OutFlag_SEND_UPDATE_PARAMS_UI)) {
            PF_OutData ui = global_;
            command(PF_Cmd_UPDATE_PARAMS_UI, &ctx, 0, &ui, nullptr);
        }
    }
}

// The mask is the first layer parameter after the input, or -1 when the effect has none. The
// search starts at 1 to pass over the input.
int EffectHost::mask_param() const
{
    for (std::size_t i = 1; i < params_.size(); ++i)
        if (params_[i].def.param_type == PF_Param_LAYER) return (int)i;
    return -1;
}

PF_Err EffectHost::add_param(std::int32_t index, const PF_ParamDef* def)
{
    // Accepts a parameter at the end of the list alone: with three present, index must be 3, or -1
    // for "next". A refusal leaves the list as it was.
    if (!inSetup_) return PF_Err_BAD_CALLBACK_PARAM;
    if (index != -1 && index != (std::int32_t)params_.size()) return PF_Err_BAD_CALLBACK_PARAM;
    HostParam p;
    p.index = (int)params_.size();
    p.def = *def;
    // The name is used as a string for the group path below, so it must end inside its array.
    p.def.name[sizeof p.def.name - 1] = 0;
    // An end leaves its group before the path is built, and a start enters its group after, so
    // both marks carry the path of the group around them. With B inside A, the marks of B have "A"
    // and the parameters between them "A/B".
    if (def->param_type == PF_Param_GROUP_END) {
        if (groupStack_.empty()) return PF_Err_BAD_CALLBACK_PARAM;
        groupStack_.pop_back();
    }
    for (const std::string& g : groupStack_) p.group += (p.group.empty() ? "" : "/") + g;
    if (def->param_type == PF_Param_GROUP_START) groupStack_.push_back(p.def.name);
    // The choice text is copied: the host's records must not point into the
    // effect's memory.
    if (def->param_type == PF_Param_POPUP) {
        p.choices = def->u.popup.choices ? def->u.popup.choices : "";
        p.def.u.popup.choices = nullptr;
    }
    // The label also points into the effect's memory and has no copy here, so the pointer is
    // dropped.
    if (def->param_type == PF_Param_CHECKBOX) p.def.u.checkbox.label = nullptr;
    // Defaults are percentages in 16.16 fixed point: 3276800 / 65536 is 50, the middle. They stay
    // percentages until bind() knows the size of the input.
    if (def->param_type == PF_Param_POINT) {
        p.pointPercent = true;
        p.pointX = def->u.point.x_default / 65536.0;
        p.pointY = def->u.point.y_default / 65536.0;
    }
    params_.push_back(std::move(p));
    // The vector may have moved: the choice pointers follow their strings.
    for (HostParam& q : params_)
        if (q.def.param_type == PF_Param_POPUP) q.def.u.popup.choices = q.choices.c_str();
    return PF_Err_NONE;
}

// Copies the whole definition. A popup's choices in the copy still point at the host's string, so
// the effect may read but not free them.
PF_Err EffectHost::checkout_param(std::int32_t index, PF_ParamDef* def) const
{
    if (index < 0 || index >= (std::int32_t)params_.size()) return PF_Err_BAD_CALLBACK_PARAM;
    *def = params_[index].def;
    return PF_Err_NONE;
}

// Takes over the UI flags alone, so an effect cannot change a value or a name this way. Index 0 is
// refused because the input layer is the host's.
PF_Err EffectHost::update_param_ui(std::int32_t index, const PF_ParamDef* def)
{
    if (index < 1 || index >= (std::int32_t)params_.size()) return PF_Err_BAD_CALLBACK_PARAM;
    params_[index].def.ui_flags = def->ui_flags;
    return PF_Err_NONE;
}

// The input must not be null, while a null mask makes the mask parameter an empty layer. Neither
// is owned here, so both must outlive the renders. Call it again when the input, mask or format
// changes.
void EffectHost::bind(Layer* input, Layer* mask, PF_PixelFormat format)
{
    input_ = input;
    mask_ = mask;
    format_ = format;
    const ClipInfo& info = input->info();
    if (info.still) {
        // A step of 0 marks a still: each index then renders at time 0, and frame_at() gives frame
        // 0 for any time.
        timeScale_ = (std::uint32_t)std::max(info.rate.num, 1);
        timeStep_ = 0;
    } else {
        // At 30000/1001 frames per second the scale is 30000 and the step 1001, so frame 2 starts
        // at 2002, with no rounding. The lower bound of 1 keeps a missing rate from giving a zero
        // scale or step.
        timeScale_ = (std::uint32_t)std::max(info.rate.num, 1);
        timeStep_ = std::max(info.rate.den, 1);
    }
    // Points still held as percentages follow the size of the input: 50 percent of a width of 1920
    // is 960 pixels, stored as 960 x 65536. A point with pointPercent off keeps its pixels.
    for (HostParam& p : params_) {
        if (p.def.param_type != PF_Param_POINT || !p.pointPercent) continue;
        p.def.u.point.x_value = (PF_Fixed)std::llround(p.pointX / 100.0 * info.width * 65536.0);
        p.def.u.point.y_value = (PF_Fixed)std::llround(p.pointY / 100.0 * info.height * 65536.0);
    }
}

// The number users know a frame by, used in messages: index 2 of a sequence that starts at 1001 is
// 1003.
int EffectHost::frame_number(int index) const
{
    return input_ && !input_->still() ? input_->info().firstNumber + index : index;
}

// Null stands for a layer without a source, which the callers treat as empty and not as an error.
// A layer parameter after the mask gets it too.
Layer* EffectHost::layer_of(std::int32_t index) const
{
    if (index == 0) return input_;
    if (index == mask_param()) return mask_;
    return nullptr;
}

// Frame i covers [i x step, (i + 1) x step); a still has its frame at every
// time, and so does a still mask.
int EffectHost::frame_at(const Layer& layer, std::int64_t time) const
{
    if (layer.still() || timeStep_ == 0) return 0;
    const std::int64_t step = timeStep_;
    // Rounds down for negative times as well, where plain division would round toward zero: with a
    // step of 1001, time -1 gives -1 and not frame 0.
    const std::int64_t q = time >= 0 ? time / step : -((-time + step - 1) / step);
    if (q < 0 || q >= (std::int64_t)layer.info().frameCount) return -1;
    return (int)q;
}

// Records under the effect's id which frame it wants, for checkout_pixels() to load during the
// render. No pixels are read here.
PF_Err EffectHost::checkout_layer(RenderCall& call, std::int32_t index, std::int32_t id, std::int32_t time,
                                  std::int32_t, std::uint32_t scale, PF_CheckoutResult* result)
{
    if (index < 0 || index >= (std::int32_t)params_.size() || params_[index].def.param_type != PF_Param_LAYER)
        return PF_Err_BAD_CALLBACK_PARAM;
    // A zeroed result, with an empty rectangle, is how the effect learns that the layer has
    // nothing at this time.
    std::memset(result, 0, sizeof *result);
    Checkout co;
    co.layer = layer_of(index);
    std::int64_t t = time;
    // Brings a time in another scale to the host's: 5 at scale 24 becomes 5000 at scale 24000. The
    // product is formed in 64 bits, as it can pass the range of 32.
    if (scale != 0 && scale != timeScale_) t = (std::int64_t)time * timeScale_ / scale;
    if (co.layer) {
        co.frame = frame_at(*co.layer, t);
        // A frame outside the layer, or one missing inside it, counts as empty.
        co.nonEmpty = co.frame >= 0 && co.layer->has(co.frame);
    }
    if (co.nonEmpty) {
        result->result_rect = result->max_result_rect = {0, 0, co.layer->width(), co.layer->height()};
        result->ref_width = co.layer->width();
        result->ref_height = co.layer->height();
    }
    result->par = {1, 1};
    // An id that is used again replaces its earlier checkout, so each id stands for one frame.
    for (auto& entry : call.layers)
        if (entry.first == id) {
            entry.second = co;
            return PF_Err_NONE;
        }
    call.layers.emplace_back(id, co);
    return PF_Err_NONE;
}

PF_Err EffectHost::checkout_pixels(RenderCall& call, std::int32_t id, PF_EffectWorld** world)
{
    *world = nullptr;
    const Checkout* co = nullptr;
    for (const auto& entry : call.layers)
        if (entry.first == id) co = &entry.second;
    if (!co) return PF_Err_BAD_CALLBACK_PARAM; // never checked out in the pre-render
    // An empty layer is no error: the effect gets a null world and must test for it.
    if (!co->nonEmpty) return PF_Err_NONE;
    try {
        std::shared_ptr<const HostWorld> frame = co->layer->frame(co->frame);
        if (call.gpu) {
            // The device gets its own copy of the frame, in a buffer that stays until the render
            // ends, even after a checkin.
            void* buffer = gpu_->upload(frame->world, format_);
            *world = &gpu_world(call, frame->world.width, frame->world.height, buffer).world;
        } else {
            // The effect gets a copy of the world record, so that it cannot alter the one the
            // layer shares with others.
            call.worlds.push_back(frame->world);
            *world = &call.worlds.back();
        }
        // Keeps the frame alive while the effect reads it, until checkin_pixels() or the end of
        // the render.
        call.held.emplace_back(id, std::move(frame));
        // Checkout id 0 is taken as the effect's input. render() clears the output of a CPU frame
        // for which this was not set.
        if (id == 0) call.inputGiven = true;
        return PF_Err_NONE;
    } catch (const AppError& e) {
        // Exceptions must not cross the effect's code, so the message is noted and thrown by
        // fail() after the command returns.
        note_failure(e.what());
        return PF_Err_BAD_CALLBACK_PARAM;
    } catch (const std::bad_alloc&) {
        note_failure("out of memory reading frames");
        return PF_Err_OUT_OF_MEMORY;
    }
}

// The worlds are made at the first call and reused, so asking again gives the same output. On the
// GPU path the effect gets the device world, and call.output waits for the download.
PF_Err EffectHost::checkout_output(RenderCall& call, PF_EffectWorld** world)
{
    try {
        // Left unset: a render writes every pixel of its output, the device
        // path by its download, and render() clears an output the effect
        // had no input for. Clearing 33 MB of a 1080p float frame here would
        // hold up every render by a few milliseconds.
        if (!call.output) call.output = make_world(input_->width(), input_->height(), format_, this, false);
        if (call.gpu && !call.gpuOutput)
            call.gpuOutput = &gpu_world(call, input_->width(), input_->height(),
                                        gpu_->create(input_->width(), input_->height()));
    } catch (const std::bad_alloc&) {
        return PF_Err_OUT_OF_MEMORY;
    } catch (const AppError& e) {
        note_failure(e.what());
        return PF_Err_OUT_OF_MEMORY;
    }
    *world = call.gpu ? &call.gpuOutput->world : &call.output->world;
    return PF_Err_NONE;
}

// Takes over the buffer: it is released here if recording it fails, and otherwise by
// release_gpu_worlds().
EffectHost::GpuWorld& EffectHost::gpu_world(RenderCall& call, int width, int height, void* buffer)
{
    GpuWorld g;
    g.world.width = width;
    g.world.height = height;
    // Four floats of 4 bytes to a pixel, with no padding: 1920 pixels make 30720 bytes.
    g.world.rowbytes = width * 16;
    g.world.host_ref = const_cast<char*>(&kGpuWorld);
    g.buffer = buffer;
    try {
        call.gpuWorlds.push_back(g);
    } catch (...) {
        gpu_->release(buffer);
        throw;
    }
    return call.gpuWorlds.back();
}

void EffectHost::release_gpu_worlds(RenderCall& call)
{
    for (GpuWorld& g : call.gpuWorlds) gpu_->release(g.buffer);
    call.gpuWorlds.clear();
    // It pointed at one of the worlds just removed.
    call.gpuOutput = nullptr;
}

// There is one device at most, so any index but 0 is refused. It answers during offer_device()
// too, where gpu_ is set before the effect is asked.
PF_Err EffectHost::gpu_device_info(std::uint32_t index, PF_GPUDeviceInfo* info) const
{
    if (!gpu_ || index != 0) return PF_Err_BAD_CALLBACK_PARAM;
    *info = gpu_->device_info();
    return PF_Err_NONE;
}

PF_Err EffectHost::gpu_world_data(RenderCall& call, const PF_EffectWorld* world, void** address) const
{
    *address = nullptr;
    // Worlds are matched by address, so the effect must pass the very pointer it was given, not a
    // copy of the record.
    for (const GpuWorld& g : call.gpuWorlds)
        if (&g.world == world) {
            *address = g.buffer;
            return PF_Err_NONE;
        }
    return PF_Err_BAD_CALLBACK_PARAM;
}

// Drops one hold on a frame. A layer handed out as empty has none, so checking it in is refused.
PF_Err EffectHost::checkin_pixels(RenderCall& call, std::int32_t id)
{
    for (auto it = call.held.begin(); it != call.held.end(); ++it)
        if (it->first == id) {
            call.held.erase(it);
            return PF_Err_NONE;
        }
    return PF_Err_BAD_CALLBACK_PARAM;
}

// The state of a layer over a span is a digest of the content of the frames
// that start inside it, so equal states mean equal pixels. A parameter's
// state is a digest of its value.
PF_Err EffectHost::current_state(std::int32_t index, const PF_Time* start, const PF_Time* duration, PF_State* state)
{
    // Zeroed first, because the early returns below leave it as "no state".
    std::memset(state, 0, sizeof *state);
    if (index < 0 || index >= (std::int32_t)params_.size()) return PF_Err_BAD_CALLBACK_PARAM;
    std::uint64_t a = 0x243f6a8885a308d3ull, b = 0x13198a2e03707344ull;
    Layer* layer = params_[index].def.param_type == PF_Param_LAYER ? layer_of(index) : nullptr;
    if (params_[index].def.param_type == PF_Param_LAYER) {
        if (!layer) return PF_Err_NONE;
        auto to_ours = [&](const PF_Time& t) {
            return t.scale != 0 && t.scale != timeScale_ ? (std::int64_t)t.value * timeScale_ / t.scale
                                                         : (std::int64_t)t.value;
        };
        const std::int64_t t0 = to_ours(*start);
        // A duration of 0 still covers its start time.
        const std::int64_t t1 = t0 + std::max<std::int64_t>(to_ours(*duration), 1);
        int frames = 0;
        try {
            if (layer->still() || timeStep_ == 0) {
                const Digest d = layer->digest(0);
                a = mix64(a ^ d.a);
                b = mix64(b ^ d.b);
                frames = 1;
            } else {
                const std::int64_t step = timeStep_;
                // Rounds up to the first frame that starts at or after t0: with a step of 1000,
                // 1500 gives frame 2, which starts at 2000. A span that starts before the clip
                // begins at frame 0.
                std::int64_t first = t0 >= 0 ? (t0 + step - 1) / step : 0;
                for (std::int64_t i = first; i * step < t1 && i < layer->info().frameCount; ++i) {
                    if (!layer->has((int)i)) continue;
                    const Digest d = layer->digest((int)i);
                    // The index is mixed in so that the same pictures in another order or at
                    // another place give another state.
                    a = mix64(a ^ d.a ^ (std::uint64_t)i);
                    b = mix64(b ^ d.b);
                    ++frames;
                }
            }
        } catch (const AppError& e) {
            note_failure(e.what());
            return PF_Err_BAD_CALLBACK_PARAM;
        }
        if (frames == 0) return PF_Err_NONE;
    } else {
        const PF_ParamDef& d = params_[index].def;
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&d.u);
        // Each byte is mixed with its position, shifted clear of the byte's own 8 bits, so that
        // swapped bytes give a different digest.
        for (std::size_t i = 0; i < sizeof d.u; ++i) a = mix64(a ^ bytes[i] ^ (std::uint64_t)i << 8);
        b = mix64(a ^ b);
    }
    if (a == 0 && b == 0) a = 1; // all zero means "no state"
    std::memcpy(state->bytes, &a, 8);
    std::memcpy(state->bytes + 8, &b, 8);
    return PF_Err_NONE;
}

void EffectHost::note_failure(const std::string& message)
{
    // The first failure is kept, since later ones may merely follow from it.
    if (failure_.empty()) failure_ = message;
}

std::string error_name(PF_Err err)
{
    switch (err) {
    case PF_Err_NONE: return "no error";
    case PF_Err_OUT_OF_MEMORY: return "out of memory (error 4)";
    case PF_Err_INTERNAL_STRUCT_DAMAGED: return "internal structure damaged (error 512)";
    case PF_Err_UNRECOGNIZED_PARAM_TYPE: return "unrecognized parameter type (error 514)";
    case PF_Err_BAD_CALLBACK_PARAM: return "bad callback parameter (error 516)";
    default: return "error " + std::to_string(err);
    }
}

// The first of the variables that is set and not empty decides the folder. It has to be the one
// the effect writes to, or its explanations are not found.
std::string effect_log_path()
{
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            std::string dir = v;
            if (dir.back() != '/' && dir.back() != '\\') dir += '/';
            return dir + "Velnor.log";
        }
    }
    return "/tmp/Velnor.log";
}

namespace {

// The effect explains its failures in its log; the last line names the
// latest, without the log's prefix. The log is read only as a regular file
// of bounded size: anything planted under its name is passed over.
std::string last_effect_log_line()
{
    std::string last;
    try {
        std::istringstream log(read_regular_file(effect_log_path(), 4u << 20));
        // A newline at the end of the log gives no further line, so this keeps the last one
        // written. A log that cannot be read gives an empty text.
        for (std::string line; std::getline(log, line);) last = line;
    } catch (const AppError&) {
    }
    const std::size_t prefix = last.find("] ");
    return prefix == std::string::npos ? last : last.substr(prefix + 2);
}

} // namespace

// Makes the device current before asking, because the effect looks it up through the device suite
// during its setup. A refusal undoes this and leaves the host on the CPU.
bool EffectHost::offer_device(std::unique_ptr<GpuHost> device, std::string* why)
{
    gpu_ = std::move(device);
    const PF_GPU_Framework framework = gpu_->framework();
    PF_GPUDeviceSetupInput in = {framework, 0};
    PF_GPUDeviceSetupOutput devOut = {nullptr};
    PF_GPUDeviceSetupExtra extra = {&in, &devOut};
    PF_OutData out = global_;
    Context ctx{this, nullptr};
    const PF_Err err = command(PF_Cmd_GPU_DEVICE_SETUP, &ctx, 0, &out, &extra);
    // Success takes all three: no error, device data, and the GPU flag still set in this command's
    // output, where the effect can withdraw it.
    if (err == PF_Err_NONE && devOut.gpu_data && (out.out_flags2 & PF_OutFlag2_SUPPORTS_GPU_RENDER_F32)) {
        gpuData_ = devOut.gpu_data;
        return true;
    }
    // Data made before the refusal is given back to the effect while its device still exists.
    if (devOut.gpu_data) {
        PF_GPUDeviceSetdownInput downIn = {devOut.gpu_data, framework, 0};
        PF_GPUDeviceSetdownExtra downExtra = {&downIn};
        command(PF_Cmd_GPU_DEVICE_SETDOWN, &ctx, 0, &out, &downExtra);
    }
    gpu_.reset();
    *why = last_effect_log_line();
    // The last log line may be about something else, so it serves as the reason only if it speaks
    // of GPU setup.
    if (why->find("GPU setup failed") == std::string::npos) *why = "the effect declined it";
    return false;
}

// "auto" tries CUDA, then OpenCL, then settles for the CPU. A device asked for by name throws
// instead of falling back. The result names the choice for the user.
std::string EffectHost::use_renderer(const std::string& renderer, std::string* note)
{
    if (renderer == "cpu") return "the CPU";
    const bool automatic = renderer == "auto";
    std::vector<std::string> refusals; // devices auto found but could not render on
    // What auto settled on, with a note naming the devices it passed over.
    auto chosen = [&](const std::string& name) {
        // The note is left alone when no device was refused. Finding no device at all is not a
        // refusal.
        if (note && !refusals.empty()) {
            *note = "note: rendering on " + name + ": " + refusals.front();
            for (std::size_t i = 1; i < refusals.size(); ++i) *note += "; " + refusals[i];
        }
        return name;
    };
    // Returns for "auto" alone, so the code after a call goes on to the next kind of device.
    auto refused = [&](const std::string& name, const std::string& why) {
        if (!automatic) throw AppError("the effect cannot render on " + name + ": " + why);
        refusals.push_back("the effect cannot render on " + name + " (" + why + ")");
    };

    if (automatic || renderer == "cuda") {
        std::string why;
        const std::vector<CudaDeviceEntry> devices = cuda_devices(&why);
        if (devices.empty()) {
            if (!automatic) throw AppError("--renderer cuda: " + why);
        } else {
            const std::string name = "CUDA device " + devices.front().name;
            std::unique_ptr<CudaHost> device = CudaHost::open(devices.front(), &why);
            // An open that fails leaves its reason in why, and so does a refusal by the effect.
            // Both end in refused().
            if (device && offer_device(std::move(device), &why)) return chosen(name);
            refused(name, why);
        }
    }
    if (automatic || renderer == "opencl") {
        std::string why;
        const std::vector<OpenCLDeviceEntry> devices = opencl_devices(&why);
        const OpenCLDeviceEntry* entry = pick_opencl_device(devices, automatic);
        if (!entry) {
            if (!automatic) throw AppError("--renderer opencl: " + why);
        } else {
            const std::string name = "OpenCL device " + entry->deviceName;
            std::unique_ptr<OpenCLHost> device = OpenCLHost::open(*entry, &why);
            if (device && offer_device(std::move(device), &why)) return chosen(name);
            refused(name, why);
        }
    }
    return chosen("the CPU");
}

// Counts the frames really rendered, since the effect may send single frames to the CPU even with
// a device. Before the first GPU frame it says the CPU.
std::string EffectHost::renderer_summary() const
{
    const std::string gpu = gpu_ ? gpu_->name() : std::string();
    if (gpuFrames_ == 0) return "the CPU";
    if (cpuFrames_ == 0) return gpu;
    return gpu + " (" + std::to_string(gpuFrames_) + " frames) and the CPU (" + std::to_string(cpuFrames_) + ")";
}

// Does not return. A failure noted by a callback comes first, as it names the cause, where the
// effect's error code often just repeats that a callback failed.
void EffectHost::fail(const char* stage, int index, PF_Err err)
{
    if (!failure_.empty()) {
        const std::string m = failure_;
        failure_.clear();
        throw AppError(m);
    }
    std::string detail = last_effect_log_line();
    // The log's last line can be an ordinary message, so it is added only if it tells of a
    // failure.
    if (detail.find("failed") == std::string::npos) detail.clear();
    throw AppError(std::string("the effect failed to ") + stage + " frame " + std::to_string(frame_number(index)) + ": " +
                   error_name(err) + (detail.empty() ? "" : " (" + detail + ")"));
}

// Renders one frame in two commands: the pre-render, where the effect names the layers it needs
// and offers the GPU or not, and the render itself, which fetches pixels and fills the output.
std::shared_ptr<HostWorld> EffectHost::render(int index)
{
    if (!input_) throw AppError("no input bound");
    RenderCall call;
    call.index = index;
    Context ctx{this, &call};
    // With a step of 1001, index 3 is rendered at time 3003.
    const std::int32_t time = (std::int32_t)((std::int64_t)index * timeStep_);
    // current_state() can note a failure between renders, which must not be blamed on this frame.
    failure_.clear();

    PF_PreRenderInput preIn = {};
    preIn.output_request.rect = {0, 0, input_->width(), input_->height()};
    preIn.output_request.field = 0;
    preIn.output_request.channel_mask = 0xF;
    preIn.bitdepth = (std::int16_t)depth_of(format_);
    preIn.what_gpu = gpuData_ ? gpu_->framework() : PF_GPU_Framework_NONE;
    preIn.device_index = 0;
    PF_PreRenderOutput preOut = {};
    PF_PreRenderExtra preExtra = {&preIn, &preOut, &kPreRenderCallbacks};
    PF_OutData out = global_;
    PF_Err err = command(PF_Cmd_SMART_PRE_RENDER, &ctx, time, &out, &preExtra);
    // Stands before the error check so that the data is freed when fail() throws. The render below
    // still reads the data, so the guard has to last to the end of the method.
    PreRenderData guard{&preOut};
    if (err != PF_Err_NONE) fail("prepare", index, err);

    // A frame the effect offers to render on the device goes the GPU path.
    call.gpu = gpuData_ && (preOut.flags & PF_RenderOutputFlag_GPU_RENDER_POSSIBLE);
    // Releases the device buffers on every way out. Being declared after the call and the guard,
    // it runs before either of them goes.
    struct GpuWorlds {
        EffectHost* host;
        RenderCall* call;
        ~GpuWorlds() { host->release_gpu_worlds(*call); }
    } gpuWorlds{this, &call};
    PF_SmartRenderInput renderIn = {};
    renderIn.output_request = preIn.output_request;
    renderIn.bitdepth = preIn.bitdepth;
    renderIn.pre_render_data = preOut.pre_render_data;
    renderIn.gpu_data = call.gpu ? gpuData_ : nullptr;
    renderIn.what_gpu = call.gpu ? gpu_->framework() : PF_GPU_Framework_NONE;
    PF_SmartRenderExtra renderExtra = {&renderIn, &kSmartRenderCallbacks};
    // Starts again from the global record, so that what the pre-render wrote does not carry over.
    out = global_;
    err = command(call.gpu ? PF_Cmd_SMART_RENDER_GPU : PF_Cmd_SMART_RENDER, &ctx, time, &out, &renderExtra);
    if (err != PF_Err_NONE) fail("render", index, err);
    // The effect may report success although one of its callbacks failed. Such a frame could lack
    // its input, so it is refused.
    if (!failure_.empty()) fail("render", index, err);
    if (!call.output) throw AppError("the effect rendered nothing for frame " + std::to_string(frame_number(index)));
    // The pixels must be copied to the host's world here, before the buffers are released on
    // return.
    if (call.gpu)
        gpu_->download(call.gpuOutput->buffer, call.output->world, format_);
    else if (!call.inputGiven)
        // Without its input the effect leaves the output as it was handed
        // over: transparent black.
        clear_world(*call.output);
    ++(call.gpu ? gpuFrames_ : cpuFrames_);
    return call.output;
}

} // namespace velnor
