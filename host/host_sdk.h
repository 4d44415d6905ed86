// The host interface of the effect: the records, callbacks, suites, command
// values, flags and error codes that pass between a compositing host and the
// plug-in. The plug-in and every host that loads it (the test host, the
// command-line program) share this one header.
//
// Layout rules: plain records of fixed-size fields, no virtual functions, no
// standard-library types, so that a host written in C could fill them too.
// Where the host's inner working is free (values of enumerations that no
// stored format depends on, the parameter union's member names), the choice
// made here is the one every party uses.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Basic types -----------------------------------------------------------

typedef std::int32_t PF_Err;
typedef std::int32_t PF_Cmd;
typedef std::int32_t PF_Fixed; // 16.16 fixed point
typedef void* PF_ProgPtr;      // the host's reference to one effect call
typedef void** PF_Handle;      // a host handle: a pointer to the block pointer
typedef std::int32_t SPErr;

struct PF_LRect {
    std::int32_t left, top, right, bottom;
};

inline bool PF_RectEmpty(const PF_LRect& r) { return r.left >= r.right || r.top >= r.bottom; }

struct PF_Time {
    std::int32_t value;
    std::uint32_t scale;
};

struct PF_RationalScale {
    std::int32_t num;
    std::uint32_t den;
};

// What a host reports about the content of a parameter over a span of time;
// equal states mean equal content. All zero when the host gives none.
struct PF_State {
    std::uint8_t bytes[16];
};
static_assert(sizeof(PF_State) == 16, "PF_State is 16 bytes");

// --- Error codes -------------------------------------------------------------

enum : PF_Err {
    PF_Err_NONE = 0,
    PF_Err_OUT_OF_MEMORY = 4,
    PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
    PF_Err_BAD_CALLBACK_PARAM = 516,
};

// --- Commands ------------------------------------------------------------------

enum : PF_Cmd {
    PF_Cmd_ABOUT = 0,
    PF_Cmd_GLOBAL_SETUP = 1,
    PF_Cmd_GLOBAL_SETDOWN = 3,
    PF_Cmd_PARAMS_SETUP = 4,
    PF_Cmd_RENDER = 6,
    PF_Cmd_USER_CHANGED_PARAM = 13,
    PF_Cmd_UPDATE_PARAMS_UI = 14,
    PF_Cmd_SMART_PRE_RENDER = 23,
    PF_Cmd_SMART_RENDER = 24,
    PF_Cmd_SMART_RENDER_GPU = 31,
    PF_Cmd_GPU_DEVICE_SETUP = 32,
    PF_Cmd_GPU_DEVICE_SETDOWN = 33,
};

// --- Out flags (PF_OutData out_flags, out_flags2) ---------------------------

enum : std::int32_t {
    PF_OutFlag_WIDE_TIME_INPUT = 1 << 1,
    PF_OutFlag_REFRESH_UI = 1 << 17,
    PF_OutFlag_DEEP_COLOR_AWARE = 1 << 25,
    PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1 << 26,
};

enum : std::int32_t {
    PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 1 << 3,
    PF_OutFlag2_SUPPORTS_SMART_RENDER = 1 << 10,
    PF_OutFlag2_FLOAT_COLOR_AWARE = 1 << 12,
    PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT = 1 << 17,
    PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 = 1 << 25,
    PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 1 << 27,
};

// --- Version word ----------------------------------------------------------------

enum : std::uint32_t {
    PF_Stage_DEVELOP = 0,
    PF_Stage_ALPHA = 1,
    PF_Stage_BETA = 2,
    PF_Stage_RELEASE = 3,
};

// Packs major (bits 19 and up), minor (15-18), bug (11-14), stage (9-10)
// and build (0-8); 1.1.0 release build 1 gives 0x00088601.
constexpr std::uint32_t PF_VERSION(std::uint32_t major, std::uint32_t minor, std::uint32_t bug, std::uint32_t stage,
                                   std::uint32_t build)
{
    return (major << 19) | ((minor & 15u) << 15) | ((bug & 15u) << 11) | ((stage & 3u) << 9) | (build & 511u);
}

// --- Parameters ------------------------------------------------------------------

enum : std::int32_t {
    PF_Param_LAYER = 0,
    PF_Param_CHECKBOX = 4,
    PF_Param_COLOR = 5,
    PF_Param_POINT = 6,
    PF_Param_POPUP = 7,
    PF_Param_FLOAT_SLIDER = 10,
    PF_Param_GROUP_START = 13,
    PF_Param_GROUP_END = 14,
};

// PF_ParamDef flags. A float slider's graph starts folded and a group starts
// collapsed with the same bit.
enum : std::int32_t {
    PF_ParamFlag_START_COLLAPSED = 0x20,
    PF_ParamFlag_COLLAPSE_TWIRLY = 0x20,
    PF_ParamFlag_SUPERVISE = 0x40,
};

// PF_ParamDef ui_flags.
enum : std::int32_t {
    PF_PUI_DISABLED = 0x20,
};

// Decimals shown by a float slider.
enum : std::int16_t {
    PF_Precision_INTEGER = 0,
    PF_Precision_TENTHS = 1,
    PF_Precision_HUNDREDTHS = 2,
    PF_Precision_THOUSANDTHS = 3,
};

enum : std::int16_t {
    PF_ValueDisplayFlag_NONE = 0,
    PF_ValueDisplayFlag_PERCENT = 1,
};

enum : std::int32_t {
    PF_LayerDefault_NONE = -1,
    PF_LayerDefault_MYSELF = 0,
};

struct PF_Pixel {
    std::uint8_t alpha, red, green, blue;
};

struct PF_FloatSliderDef {
    double value;
    double phase;
    char value_desc[32];
    float valid_min, valid_max;
    float slider_min, slider_max;
    double default_value;
    std::int16_t precision;
    std::int16_t display_flags;
    float curve_tolerance;
    std::uint8_t use_exponent;
    float exponent;
};

struct PF_PopupDef {
    std::int32_t value;         // 1-based
    std::int32_t num_choices;
    std::int32_t default_value; // 1-based
    const char* choices;        // entries separated by '|'
};

struct PF_CheckboxDef {
    std::int32_t value;
    std::int32_t default_value;
    const char* label;
};

struct PF_ColorDef {
    PF_Pixel value;
    PF_Pixel default_value;
};

// Values are layer pixels in 16.16 fixed point once the host holds the
// parameter; defaults are percentages of the layer size in 16.16.
struct PF_PointDef {
    PF_Fixed x_value, y_value;
    std::uint8_t restrict_bounds;
    PF_Fixed x_default, y_default;
};

struct PF_LayerParamDef {
    std::int32_t default_value; // PF_LayerDefault_*
};

union PF_ParamDefUnion {
    PF_FloatSliderDef fs;
    PF_PopupDef popup;
    PF_CheckboxDef checkbox;
    PF_ColorDef color;
    PF_PointDef point;
    PF_LayerParamDef layer;
};

struct PF_ParamDef {
    union {
        std::int32_t id;           // at PF_Cmd_PARAMS_SETUP: the stored id
        std::int32_t change_flags; // elsewhere: the host's business
    } uu;
    std::int32_t ui_flags;
    std::int32_t param_type;
    char name[32];
    std::int32_t flags;
    PF_ParamDefUnion u;
};

// --- Worlds ------------------------------------------------------------------------

// A frame of pixels as the host hands it over. origin_x, origin_y: the layer
// position of pixel (0, 0). host_ref belongs to the host.
struct PF_EffectWorld {
    std::int32_t width, height;
    std::int32_t rowbytes;
    void* data;
    std::int32_t origin_x, origin_y;
    void* host_ref;
};
typedef PF_EffectWorld PF_LayerDef;

typedef std::int32_t PF_PixelFormat;
enum : PF_PixelFormat {
    PF_PixelFormat_INVALID = 0,
    PF_PixelFormat_ARGB32 = 1,      // 8 bits per channel
    PF_PixelFormat_ARGB64 = 2,      // 16 bits per channel, 0..32768
    PF_PixelFormat_ARGB128 = 3,     // float per channel
    PF_PixelFormat_GPU_BGRA128 = 4, // float per channel, device memory
};

// --- GPU frameworks ----------------------------------------------------------------

typedef std::int32_t PF_GPU_Framework;
enum : PF_GPU_Framework {
    PF_GPU_Framework_NONE = 0,
    PF_GPU_Framework_OPENCL = 1,
    PF_GPU_Framework_METAL = 2,
    PF_GPU_Framework_CUDA = 3,
};

// --- Suites --------------------------------------------------------------------------

// Every suite is acquired by name and version for one command and released on
// every path on which it was acquired. AcquireSuite returns 0 on success.
struct SPBasicSuite {
    SPErr (*AcquireSuite)(const char* name, std::int32_t version, const void** suite);
    SPErr (*ReleaseSuite)(const char* name, std::int32_t version);
};

#define kPFParamUtilsSuite "PF Param Utils Suite"
#define kPFParamUtilsSuiteVersion3 3
struct PF_ParamUtilsSuite3 {
    // Replaces the UI flags (ui_flags) of a parameter with those of def.
    PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, std::int32_t param_index, const PF_ParamDef* def);
    // The content state of a parameter over [start, start + duration).
    PF_Err (*PF_GetCurrentState)(PF_ProgPtr effect_ref, std::int32_t param_index, const PF_Time* start,
                                 const PF_Time* duration, PF_State* state);
};

#define kPFWorldSuite "PF World Suite"
#define kPFWorldSuiteVersion2 2
struct PF_WorldSuite2 {
    PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* format);
};

#define kPFIterate8Suite "PF Iterate8 Suite"
#define kPFIterate8SuiteVersion1 1
// Runs fn once for every index in [0, iterations) on host threads and returns
// after all calls have returned; a non-zero result means nothing ran.
typedef PF_Err (*PF_IterateGenericFunc)(void* refcon, std::int32_t thread_index, std::int32_t i,
                                        std::int32_t iterations);
struct PF_Iterate8Suite1 {
    PF_Err (*iterate_generic)(std::int32_t iterations, void* refcon, PF_IterateGenericFunc fn);
};

#define kPFHandleSuite "PF Handle Suite"
#define kPFHandleSuiteVersion2 2
struct PF_HandleSuite2 {
    PF_Handle (*host_new_handle)(std::uint64_t size);
    void (*host_dispose_handle)(PF_Handle handle);
};

struct PF_GPUDeviceInfo {
    PF_GPU_Framework device_framework;
    void* platformPV;
    void* devicePV;
    void* contextPV;
    void* command_queuePV; // the CUDA stream for PF_GPU_Framework_CUDA
};

#define kPFGPUDeviceSuite "PF GPU Device Suite"
#define kPFGPUDeviceSuiteVersion1 1
struct PF_GPUDeviceSuite1 {
    PF_Err (*GetDeviceInfo)(PF_ProgPtr effect_ref, std::uint32_t device_index, PF_GPUDeviceInfo* info);
    PF_Err (*GetGPUWorldData)(PF_ProgPtr effect_ref, PF_EffectWorld* world, void** device_address);
};

// --- Per-command records ---------------------------------------------------------------

struct PF_UtilCallbacks {
    struct {
        int (*sprintf)(char* buffer, const char* format, ...);
    } ansi;
};

struct PF_InData {
    // Appends (index -1) or inserts a parameter at PF_Cmd_PARAMS_SETUP.
    PF_Err (*add_param)(PF_ProgPtr effect_ref, std::int32_t index, PF_ParamDef* def);
    // A parameter's value at a time; every checkout is checked in.
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, std::int32_t index, std::int32_t what_time,
                             std::int32_t time_step, std::uint32_t time_scale, PF_ParamDef* param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
    const PF_UtilCallbacks* utils;
    PF_ProgPtr effect_ref;
    std::int32_t current_time;
    std::int32_t time_step; // negative when time runs backwards
    std::uint32_t time_scale;
    PF_RationalScale downsample_x, downsample_y;
    const SPBasicSuite* pica_basicP;
};

struct PF_OutData {
    std::uint32_t my_version;
    std::int32_t out_flags;
    std::int32_t out_flags2;
    std::int32_t num_params;
    char return_msg[256];
};

// Pre-render.

struct PF_RenderRequest {
    PF_LRect rect;
    std::int32_t field;
    std::int32_t channel_mask;
    std::uint8_t preserve_rgb_of_zero_alpha;
};

struct PF_CheckoutResult {
    PF_LRect result_rect;     // empty: nothing at that time
    PF_LRect max_result_rect;
    PF_RationalScale par;
    std::int32_t solid;
    std::int32_t ref_width, ref_height;
};

enum : std::int16_t {
    PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 0x1,
    PF_RenderOutputFlag_GPU_RENDER_POSSIBLE = 0x2,
};

typedef void (*PF_DeletePreRenderDataFunc)(void* pre_render_data);

struct PF_PreRenderInput {
    PF_RenderRequest output_request;
    std::int16_t bitdepth;
    PF_GPU_Framework what_gpu; // the framework of a GPU render the host could run
    std::uint32_t device_index;
};

struct PF_PreRenderOutput {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    std::uint8_t solid;
    std::int16_t flags;
    void* pre_render_data;
    PF_DeletePreRenderDataFunc delete_pre_render_data_func;
};

struct PF_PreRenderCallbacks {
    // Checks out a layer parameter (0: the effect's input) at a time under a
    // checkout id that the render later uses to obtain the pixels.
    PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, std::int32_t index, std::int32_t checkout_id,
                             const PF_RenderRequest* request, std::int32_t what_time, std::int32_t time_step,
                             std::uint32_t time_scale, PF_CheckoutResult* result);
};

struct PF_PreRenderExtra {
    PF_PreRenderInput* input;
    PF_PreRenderOutput* output;
    const PF_PreRenderCallbacks* cb;
};

// Smart render.

struct PF_SmartRenderInput {
    PF_RenderRequest output_request;
    std::int16_t bitdepth;
    void* pre_render_data;
    const void* gpu_data; // the handle given at PF_Cmd_GPU_DEVICE_SETUP
    PF_GPU_Framework what_gpu;
    std::uint32_t device_index;
};

struct PF_SmartRenderCallbacks {
    // A null world with PF_Err_NONE means the checkout has no pixels.
    PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, std::int32_t checkout_id, PF_EffectWorld** pixels);
    PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
    PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, std::int32_t checkout_id);
};

struct PF_SmartRenderExtra {
    PF_SmartRenderInput* input;
    const PF_SmartRenderCallbacks* cb;
};

// GPU device setup and setdown.

struct PF_GPUDeviceSetupInput {
    PF_GPU_Framework what_gpu;
    std::uint32_t device_index;
};

struct PF_GPUDeviceSetupOutput {
    void* gpu_data;
};

struct PF_GPUDeviceSetupExtra {
    PF_GPUDeviceSetupInput* input;
    PF_GPUDeviceSetupOutput* output;
};

struct PF_GPUDeviceSetdownInput {
    void* gpu_data;
    PF_GPU_Framework what_gpu;
    std::uint32_t device_index;
};

struct PF_GPUDeviceSetdownExtra {
    PF_GPUDeviceSetdownInput* input;
};

// --- Entry points ----------------------------------------------------------------------

// The registration callback: the host learns the effect's identity from it.
typedef PF_Err (*PF_PluginDataCB2)(void* plugin_data, const char* name, const char* match_name,
                                   const char* category, const char* entry_point_name, std::uint32_t kind,
                                   std::int32_t api_version_major, std::int32_t api_version_minor,
                                   std::int32_t reserved_info, const char* support_url);

extern "C" {
typedef PF_Err (*PF_PluginDataEntryFunction2Ptr)(void* plugin_data, PF_PluginDataCB2 callback,
                                                 const SPBasicSuite* basic, const char* host_name,
                                                 const char* host_version);
typedef PF_Err (*PF_EffectMainPtr)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                   PF_LayerDef* output, void* extra);
}

// Four-character codes are stored as 32-bit words with the first character in
// the most significant byte.
constexpr std::uint32_t PF_FourCC(const char (&s)[5])
{
    return ((std::uint32_t)(unsigned char)s[0] << 24) | ((std::uint32_t)(unsigned char)s[1] << 16) |
           ((std::uint32_t)(unsigned char)s[2] << 8) | (std::uint32_t)(unsigned char)s[3];
}

constexpr std::uint32_t PF_Kind_AEEffect = PF_FourCC("eFKT");
