// run_driver.cpp: runs one program and writes its wall time, CPU time and peak memory to a
// file. A child of this small process starts small, so its peak RSS is the program's own.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Forks a child that redirects its input and output and becomes the measured program, while the
// parent waits and writes one result line. Exit status 2 means the driver itself failed; the
// program's own failure appears only in the line's last field.
static double Seconds(const timeval &t) { return (double)t.tv_sec + t.tv_usec / 1e6; }

static double Now(void)
{
    timespec t;
    // The monotonic clock is unaffected by changes to the system date, so differences stay valid.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: bench_run RESULT_FILE STDOUT_FILE|- PROGRAM [ARGS...]\n"
                        "writes \"wall user sys maxrss_kib exit_status\" to RESULT_FILE\n");
        return 2;
    }
    const char *resultPath = argv[1];
    const char *outputPath = argv[2];
    double start = Now();
    pid_t child = fork();
    if (child < 0) {
        perror("bench_run: fork");
        return 2;
    }
    if (child == 0) {
        int input = open("/dev/null", O_RDONLY);
        int output = strcmp(outputPath, "-") == 0
                         ? open("/dev/null", O_WRONLY)
                         : open(outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (input < 0 || output < 0) _exit(127);
        dup2(input, 0);
        dup2(output, 1);
        // argv ends with a NULL, so argv + 3 is already a terminated argument list.
        execvp(argv[3], argv + 3);
        perror("bench_run: exec");
        // _exit skips the parent's inherited exit handlers and stdio flushing; the parent records
        // 127 as the exit status.
        _exit(127);
    }
    int status = 0;
    rusage usage;
    // wait4 reaps the child and returns its resource usage.
    if (wait4(child, &status, 0, &usage) != child) {
        perror("bench_run: wait4");
        return 2;
    }
    double wall = Now() - start;
    // Death by signal 9 gives 128 + 9 = 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE *result = fopen(resultPath, "w");
    if (result == NULL) {
        perror("bench_run: result file");
        return 2;
    }
    fprintf(result, "%.6f %.6f %.6f %ld %d\n", wall, Seconds(usage.ru_utime),
            Seconds(usage.ru_stime), usage.ru_maxrss, code);
    fclose(result);
    return 0;
}
