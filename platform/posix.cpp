/* posix.cpp: the platform services on Linux and other POSIX systems. Programs start
 * directly (never through a shell), files are replaced by rename, keys are read raw. */
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "base/console.h"
#include "platform/tempname.h"

extern char **environ;

enum {
    MAX_PROGRAM_ARGUMENTS = 32,
    TEMP_NAME_ATTEMPTS = 100, /* names tried before a temporary file is given up */
    PARAMETER_CAPACITY = 512
};

const char *UPD_PlatformName(void)
{
    static struct utsname system;
    static int known = 0;
    if (!known) {
        if (uname(&system) != 0) strcpy(system.sysname, "POSIX");
        known = 1;
    }
    return system.sysname;
}

void UPD_InitSockets(void)
{
    /* A peer that closes its socket must fail the transfer, not end the process. */
    signal(SIGPIPE, SIG_IGN);
    UPD_AtShutdown(UPD_ShutdownSockets);
    UPD_DebugPrint("[I] Winsock Initialized\n");
}

void UPD_ShutdownSockets(void) {}

static uint64_t MonotonicMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

int UPD_Milliseconds(void)
{
    static uint64_t base;
    static int baseSet = 0;
    uint64_t now = MonotonicMs();
    if (!baseSet) {
        base = now & ~(uint64_t)0xFFFF;
        baseSet = 1;
    }
    return (int)(now - base);
}

void UPD_Sleep(int ms)
{
    if (ms <= 0) return;
    struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

int UPD_IsVistaOrLater(void) { return 0; }

void (*upd_beforeRunHook)(const char *program) = NULL;

/* Starts argv[0] directly; with search set, looks it up on PATH. Returns the child or -1. */
static pid_t Spawn(char **argv, int search)
{
    pid_t child;
    int failed = search ? posix_spawnp(&child, argv[0], NULL, NULL, argv, environ)
                        : posix_spawn(&child, argv[0], NULL, NULL, argv, environ);
    return failed ? -1 : child;
}

/* Starts the program open on descriptor fd, whatever its path now names. Child or -1. */
static pid_t SpawnDescriptor(int fd, char **argv)
{
    pid_t child = fork();
    if (child == 0) {
        fexecve(fd, argv, environ);
        _exit(127);
    }
    return child;
}

static int Run(int fd, const char *program, const char *parameters, int wait)
{
    char path[PARAMETER_CAPACITY];
    UPD_FormatString(path, sizeof path, "%s", program);
    char words[PARAMETER_CAPACITY];
    UPD_FormatString(words, sizeof words, "%s", parameters != NULL ? parameters : "");

    char *argv[MAX_PROGRAM_ARGUMENTS + 2];
    int argc = 0;
    argv[argc++] = path;
    char *save = NULL;
    for (char *word = strtok_r(words, " ", &save); word != NULL && argc <= MAX_PROGRAM_ARGUMENTS;
         word = strtok_r(NULL, " ", &save))
        argv[argc++] = word;
    argv[argc] = NULL;

    /* A downloaded program arrives without execute permission; Windows needs none. */
    struct stat info;
    if (fd >= 0) {
        if (fstat(fd, &info) == 0 && (info.st_mode & S_IXUSR) == 0)
            fchmod(fd, info.st_mode | S_IXUSR);
    } else if (stat(path, &info) == 0 && (info.st_mode & S_IXUSR) == 0) {
        chmod(path, info.st_mode | S_IXUSR);
    }

    if (fd >= 0 && upd_beforeRunHook != NULL) upd_beforeRunHook(program);
    pid_t child = fd >= 0 ? SpawnDescriptor(fd, argv) : Spawn(argv, 0);
    if (child > 0 && wait) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return 0;
}

int UPD_RunProgram(const char *program, const char *parameters, int wait)
{
    return Run(-1, program, parameters, wait);
}

FILE *UPD_OpenProgram(const char *program)
{
    /* Not close-on-exec: an interpreter started for a script reads it through /dev/fd. */
    int fd = open(program, O_RDONLY);
    if (fd < 0) return NULL;
    FILE *file = fdopen(fd, "rb");
    if (file == NULL) close(fd);
    return file;
}

int UPD_RunOpenedProgram(FILE *opened, const char *program, const char *parameters, int wait)
{
    return Run(fileno(opened), program, parameters, wait);
}

int UPD_OpenInBrowser(const char *address)
{
    char handler[] = "xdg-open";
    char target[PARAMETER_CAPACITY * 8];
    UPD_FormatString(target, sizeof target, "%s", address);
    char *argv[] = {handler, target, NULL};
    return Spawn(argv, 1) > 0 ? 0 : -1;
}

int UPD_DeleteFile(const char *path) { return unlink(path) == 0; }

void UPD_MakeDirectory(const char *path) { mkdir(path, 0755); }

void UPD_PrintSystemError(void) { UPD_Print("Error: %s'\n", strerror(errno)); }

/* Syncs the folder that holds path, so that a rename in it reaches the disk. */
static void SyncFolderOf(const char *path)
{
    char folder[PARAMETER_CAPACITY];
    UPD_SplitTempTarget(path, "/", folder, sizeof folder);
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int UPD_ReplaceFile(const char *source, const char *target)
{
    if (rename(source, target) != 0) return 0;
    SyncFolderOf(target);
    return 1;
}

/* Removes "NAME.PID-N.qvtmp" files beside target whose process PID no longer exists: what a
 * run that was killed half way left behind. Files of live runs are left alone. */
static void RemoveStaleTemps(const char *target)
{
    char folder[PARAMETER_CAPACITY];
    const char *base = UPD_SplitTempTarget(target, "/", folder, sizeof folder);
    DIR *entries = opendir(folder);
    if (entries == NULL) return;
    for (struct dirent *entry; (entry = readdir(entries)) != NULL;) {
        long pid = 0;
        if (!UPD_ParseTempName(entry->d_name, base, (long)getpid(), &pid)) continue;
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        char path[PARAMETER_CAPACITY * 2];
        UPD_FormatString(path, sizeof path, "%s/%s", folder, entry->d_name);
        unlink(path);
    }
    closedir(entries);
}

FILE *UPD_CreateTempBeside(const char *target, char *tempPath, int capacity)
{
    static unsigned counter = 0;
    RemoveStaleTemps(target);
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < TEMP_NAME_ATTEMPTS; attempt++) {
        if (!UPD_FormatTempName(tempPath, capacity, target, (long)getpid(), counter++)) {
            errno = ENAMETOOLONG;
            return NULL;
        }
        fd = open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        tempPath[0] = '\0';
        return NULL;
    }
    /* The replaced file keeps its permissions; a new one has the umask's. */
    struct stat old;
    if (stat(target, &old) == 0) fchmod(fd, old.st_mode & 07777);
    FILE *file = fdopen(fd, "wb");
    if (file == NULL) {
        close(fd);
        unlink(tempPath);
        tempPath[0] = '\0';
    }
    return file;
}

int UPD_CloseSynced(FILE *file)
{
    int ok = fflush(file) == 0;
    if (ok && fsync(fileno(file)) != 0) ok = 0;
    if (fclose(file) != 0) ok = 0;
    return ok;
}

/* A started thread: its system handle, and what it runs. */
struct ThreadStart {
    pthread_t thread;
    void (*run)(void *);
    void *argument;
};

static void *RunThread(void *start)
{
    ThreadStart *begun = (ThreadStart *)start;
    begun->run(begun->argument);
    return NULL;
}

void *UPD_StartThread(void (*run)(void *argument), void *argument)
{
    ThreadStart *start = (ThreadStart *)calloc(1, sizeof *start);
    if (start == NULL) return NULL;
    start->run = run;
    start->argument = argument;
    if (pthread_create(&start->thread, NULL, RunThread, start) != 0) {
        free(start);
        return NULL;
    }
    return start;
}

void UPD_JoinThread(void *handle)
{
    ThreadStart *start = (ThreadStart *)handle;
    pthread_join(start->thread, NULL);
    free(start);
}

/* The terminal's settings while a key is read raw, restored on every way out. */
static struct termios savedTerminal;
static volatile sig_atomic_t terminalRaw = 0;

static void RestoreTerminal(void)
{
    if (terminalRaw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        terminalRaw = 0;
    }
}

static void RestoreAndRaise(int signo)
{
    RestoreTerminal();
    signal(signo, SIG_DFL);
    raise(signo);
}

int UPD_ReadKey(void)
{
    unsigned char key;
    if (!isatty(STDIN_FILENO)) {
        ssize_t got;
        while ((got = read(STDIN_FILENO, &key, 1)) < 0 && errno == EINTR) {
        }
        return got == 1 ? key : -1;
    }

    struct termios raw;
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return -1;
    raw = savedTerminal;
    raw.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    struct sigaction restore = {}, previous[3];
    restore.sa_handler = RestoreAndRaise;
    const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; i++) sigaction(signals[i], &restore, &previous[i]);
    terminalRaw = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);

    ssize_t got;
    while ((got = read(STDIN_FILENO, &key, 1)) < 0 && errno == EINTR) {
    }
    RestoreTerminal();
    for (int i = 0; i < 3; i++) sigaction(signals[i], &previous[i], NULL);
    return got == 1 ? key : -1;
}
