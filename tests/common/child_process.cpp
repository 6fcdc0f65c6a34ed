/*
 * Starts programs with a chosen environment, waits for them within time limits and reads from
 * /proc what they leave behind. start_child gives a record that the waiting functions take; by
 * default the output goes to a temporary file, which can be read while the child runs and which
 * wait_child removes at the end. no_descendant_left reaps any child it finds, so a child whose
 * status matters has to be waited for before it is called.
 */
#include "common/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace cohprobe_test {

// Descendants whose parent has died are then handed to this process instead of init, so that
// waiting for any child finds them too. It has to run before such orphans arise.
void become_subreaper()
{
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

namespace {

std::string name_of(const std::string &entry)
{
    return entry.substr(0, entry.find('='));
}

} // namespace

std::vector<std::string> child_environment(const std::vector<std::string> &extra)
{
    const std::string preload_name = "LD_PRELOAD";
    std::vector<std::string> environment;
    std::string inherited_preload;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (name_of(text) == preload_name) {
            inherited_preload = text.substr(preload_name.size() + 1);
        }
        bool replaced = false;
        for (const std::string &given : extra) {
            replaced = replaced || name_of(given) == name_of(text);
        }
        if (!replaced) {
            environment.push_back(text);
        }
    }
    for (const std::string &given : extra) {
        // A preload already in force is kept behind the given one: "LD_PRELOAD=a.so" with "b.so"
        // inherited becomes "LD_PRELOAD=a.so:b.so". Without a given one, the inherited entry
        // passes through the loop above unchanged.
        if (name_of(given) == preload_name && !inherited_preload.empty()) {
            environment.push_back(given + ":" + inherited_preload);
        } else {
            environment.push_back(given);
        }
    }
    return environment;
}

child_process start_child(const std::string &program, const std::vector<std::string> &args,
                          const std::vector<std::string> &env, int output_fd)
{
    child_process child;
    int file = output_fd;
    if (output_fd < 0) {
        char name[] = "/tmp/cohprobe-child-XXXXXX";
        file = mkstemp(name);
        if (file < 0) {
            return child;
        }
        child.output_path = name;
    }
    // The pointer arrays refer to the strings in this vector and in args, so neither may change
    // before execve. Building them before the fork keeps memory allocation out of the child.
    std::vector<std::string> environment = child_environment(env);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    (void)fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        (void)dup2(file, 1);
        // When the output descriptor is already 1, closing it would leave the program without
        // standard output.
        if (file != 1) {
            (void)close(file);
        }
        // A clean start whatever the test runner left: default dispositions, nothing blocked.
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            (void)signal(signal_number, SIG_DFL);
        }
        sigset_t none;
        (void)sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve failed; 127 is the shell's usual status for a command that could
        // not be run.
        _exit(127);
    }
    if (output_fd < 0) {
        (void)close(file);
    }
    child.pid = pid;
    return child;
}

std::string output_so_far(const child_process &child)
{
    std::ifstream in(child.output_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

child_result wait_end(const child_process &child, int limit_s)
{
    child_result result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
        pid_t got = waitpid(child.pid, &result.status, WNOHANG);
        if (got == child.pid) {
            result.ended = true;
            break;
        }
        // A child past its limit is killed and then reaped with a blocking wait, so no zombie
        // stays behind. This path does not set ended, and the status is then that of the kill.
        if (got < 0 || std::chrono::steady_clock::now() >= deadline) {
            (void)kill(child.pid, SIGKILL);
            (void)waitpid(child.pid, &result.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return result;
}

child_result wait_child(const child_process &child, int limit_s)
{
    child_result result = wait_end(child, limit_s);
    result.output = output_so_far(child);
    (void)unlink(child.output_path.c_str());
    return result;
}

bool wait_until(const std::function<bool()> &condition, int limit_s)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last check covers a change during the final sleep, and gives a limit of 0 one try.
    return condition();
}

namespace {

std::vector<pid_t> children_of_self()
{
    std::vector<pid_t> found;
    pid_t self = getpid();
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (dirent *entry = readdir(proc)) {
        // Names that are not numbers give 0 and are skipped.
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The program name stands in parentheses and may itself contain spaces or ")". Searching
        // for the last one makes "42 (a) b) S 7" yield state S and parent 7. A process that has
        // gone in the meantime gives no text and is skipped.
        size_t paren = text.rfind(')');
        if (paren == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(paren + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == self) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

} // namespace

bool no_descendant_left(int limit_s, std::string *leftovers)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
        pid_t got = waitpid(-1, nullptr, WNOHANG);
        if (got > 0) {
            continue;
        }
        // Only the error for having no children at all means success. A result of 0 means that
        // some are still running.
        if (got < 0 && errno == ECHILD) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t pid : children_of_self()) {
        if (leftovers != nullptr) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            *leftovers += text + "\n";
        }
        (void)kill(pid, SIGKILL);
    }
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    return false;
}

std::vector<pid_t> segment_creators()
{
    std::vector<pid_t> creators;
    std::ifstream shm("/proc/sysvipc/shm");
    std::string line;
    std::getline(shm, line); // the header
    while (std::getline(shm, line)) {
        std::istringstream fields(line);
        long key = 0, shmid = 0, perms = 0, size = 0;
        pid_t cpid = 0;
        // The creator's pid is the fifth column, so the four before it are read only to get past
        // them. A process with several segments appears once for each.
        fields >> key >> shmid >> perms >> size >> cpid;
        creators.push_back(cpid);
    }
    return creators;
}

std::vector<int> allowed_cpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

std::string cpus_allowed_list(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = "Cpus_allowed_list:\t";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return line.substr(prefix.size());
        }
    }
    // The result is also empty when the process no longer exists, since its status file then
    // cannot be opened.
    return "";
}

} // namespace cohprobe_test
