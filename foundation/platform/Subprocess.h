#pragma once
// Starting other programs: the one place that knows how a child process is made and waited for.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct SpawnOptions {
    std::optional<std::vector<std::string>> environment; // "NAME=value" entries; else this process's
    std::filesystem::path workDir;                       // else this process's
    // Standard streams: an empty path inherits this process's stream; output files are truncated.
    std::filesystem::path stdinFrom, stdoutTo, stderrTo;
    bool ownProcessGroup = false; // signals meant for the child's group stay with it
};

struct Spawned {
    int pid = -1;
    int error = 0; // the OS error number when the program could not be started
};

// Starts the program argv[0] (searched on PATH) with its arguments; the signal mask is cleared.
Spawned spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits up to `wait` (for ever when empty) for the child to end: its exit code, 128 + the signal
// number when a signal ended it, or nothing when it is still running.
std::optional<int> waitProcess(int pid, std::optional<std::chrono::milliseconds> wait);

// Lets a child run on without us: it is reaped when it ends, so it never lingers as a zombie.
void reapInBackground(int pid);

// Runs a program to its end with standard input from /dev/null and its standard output read
// into `output`: its exit code (as waitProcess), or the negated OS error when it could not start.
int runCapturingOutput(const std::vector<std::string>& argv, std::string& output);
