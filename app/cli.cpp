/*
 * Turns the command line into one Options value and holds the help text. parse_command_line takes
 * the command word first, then walks the other arguments once, handing numbers, ranges and rates
 * to small parsers; what they cannot read in full ends in a usage_error. Beside the fields it
 * fills, it collects options as typed in denoiseOptions, for the tasks of a submit. Which options
 * fit the command is checked only after the walk, so they may come in any order, before or after
 * the input. Whether codec names, parameter values or paths are usable is not decided here.
 */
#include "app/cli.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "app/app_error.h"
#include "app/metadata.h"

namespace velnor {

namespace {

// The whole text must be used up: strtol leaves end at the first character it cannot read, so
// "12x" and "1.5" fail on *end. An empty string would otherwise read as 0, a valid frame number. A
// number too large for long comes back as LONG_MAX, which exceeds each max passed in this code, so
// it is refused before the cast to int could cut it.
int parse_count(const std::string& option, const std::string& v, int min, int max)
{
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || !end || *end || n < min || n > max)
        throw usage_error(option + " " + v + ": expected a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max));
    return (int)n;
}

void parse_frames(const std::string& v, Options& o)
{
    // "A-B" or "A"; negative numbers are no frame numbers here.
    const std::size_t dash = v.find('-', 1);
    // Searching from index 1 leaves the minus of "-5" with its number, which parse_count then
    // refuses. "10-20" splits into 10 and 20, "7" becomes 7 to 7, and "5-" fails because its
    // second half is empty.
    const std::string a = dash == std::string::npos ? v : v.substr(0, dash);
    const std::string b = dash == std::string::npos ? v : v.substr(dash + 1);
    o.firstFrame = parse_count("--frames", a, 0, 999999999);
    o.lastFrame = parse_count("--frames", b, 0, 999999999);
    if (o.lastFrame < o.firstFrame) throw usage_error("--frames " + v + ": the range runs backwards");
    o.haveFrames = true;
}

double parse_crf(const std::string& v)
{
    char* end = nullptr;
    const double x = std::strtod(v.c_str(), &end);
    // strtod also reads "nan", and comparisons with NaN are false, so the range is written as
    // !(inside); x < 0 || x > 63 would let NaN through. Negatives must stay out as well, since
    // parse_command_line takes crf >= 0 to mean that the option was given.
    if (v.empty() || !end || *end || !(x >= 0.0 && x <= 63.0))
        throw usage_error("--crf " + v + ": expected a number from 0 to 63");
    return x;
}

// "8000000", "8000k", "8M", "1.5M": bits per second, from 1k to 10G.
std::int64_t parse_bitrate(const std::string& v)
{
    char* end = nullptr;
    const double x = std::strtod(v.c_str(), &end);
    double scale = 1.0;
    // end stands on the first character after the number. For "1.5M" that is the M: scale becomes
    // 1e6, end moves on to the terminating zero and bits is 1500000. In "8kb" the b is left over
    // and refused below. The cast to unsigned char is needed because tolower is undefined for
    // negative char values other than EOF.
    const char suffix = end ? (char)std::tolower((unsigned char)*end) : '\0';
    if (suffix == 'k' || suffix == 'm' || suffix == 'g') {
        scale = suffix == 'k' ? 1e3 : suffix == 'm' ? 1e6 : 1e9;
        ++end;
    }
    const double bits = x * scale;
    // The lower limit also catches a bare "k", whose number reads as 0. With bits at most 1e10,
    // llround cannot overflow.
    if (v.empty() || !end || *end || !(bits >= 1e3 && bits <= 1e10))
        throw usage_error("--bitrate " + v + ": expected bits per second from 1k to 10G (8000k, 20M)");
    return (std::int64_t)std::llround(bits);
}

// The options of velnor submit itself, which its tasks do not get.
bool is_submit_option(const std::string& a)
{
    return a == "--chunk" || a == "--scheduler" || a == "--partition" || a == "--dry-run" || a == "--wait";
}

} // namespace

std::string help_text()
{
    // The raw string ends at the first closing parenthesis followed by a double quote, so that
    // pair must not occur in the text. Choices and defaults are written out by hand: a change to
    // the parser, such as another value for --depth, has to be repeated here.
    return R"(velnor: noise reduction for images, image sequences and movies, through the Velnor effect

usage:
  velnor denoise INPUT -o OUTPUT [options]
  velnor submit INPUT -o OUTPUT --chunk N [options] [submit options]
  velnor verify INPUT -o OUTPUT [--frames A-B]
  velnor profile INPUT [-o REPORT.png] [--frame N] [options]   (N: default the first)
  velnor params
  velnor about
  velnor --list-devices   the CUDA and OpenCL devices, and what --renderer picks

INPUT and OUTPUT: an image (PNG, TIFF, OpenEXR, JPEG, DPX, ...), a numbered image
sequence given as a pattern (shot.%04d.exr or shot.####.exr), a movie (.mov, .mp4,
.mkv, ...), or '-': a NUT or y4m stream on standard input or output, read once, in
order. A name that exists as a file is that file, '#' and '%' included; a still
image is written under its output name as given. Missing output directories are
created. Movies are read frame by frame in the order of their time stamps, so a
variable frame rate loses and repeats no frame.

Frame numbers (--frames, --frame, "Source Frame", messages) are those of the files
of a sequence (shot.1001.exr is frame 1001) and count from 0 in a movie or a stream.
A still image has no time, so temporal filtering and "Source Frame" do not apply to it.

denoise options:
  --set KEY=VALUE     set a parameter; KEY is its id (21), its name ("Noise Reduction")
                      or Group/Name where the name is ambiguous ("Temporal Filtering/Amount").
                      Popups take a choice or its number, checkboxes on/off, colours
                      #RRGGBB or r,g,b, points x,y in pixels or x%,y%. Repeatable.
  --preset FILE       apply a preset (JSON, values by parameter id or name) before any
                      --set
  --save-preset FILE  write the parameter values of this run that differ from the
                      defaults as a preset, once the outputs are written; checked and
                      replaced like an output
  --all               with --save-preset: every value, defaults included
  --report FILE.json  write what the run did: settings, and per frame the noise sigma
                      per channel, sample boxes, warnings and render time
  --frames A-B        render only frames A to B
  --mask FILE         the "Mask Layer": an image, sequence or movie
  --depth 8|16|32     the host's bits per channel. Default: 8 for 8-bit files, 32 for
                      16-bit and float files, so that nothing is lost; 16 means 0..32768,
                      which holds a little more than 15 bits, so 16-bit files do not
                      pass through it exactly
  --renderer auto|cpu|cuda|opencl
                      where the effect renders. cuda: on the first CUDA device; opencl: on
                      an OpenCL device (the first GPU or accelerator, else the first
                      device); either is offered to the effect with the frames in device
                      memory. auto (default): on the first CUDA device, else an OpenCL GPU
                      or accelerator, that the effect can set up, else on the CPU; cpu: on
                      the CPU. The closing line names the renderer used
  --threads N         threads for the effect (default: one per processor)
  --codec NAME        movie encoder (FFmpeg name). Default: the input movie's codec where
                      the container holds it, else the container's: ProRes (prores_ks)
                      in .mov, lossless FFV1 in .mkv/.avi/.nut, H.264 in .mp4, VP9 in
                      .webm, raw video in a stream on standard output
  --pix-fmt NAME      movie pixel format (FFmpeg name, yuv422p10le). Default: the input
                      movie's where the encoder takes it
  --profile NAME      encoder profile: ProRes proxy, lt, standard, hq, 4444, 4444xq
                      (default: the input's); H.264/HEVC profiles by the encoder's names
  --crf N             constant quality (libx264, libx265, libvpx-vp9; default 16, 20 VP9)
  --bitrate RATE      bits per second instead (8000k, 20M)
  --fps RATE          frame rate of a movie made from images (24, 25, 23.976,
                      24000/1001). Default: the rate in the files' headers, else 24
  --compression NAME  image compression: OpenEXR none, rle, zips, zip, piz, pxr24, b44,
                      b44a, dwaa[:N], dwab[:N]; TIFF none, lzw, zip, packbits, jpeg[:N];
                      PNG zip[:N]; JPEG jpeg[:N]. Default: the input file's
  --format nut|y4m    the container of a stream on standard output (default: y4m for a
                      y4m input, else NUT)
  --overwrite         replace existing outputs (regular files only, never an input)
  --accept-corrupt    render frames that a reader reports as truncated or corrupt
                      (by default that stops the run)
  --max-megapixels N  refuse inputs whose frames declare more than N megapixels
                      (default 256), before any memory is set aside for them
  --quiet             no progress bar and no closing summary
  --plugin PATH       the effect library (default: libvelnor.so beside this program)
  --skip-existing     frames whose output file exists are not rendered again; outputs
                      appear under their names only when complete, so a run that was
                      stopped can be run again with it to finish the rest

velnor submit renders an image sequence on a Slurm cluster: it checks everything
velnor denoise would, then submits one job array whose tasks each run velnor denoise
(this program and plug-in, by absolute path, with the same options) on N frames,
prints the job id, and submits a job that checks every frame once the tasks end.
A frame comes out the same whichever task renders it. Task logs: velnor-JOB_TASK.log
in the current directory. Submit options:
  --chunk N           frames per task
  --scheduler slurm   the scheduler (Slurm, through sbatch on the PATH)
  --partition P       the partition of the jobs
  --dry-run           print the batch scripts instead of submitting them
  --wait              wait for the tasks, then check the frames here (exit status 1
                      when frames are missing)

velnor verify checks that every frame of INPUT (in the --frames range) has its output
file, and names those that do not (exit status 1).

The output keeps what the input has where its format can hold it: depth and channels;
for movies the codec, profile, pixel format, colour range, matrix, primaries and
transfer, timecode, rate and tags; for images the header (OpenEXR data and display
windows, compression, tiles and attributes, DPX and TIFF fields, timecode, rate). What
an output cannot hold (alpha in H.264, float in an 8-bit format, a data window in PNG)
is said in one warning line before rendering. The output is written under a temporary
name and renamed when complete (each file of a sequence on its own); a failed or
interrupted run leaves no partial file. Output names, formats and directories are
checked before the first frame is rendered. Exit status: 0 success,
1 failure, 2 a command line, parameter value or output that cannot be used (nothing is
rendered then).
)";
}

// Works in two stages: a loop that stores each argument, where a bad value throws at once, then
// checks on the finished Options. Help, version and --list-devices return before either. A
// repeated option replaces the earlier value, except --set, which is appended. The first problem
// found is thrown, so one run reports one error.
Options parse_command_line(int argc, char** argv)
{
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) throw usage_error("no command given (velnor --help shows the commands)");
    std::size_t i = 0;
    o.command = args[i++];
    if (o.command == "--help" || o.command == "-h" || o.command == "help") {
        o.command = "help";
        return o;
    }
    if (o.command == "--version" || o.command == "version") {
        o.command = "version";
        return o;
    }
    if (o.command == "--list-devices") {
        if (args.size() > 1) throw usage_error("--list-devices takes no other argument");
        o.command = "list-devices";
        return o;
    }
    if (o.command != "denoise" && o.command != "submit" && o.command != "verify" && o.command != "params" &&
        o.command != "about" && o.command != "profile")
        throw usage_error("unknown command \"" + o.command + "\" (velnor --help shows the commands)");

    std::vector<std::string> positional;
    while (i < args.size()) {
        std::string a = args[i++];
        std::string value;
        bool inlineValue = false;
        // The split is at the first "=", so "--set=21=3" leaves "21=3" as the value. Short options
        // are not split, and an input name that contains "=" stays whole unless it begins with
        // "--".
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            const std::size_t eq = a.find('=');
            if (eq != std::string::npos && a != "--set") {
                value = a.substr(eq + 1);
                a = a.substr(0, eq);
                inlineValue = true;
            }
        }
        Options::Given given;
        given.option = a;
        // To be called once per option that takes a value, since each call uses up an argument
        // unless the value came inline. The following argument is taken whatever it looks like:
        // this lets "-o -" name standard output, and "-o --quiet" takes --quiet as the output
        // name. It also records the text in given, which goes to denoiseOptions below.
        auto next = [&]() -> std::string {
            if (!inlineValue && i >= args.size()) throw usage_error(a + " needs a value");
            given.hasValue = true;
            given.value = inlineValue ? value : args[i++];
            return given.value;
        };
        // Wins over whatever follows, but not over an error in an earlier argument. Fields filled
        // so far stay set in the result.
        if (a == "-h" || a == "--help") {
            o.command = "help";
            return o;
        }
        if (a == "-o" || a == "--output")
            o.output = next();
        else if (a == "--set")
            o.sets.push_back(next());
        else if (a == "--preset")
            o.preset = next();
        else if (a == "--save-preset")
            o.savePreset = next();
        else if (a == "--all")
            o.allParams = true;
        else if (a == "--report")
            o.report = next();
        else if (a == "--frames")
            parse_frames(next(), o);
        else if (a == "--frame")
            o.frame = parse_count("--frame", next(), 0, 999999999);
        else if (a == "--mask")
            o.mask = next();
        else if (a == "--depth") {
            const std::string v = next();
            // Compared as text, so "08" and "+8" are refused and atoi sees only these three
            // strings.
            if (v != "8" && v != "16" && v != "32") throw usage_error("--depth " + v + ": expected 8, 16 or 32");
            o.depth = std::atoi(v.c_str());
        } else if (a == "--renderer") {
            o.renderer = next();
            if (o.renderer != "auto" && o.renderer != "cpu" && o.renderer != "cuda" && o.renderer != "opencl")
                throw usage_error("--renderer " + o.renderer + ": expected auto, cpu, cuda or opencl");
        } else if (a == "--threads")
            o.threads = parse_count("--threads", next(), 1, 256);
        else if (a == "--codec")
            o.encode.codec = next();
        else if (a == "--pix-fmt")
            o.encode.pixFmt = next();
        else if (a == "--profile")
            o.encode.profile = next();
        else if (a == "--crf")
            o.encode.crf = parse_crf(next());
        else if (a == "--bitrate")
            o.encode.bitrate = parse_bitrate(next());
        else if (a == "--compression")
            o.encode.compression = next();
        else if (a == "--fps") {
            const std::string v = next();
            // parse_rate fills fps in place; the check for encoding options further down reads num
            // > 0 as a rate having been given.
            if (!parse_rate(v, o.encode.fps))
                throw usage_error("--fps " + v + ": expected a rate such as 24, 25, 23.976 or 24000/1001");
        } else if (a == "--format") {
            o.encode.format = next();
            if (o.encode.format != "nut" && o.encode.format != "y4m")
                throw usage_error("--format " + o.encode.format + ": expected nut or y4m");
        } else if (a == "--plugin")
            o.plugin = next();
        else if (a == "--overwrite")
            o.overwrite = true;
        else if (a == "--accept-corrupt")
            o.acceptCorrupt = true;
        else if (a == "--max-megapixels")
            o.maxMegapixels = parse_count("--max-megapixels", next(), 1, 1000000);
        else if (a == "--quiet" || a == "-q")
            o.quiet = true;
        else if (a == "--skip-existing")
            o.skipExisting = true;
        else if (a == "--chunk")
            o.chunk = parse_count("--chunk", next(), 1, 999999999);
        else if (a == "--scheduler") {
            o.scheduler = next();
            if (o.scheduler != "slurm") throw usage_error("--scheduler " + o.scheduler + ": velnor submits to slurm");
        } else if (a == "--partition")
            o.partition = next();
        else if (a == "--dry-run")
            o.dryRun = true;
        else if (a == "--wait")
            o.wait = true;
        else if (a.size() > 1 && a[0] == '-')
            throw usage_error("unknown option " + a + " (velnor --help lists them)");
        else {
            // A lone "-" lands here too, since the test above asks for more than one character.
            // continue skips the recording below, which keeps the input path out of
            // denoiseOptions.
            positional.push_back(a);
            continue;
        }
        // What is recorded here is what each task of a submit repeats. Output and frame range have
        // fields of their own, and the range differs from task to task, so they are left out.
        // Order is kept, which matters for repeated --set of the same parameter, and "--depth=16"
        // is stored just like "--depth 16". A new option is passed on to the tasks unless it is
        // excluded here.
        if (a != "-o" && a != "--output" && a != "--frames" && !is_submit_option(a))
            o.denoiseOptions.push_back(given);
    }

    const bool submit = o.command == "submit";
    const bool takesInput = o.command == "denoise" || submit || o.command == "verify" || o.command == "profile";
    // params and about take no input, so for them any positional argument is the unexpected one
    // refused below. For the other commands the first is the input and a second is the error:
    // "denoise a.exr b.exr -o out.exr" is refused, naming b.exr.
    if (takesInput) {
        if (positional.empty()) throw usage_error("velnor " + o.command + ": no INPUT given");
        o.input = positional[0];
        positional.erase(positional.begin());
    }
    if (!positional.empty()) throw usage_error("unexpected argument \"" + positional[0] + "\"");
    if ((o.command == "denoise" || submit || o.command == "verify") && o.output.empty())
        throw usage_error("velnor " + o.command + ": no output given (-o OUTPUT)");
    const EncodeOptions& e = o.encode;
    // Whether an option was given is read from its value: empty text, a negative crf, and 0 for
    // bitrate or fps.num mean that it was not. parse_crf and parse_bitrate refuse those numbers,
    // so the two cases cannot be confused. A new output option has to be added here, or commands
    // that write no output would accept it silently.
    const bool encoding = !e.codec.empty() || !e.pixFmt.empty() || !e.profile.empty() || e.crf >= 0.0 ||
                          e.bitrate > 0 || !e.compression.empty() || e.fps.num > 0 || !e.format.empty();
    const bool renders = o.command == "denoise" || submit;
    const bool framed = renders || o.command == "verify";
    // verify may take --frames because it checks a range, but none of the options that shape an
    // output; profile may take neither group.
    if ((!framed && o.haveFrames) || (!renders && (!o.savePreset.empty() || !o.report.empty() || encoding)))
        throw usage_error("--frames, --save-preset, --report and the output options (--codec, --pix-fmt, --crf, "
                          "--bitrate, --profile, --compression, --fps, --format) belong to velnor denoise");
    if (!renders && o.skipExisting) throw usage_error("--skip-existing belongs to velnor denoise and velnor submit");
    // Both options would be in denoiseOptions and so reach each task. When both are given, the
    // message names --report.
    if (submit && (!o.savePreset.empty() || !o.report.empty()))
        throw usage_error(std::string(o.report.empty() ? "--save-preset" : "--report") +
                          " belongs to velnor denoise: every task of a submit would write the same file");
    // 0 means that --chunk is absent, as parse_count asks for at least 1.
    if (submit && o.chunk == 0) throw usage_error("velnor submit: give the frames per task with --chunk N");
    if (!submit && (o.chunk || o.dryRun || o.wait || !o.partition.empty() || o.scheduler != "slurm"))
        throw usage_error("--chunk, --scheduler, --partition, --dry-run and --wait belong to velnor submit");
    if (o.allParams && o.savePreset.empty()) throw usage_error("--all belongs to --save-preset");
    if (o.mask == "-") throw usage_error("--mask -: only the input can come from standard input");
    // Frame 0 is a valid choice, so a negative value stands for not given.
    if (o.command != "profile" && o.frame >= 0) throw usage_error("--frame belongs to velnor profile");
    return o;
}

} // namespace velnor
