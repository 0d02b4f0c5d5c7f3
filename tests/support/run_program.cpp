/*
 * Runs one of the two programs in a child process and collects what it leaves behind. run_program
 * makes a directory, fills it and forks; in the child, exec_program sets up descriptors, limits,
 * signals and identity before execv, while the parent drains the terminal if there is one, waits,
 * reads everything back and deletes the directory. Standard output goes through a file inside that
 * directory, which is removed before the remaining files are listed. start_program shares only the
 * child's side, so there the directory, the captured output and the wait stay with the caller.
 */
#include "run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

static std::vector<std::string> split_lines(const bytes& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (uint8_t c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(char(c));
        }
    }
    // A last line without its line end still counts, while a final line end adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    if (!line.empty()) lines.push_back(line);
    return lines;
}

static const char* executable_of(program which) { return which == program::gorv ? GORV_PROGRAM : GORVPPM_PROGRAM; }

bool running_as_root() { return geteuid() == 0; }

// In the child: the directory, the output files (standard error on the
// terminal whose name is given, if one is), the limits and signals, then
// the program. Never returns.
[[noreturn]] static void exec_program(program which, const std::string& directory,
                                      const std::vector<std::string>& args, const run_options& options,
                                      const char* terminal = nullptr)
{
    // mkdtemp makes the directory with mode 0700, so entering it and creating the output files
    // must come before the switch to user 65534 below.
    if (chdir(directory.c_str()) != 0) _exit(127);
    int out_fd = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = terminal != nullptr ? open(terminal, O_RDWR | O_NOCTTY)
                                     : open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0) _exit(127);
    if (terminal != nullptr) {
        termios mode;
        if (tcgetattr(err_fd, &mode) != 0) _exit(127);
        // Outside raw mode a terminal usually turns "\n" into "\r\n" on output, which would leave
        // carriage returns at the ends of stderr_lines.
        cfmakeraw(&mode);
        if (tcsetattr(err_fd, TCSANOW, &mode) != 0) _exit(127);
    }
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (options.file_size_limit != 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{options.file_size_limit, options.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    // Whatever the test runner ignores or blocks, the program starts as from a shell.
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        signal(s, SIG_DFL);
        sigaddset(&interrupts, s);
    }
    sigprocmask(SIG_UNBLOCK, &interrupts, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Ignored signals stay ignored across execv. This must follow the loop above, which has just
    // put SIGHUP back to its default.
    if (options.ignore_hangup) signal(SIGHUP, SIG_IGN);
    // The groups go first: once setuid has given up root, setgroups and setgid would be refused.
    if (options.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(127);
    const char* executable = executable_of(which);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(executable, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the unflushed stream
    // buffers that fork copied from the test process.
    _exit(127);
}

pid_t start_program(program which, const std::string& directory, const std::vector<std::string>& args,
                    const run_options& options)
{
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) exec_program(which, directory, args, options);
    return pid;
}

run_result run_program(program which, const std::map<std::string, bytes>& files,
                       const std::vector<std::string>& args, uint64_t file_size_limit)
{
    run_options options;
    options.file_size_limit = file_size_limit;
    return run_program(which, files, args, options);
}

run_result run_program(program which, const std::map<std::string, bytes>& files,
                       const std::vector<std::string>& args, const run_options& options)
{
    std::string pattern = (fs::temp_directory_path() / "gorv-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    fs::path dir = pattern;
    for (const auto& [name, content] : files) {
        fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    }
    if (options.prepare) options.prepare(dir.string());
    fs::path out_path = dir / ".stdout", err_path = dir / ".stderr";

    // The terminal's far end stays here: what the program writes to it is
    // read until the program has closed it.
    int terminal = -1;
    std::string terminal_name;
    if (options.terminal_stderr) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 || ptsname(terminal) == nullptr)
            throw std::runtime_error("openpt");
        terminal_name = ptsname(terminal);
    }
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) exec_program(which, dir.string(), args, options, terminal >= 0 ? terminal_name.c_str() : nullptr);
    bytes written_to_terminal;
    if (terminal >= 0) {
        uint8_t block[4096];
        ssize_t got;
        // Reading comes before waitpid, since a program blocked on a full terminal would never
        // exit. When the program's side is closed, read reports end of file or an error (EIO on
        // Linux) and the loop ends; an interrupted read is tried again.
        while ((got = read(terminal, block, sizeof block)) > 0 || (got < 0 && errno == EINTR))
            if (got > 0) written_to_terminal.insert(written_to_terminal.end(), block, block + got);
        close(terminal);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);

    run_result result;
    result.exit_status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.stdout_lines = split_lines(read_file(out_path));
    const bytes error_bytes = terminal >= 0 ? written_to_terminal : read_file(err_path);
    result.stderr_text.assign(error_bytes.begin(), error_bytes.end());
    result.stderr_lines = split_lines(error_bytes);
    // Both go before the listing, so that they don't show up in result.files. With a terminal
    // there is no .stderr, and remove then just returns false.
    fs::remove(out_path);
    fs::remove(err_path);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).string();
        // Links are tested first because is_regular_file follows them: a link to a file would
        // otherwise be listed as a file.
        if (entry.is_symlink())
            result.links[name] = fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            result.files[name] = read_file(entry.path());
    }
    fs::remove_all(dir);
    return result;
}

run_result convert(program which, const bytes& png, const std::string& name)
{
    return run_program(which, {{name, png}}, {name});
}
