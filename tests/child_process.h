// child_process.h: runs a piece of test code in a forked child with its own standard input
// and a captured standard output, for the paths that end the process or wait for a key.
#ifndef QV_TESTS_CHILD_PROCESS_H
#define QV_TESTS_CHILD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

enum ChildInput {
    CHILD_STDIN_CLOSED, // descriptor 0 closed
    CHILD_STDIN_EMPTY,  // /dev/null: at its end from the start
    CHILD_STDIN_TEXT    // a pipe holding the given text, then its end
};

struct ChildResult {
    int exitCode;       // the child's exit status; -1 when a signal ended it
    int signal;         // the signal that ended the child; 0 = none
    std::string output; // everything the child wrote to standard output
};

// Seconds after which a child that still runs is ended by SIGALRM: a wait that should have
// returned at once shows up as a failure instead of a hung test.
enum { CHILD_ALARM_SECONDS = 10 };

// Runs body in a child process; the child exits with status 0 when body returns.
inline ChildResult RunInChild(const std::function<void()> &body, ChildInput input,
                              const std::string &text = "")
{
    int out[2], in[2] = {-1, -1};
    if (pipe(out) != 0) return {-1, 0, "pipe failed"};
    if (input == CHILD_STDIN_TEXT && pipe(in) != 0) return {-1, 0, "pipe failed"};
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        alarm(CHILD_ALARM_SECONDS);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (input == CHILD_STDIN_CLOSED) {
            close(STDIN_FILENO);
        } else if (input == CHILD_STDIN_EMPTY) {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            close(null);
        } else {
            dup2(in[0], STDIN_FILENO);
            close(in[0]);
            close(in[1]);
        }
        body();
        fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    if (input == CHILD_STDIN_TEXT) {
        close(in[0]);
        if (write(in[1], text.data(), text.size()) != (ssize_t)text.size()) perror("write");
        close(in[1]);
    }
    ChildResult result = {-1, 0, ""};
    char piece[4096];
    ssize_t got;
    while ((got = read(out[0], piece, sizeof piece)) > 0) result.output.append(piece, got);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

#endif
