// Runs of the tool from the tests that drive it as a user does: its exit
// code and what it printed.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace Orvo::OpenNI::Testing {

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// The names in `folder`, hidden ones included, sorted.
inline std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct ToolRun {
    int code = -1;  ///< the exit code, or 128 + the signal that ended it
    std::string out, err;
};

/// `command` followed by `arguments`.
inline std::vector<std::string> WithCommand(const std::string& command, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {command};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

/// Starts `program` with `arguments`, its output into `logs`.out and .err,
/// with `environment`'s variables set for it.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::filesystem::path& logs,
                          const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    const std::string out = logs.string() + ".out";
    const std::string err = logs.string() + ".err";
    std::vector<std::string> all = {program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

/// Starts the tool with `arguments` (its command first), its output into `logs`.out and .err.
inline pid_t StartTool(const std::vector<std::string>& arguments, const std::filesystem::path& logs) {
    return StartProgram(ORVO_OPENNI_TOOL, arguments, logs);
}

/// Waits for the run started by StartTool or StartProgram.
inline ToolRun Finish(pid_t pid, const std::filesystem::path& logs) {
    int status = 0;
    waitpid(pid, &status, 0);
    ToolRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(logs.string() + ".out");
    run.err = ReadFile(logs.string() + ".err");
    return run;
}

}  // namespace Orvo::OpenNI::Testing
