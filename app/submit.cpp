/*
 * Turns a render into two Slurm batch scripts and hands them to sbatch. submit_frames drives it:
 * it refuses runs that cannot be split, turns frame indices into numbers, cuts them into chunks
 * and has batch_scripts build both texts. A dry run prints them and stops there. Otherwise
 * sbatch() passes the array script to run_program, which feeds it through a pipe and reads the job
 * id back. That id then either names the dependency of the check job or, when waiting, goes into
 * the report of a verify done in this process.
 */
#include "app/submit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "app/app_error.h"
#include "app/farm.h"
#include "app/session.h"

// Handed to posix_spawn so that the child runs with velnor's own environment.
extern char** environ;

namespace velnor {

namespace fs = std::filesystem;

namespace {

// Puts the current directory in front of a relative path. The path need not exist and links are
// not resolved, so a pattern such as clean.%04d.exr passes through intact.
std::string absolute(const std::string& path) { return fs::absolute(path).string(); }

std::string program_path()
{
    // With an error_code, read_symlink reports failure through ec instead of throwing, and the
    // user gets the AppError below.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw AppError("velnor submit: cannot tell where this program is: " + ec.message());
    return self.string();
}

// Slurm partition names, and lists of them, as they may stand in a batch
// script's directive.
void check_partition(const std::string& p)
{
    // The name goes into the #SBATCH line without quotes, so a space or a newline in it would
    // change the script. The comma is let through for lists such as "short,long".
    const bool plain = !p.empty() && p.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                         "0123456789_.,-") == std::string::npos;
    if (!plain) throw usage_error("--partition " + p + ": a partition name is letters, digits, '_', '.' and '-'");
}

// Chunk {1, 20} gives "1-20"; a chunk of one frame still names both ends, as in "7-7".
std::string frames_text(const Chunk& c) { return std::to_string(c.first) + "-" + std::to_string(c.last); }

// A command as a script runs it: the program and its first arguments, then
// an option (with its value) per line.
std::string command_lines(const std::vector<std::vector<std::string>>& lines)
{
    // Words are joined as they stand, so callers quote them first. {{"velnor", "verify"}, {"-o",
    // "x"}} becomes "exec velnor verify", a backslash and newline, then "-o x". With exec the
    // program replaces the shell, so its exit status is the job's.
    std::string text;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        text += k ? " \\\n    " : "exec ";
        for (std::size_t w = 0; w < lines[k].size(); ++w) text += (w ? " " : "") + lines[k][w];
    }
    return text + "\n";
}

// The result must stand before the first command of a script, because sbatch stops looking for
// directives there. With an empty partition the line is left out and Slurm picks its default.
std::string directives(const std::string& name, const std::string& log, const std::string& partition)
{
    std::string text = "#SBATCH --job-name=" + name + "\n#SBATCH --output=" + log + "\n";
    if (!partition.empty()) text += "#SBATCH --partition=" + partition + "\n";
    return text;
}

// Runs program with args (no shell), input on its standard input; each line
// of its standard output goes to line as it comes, its standard error is
// velnor's. Returns the exit status (128 + the signal when one ended it).
int run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                const std::function<void(const std::string&)>& line)
{
    int in[2], out[2];
    // O_CLOEXEC keeps the original pipe ends out of the child; the copies that dup2 makes as
    // descriptors 0 and 1 lose the flag and stay open. If the child held in[1] itself, it would
    // never see the end of its input.
    if (pipe2(in, O_CLOEXEC) != 0) throw AppError("cannot start " + program + ": " + std::strerror(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
        // Saved first, since close() may overwrite errno.
        const int err = errno;
        close(in[0]);
        close(in[1]);
        throw AppError("cannot start " + program + ": " + std::strerror(err));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // velnor blocks the interrupt signals in its threads (interrupts.h);
    // the child starts with none blocked and, for the pipe, SIGPIPE as usual.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipeSignal;
    sigemptyset(&none);
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipeSignal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child has its own copies by now. While velnor still held out[1], the read loop below
    // would never reach end of file.
    close(in[0]);
    close(out[1]);
    // posix_spawn returns the error number rather than setting errno, hence strerror(spawned).
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        throw AppError("cannot start " + program + ": " + std::strerror(spawned));
    }

    // A program that ends without reading its input makes the write fail
    // with EPIPE instead of ending velnor.
    signal(SIGPIPE, SIG_IGN);
    // write() may take just part of the data, so the loop goes on from done. The whole input is
    // sent before any output is read. A failed write ends the loop without an error; the exit
    // status and output tell the caller what happened.
    for (std::size_t done = 0; done < input.size();) {
        const ssize_t n = write(in[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (std::size_t)n;
    }
    // Gives the program the end of its input; one that reads to the end would otherwise wait
    // forever.
    close(in[1]);

    // Holds the part of a line that has no newline yet: reads of "12" and then "34\n" make one
    // call with "1234".
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, (std::size_t)n);
        for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            line(pending.substr(0, eol));
            pending.erase(0, eol + 1);
        }
    }
    // A last line without a newline still counts.
    if (!pending.empty()) line(pending);
    close(out[0]);

    int status = 0;
    // Reaps the child, trying again when a signal interrupts the wait; any other failure is
    // reported as status 1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 1;
    // An exit with 2 gives 2; an end by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// sbatch --parsable prints "ID" or "ID;CLUSTER".
bool job_id_of(const std::string& line, std::string& id)
{
    // Without a ';' find gives npos and substr keeps the whole line. "1234;east" yields 1234,
    // while a line of other text returns false and leaves id untouched.
    const std::string first = line.substr(0, line.find(';'));
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return false;
    id = first;
    return true;
}

// Submits a script; returns sbatch's exit status and the job id it printed
// (empty when none). announce is called with the id as soon as it is known,
// which with --wait is long before sbatch returns.
int sbatch(const std::string& program, const std::vector<std::string>& options, const std::string& script,
           std::string& id, const std::function<void(const std::string&)>& announce)
{
    std::vector<std::string> args = {"--parsable"};
    args.insert(args.end(), options.begin(), options.end());
    id.clear();
    // The first line that reads as a job id is taken and announced from inside the read loop,
    // while sbatch may still be running. Other lines that are not empty, later ids included, go to
    // standard error, which keeps standard output for velnor's own result.
    return run_program(program, args, script, [&](const std::string& l) {
        std::string found;
        if (id.empty() && job_id_of(l, found)) {
            id = found;
            announce(id);
        } else if (!l.empty()) {
            std::fprintf(stderr, "sbatch: %s\n", l.c_str());
        }
    });
}

} // namespace

// Numbers 1 to 10 with size 4 give 1-4, 5-8 and 9-10; min() keeps the last chunk inside the list.
// A size below 1 counts as 1, since a step of 0 would never end. A chunk holds its two ends only,
// so 1, 2, 5 in one chunk reads 1-5. No numbers give no chunks.
std::vector<Chunk> chunk_frames(const std::vector<int>& numbers, int size)
{
    std::vector<Chunk> chunks;
    const std::size_t step = (std::size_t)std::max(size, 1);
    for (std::size_t k = 0; k < numbers.size(); k += step)
        chunks.push_back({numbers[k], numbers[std::min(k + step, numbers.size()) - 1]});
    return chunks;
}

// Inside single quotes the shell treats just the quote itself specially, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty word becomes
// '', as it would otherwise vanish from the command.
std::string shell_word(const std::string& word)
{
    static const char* kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Expects at least one chunk, because the array's last index is chunks.size() - 1. Every word
// taken from the options or a path passes through shell_word before it enters a command.
BatchScripts batch_scripts(const Session& session, const std::vector<Chunk>& chunks)
{
    const Options& o = session.options;
    const std::string velnor = shell_word(program_path());
    const std::string plugin = shell_word(absolute(session.plugin.path()));
    const std::string input = shell_word(absolute(o.input)), output = shell_word(absolute(o.output));

    // The options of the submit, as given, for each task; the files they
    // name are made absolute, so the tasks do not depend on a directory.
    std::vector<std::vector<std::string>> task = {{velnor, "denoise", input}, {"-o", output}, {"--frames", "\"$frames\""}};
    // Kept aside because the check job gets the same limit as the tasks.
    std::vector<std::string> readLimit;
    for (const Options::Given& g : o.denoiseOptions) {
        // Left out here; the path of the plug-in that the session loaded is added after the loop
        // instead.
        if (g.option == "--plugin") continue;
        std::vector<std::string> words = {shell_word(g.option)};
        if (g.hasValue) {
            const bool file = g.option == "--preset" || g.option == "--mask";
            words.push_back(shell_word(file ? absolute(g.value) : g.value));
        }
        if (g.option == "--max-megapixels") readLimit = words;
        task.push_back(words);
    }
    task.push_back({"--plugin", plugin});

    BatchScripts s;
    s.tasks = "#!/bin/sh\n"
              "# velnor submit: a job array with a task for each chunk of frames of the\n"
              "# shot; each task renders its chunk with velnor denoise.\n";
    s.tasks += "#SBATCH --array=0-" + std::to_string(chunks.size() - 1) + "\n";
    // Slurm replaces %A with the array's job id and %a with the task index, so tasks do not share
    // a log.
    s.tasks += directives("velnor", "velnor-%A_%a.log", o.partition);
    s.tasks += "case \"$SLURM_ARRAY_TASK_ID\" in\n";
    // Maps the task index to its frames, for example "0) frames=1-4 ;;". The command reads the
    // result through "$frames", which is in double quotes so that the shell expands it.
    for (std::size_t k = 0; k < chunks.size(); ++k)
        s.tasks += std::to_string(k) + ") frames=" + frames_text(chunks[k]) + " ;;\n";
    s.tasks += "*) echo \"velnor: this job array has no task $SLURM_ARRAY_TASK_ID\" >&2; exit 2 ;;\nesac\n";
    s.tasks += command_lines(task);

    std::vector<std::vector<std::string>> check = {{velnor, "verify", input}, {"-o", output}};
    // A range is passed on only if the user gave one; otherwise verify runs without --frames.
    if (o.haveFrames) check.push_back({"--frames", std::to_string(o.firstFrame) + "-" + std::to_string(o.lastFrame)});
    if (!readLimit.empty()) check.push_back(readLimit);
    check.push_back({"--plugin", plugin});
    s.check = "#!/bin/sh\n"
              "# velnor submit: once every task of the job array has ended, checks that\n"
              "# each frame has its file and names those that do not.\n";
    s.check += directives("velnor-check", "velnor-%j-check.log", o.partition);
    s.check += command_lines(check);
    return s;
}

std::string find_on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    // The <= lets the entry after a final ':' be looked at too; start then becomes size + 1 and
    // the loop ends.
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        // Only absolute directories: an empty or relative entry would run
        // whatever the current directory holds.
        if (dir.empty() || dir[0] != '/') continue;
        const std::string candidate = dir + "/" + program;
        struct stat st;
        // Directories can pass the X_OK test as well, so the regular file test is needed.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// The order matters: usage errors come before any script is built, and the dry run returns before
// sbatch is looked up, so it works on a machine without Slurm.
int submit_frames(Session& session, PathKind outKind, const std::vector<int>& present)
{
    const Options& o = session.options;
    if (session.info.streamed)
        throw usage_error("velnor submit: a stream is read once, by one process; name the input files instead");
    if (outKind != PathKind::Sequence)
        throw usage_error("velnor submit: the output " + o.output +
                          " is not an image sequence; every task writes files of its own, so give a pattern "
                          "(clean.%04d.exr)");
    if (!o.partition.empty()) check_partition(o.partition);

    std::vector<int> numbers;
    // With firstNumber 1001, index 0 becomes frame 1001; the scripts speak in frame numbers.
    for (int i : present) numbers.push_back(session.info.firstNumber + i);
    const std::vector<Chunk> chunks = chunk_frames(numbers, o.chunk);
    const BatchScripts scripts = batch_scripts(session, chunks);
    if (o.dryRun) {
        std::fputs(scripts.tasks.c_str(), stdout);
        std::fputs("\n", stdout);
        std::fputs(scripts.check.c_str(), stdout);
        return 0;
    }

    const std::string program = find_on_path("sbatch");
    if (program.empty())
        throw AppError("velnor submit: Slurm's sbatch is not on the PATH: install Slurm's commands (Debian: "
                       "slurm-client) or, without a scheduler, render the chunks with velnor denoise --frames");
    const std::string what = std::to_string(chunks.size()) + " task" + (chunks.size() == 1 ? "" : "s") +
                             " of up to " + std::to_string(o.chunk) + " frame" + (o.chunk == 1 ? "" : "s");
    std::string job;
    const int status = sbatch(program, o.wait ? std::vector<std::string>{"--wait"} : std::vector<std::string>{},
                              scripts.tasks, job, [&](const std::string& id) {
                                  // Standard output carries the bare id for a calling script. The
                                  // flush delivers it at once, even when --wait keeps sbatch
                                  // running for hours.
                                  std::printf("%s\n", id.c_str());
                                  std::fflush(stdout);
                                  session.note("submitted job " + id + ": " + what + ", logs in velnor-" + id +
                                               "_*.log" + (o.wait ? "; waiting for it to end" : ""));
                              });
    // The id decides, not the status: with --wait a non-zero status can also come from tasks that
    // failed in a job that was accepted.
    if (job.empty()) throw AppError("velnor submit: sbatch did not take the job (exit status " + std::to_string(status) + ")");

    if (!o.wait) {
        std::string check;
        // afterany starts the check whether the tasks succeeded or not, so missing frames are
        // named after a failure too.
        const int checkStatus = sbatch(program, {"--dependency=afterany:" + job}, scripts.check, check,
                                       [](const std::string&) {});
        if (check.empty())
            throw AppError("job " + job + " is submitted, but the job that checks its frames is not (sbatch exit status " +
                           std::to_string(checkStatus) + "); run velnor verify once it ends");
        session.note("job " + check + " checks the frames once job " + job + " has ended (velnor-" + check +
                     "-check.log)");
        return 0;
    }

    // With --wait the array has ended by now, so the frames are checked here and no second job is
    // submitted.
    verify_frames(session, status != 0 ? "tasks of job " + job + " failed (see velnor-" + job + "_*.log)" : "");
    return 0;
}

} // namespace velnor
