/* posix.cpp: the platform services on Linux and other POSIX systems. Programs start
 * directly (never through a shell), files are replaced by rename, keys are read raw. */
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <ftw.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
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

/* Descriptors above the standard three are closed up to this bound when the system cannot
 * close a whole range at once. */
static int HighestDescriptor(void)
{
    long limit = sysconf(_SC_OPEN_MAX);
    return limit > 0 && limit < 65536 ? (int)limit - 1 : 65535;
}

/* Closes every descriptor from 3 up, except keep (-1 = none) and report. Runs in the child
 * between fork and exec: system calls only. */
static void CloseInheritedDescriptors(int keep, int report, int highest)
{
    int kept[2] = {keep < report ? keep : report, keep < report ? report : keep};
    unsigned from = 3;
    for (int i = 0; i < 2; i++) {
        if (kept[i] < (int)from) continue;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        if (close_range(from, (unsigned)kept[i] - 1, 0) != 0)
#endif
            for (int fd = (int)from; fd < kept[i]; fd++) close(fd);
        from = (unsigned)kept[i] + 1;
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (close_range(from, ~0U, 0) == 0) return;
#endif
    for (int fd = (int)from; fd <= highest; fd++) close(fd);
}

/* Sets every signal to its default action. Runs in the child between fork and exec. The C
 * library keeps a few signals for itself (32 and 33 with glibc, below reservedEnd) and
 * refuses them to sigaction(); one ignored by whoever started the updater would still be
 * ignored in the program, so the kernel is asked directly for those. */
static void DefaultSignals(int reservedEnd)
{
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; signo++) sigaction(signo, &standard, NULL);
#if defined(__linux__) && defined(SYS_rt_sigaction)
    /* The kernel's record, all zero: no handler (SIG_DFL), no flags, an empty mask. */
    unsigned long kernelAction[8] = {0};
    for (int signo = 32; signo < reservedEnd; signo++)
        syscall(SYS_rt_sigaction, signo, kernelAction, NULL, (size_t)((NSIG - 1) / 8));
#else
    (void)reservedEnd;
#endif
}

/* Starts a program with a clean slate: every signal at its default (the updater ignores
 * SIGPIPE), none blocked, and no descriptor but the standard three. The program is fd
 * (fexecve, fd >= 0) or else path (execve). When fd is a script ("#!"), it stays open: the
 * interpreter reads the script through /dev/fd/N; any other program does not get it.
 * Returns the child once the program runs; -1 with errno set when it could not start. */
static pid_t StartClean(int fd, const char *path, char **argv)
{
    char magic[2] = {0, 0};
    int script = fd >= 0 && pread(fd, magic, sizeof magic, 0) == (ssize_t)sizeof magic &&
                 magic[0] == '#' && magic[1] == '!';
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    int highest = HighestDescriptor();
#ifdef SIGRTMIN
    int reservedEnd = SIGRTMIN;
#else
    int reservedEnd = 0;
#endif
    pid_t child = fork();
    if (child == 0) {
        DefaultSignals(reservedEnd);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        close(report[0]);
        CloseInheritedDescriptors(fd, report[1], highest);
        if (fd >= 0 && !script) fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (fd >= 0) fexecve(fd, argv, environ);
        else execve(path, argv, environ);
        int failure = errno;
        while (write(report[1], &failure, sizeof failure) < 0 && errno == EINTR) {
        }
        _exit(127);
    }
    int failure = errno;
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        errno = failure;
        return -1;
    }
    /* The pipe closes on a successful exec; an exec that failed sends its errno first. */
    ssize_t got;
    while ((got = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == (ssize_t)sizeof failure) {
        while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
        }
        errno = failure;
        return -1;
    }
    return child;
}

/* The first executable file named name in a folder of PATH, into path. 1 when found. */
static int FindOnPath(const char *name, char *path, int capacity)
{
    const char *folders = getenv("PATH");
    if (folders == NULL) folders = "/usr/bin:/bin";
    for (const char *start = folders;; start++) {
        const char *end = strchr(start, ':');
        int length = end != NULL ? (int)(end - start) : (int)strlen(start);
        if (length == 0) UPD_FormatString(path, capacity, "%s", name);
        else UPD_FormatString(path, capacity, "%.*s/%s", length, start, name);
        if (access(path, X_OK) == 0) return 1;
        if (end == NULL) break;
        start = end;
    }
    errno = ENOENT;
    return 0;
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
    pid_t child = StartClean(fd, path, argv);
    if (child < 0) return -1;
    if (wait) {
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
    char handler[PARAMETER_CAPACITY];
    if (!FindOnPath("xdg-open", handler, sizeof handler)) return -1;
    char target[PARAMETER_CAPACITY * 8];
    UPD_FormatString(target, sizeof target, "%s", address);
    char *argv[] = {handler, target, NULL};
    return StartClean(-1, handler, argv) > 0 ? 0 : -1;
}

int UPD_DeleteFile(const char *path) { return unlink(path) == 0; }

void UPD_MakeDirectory(const char *path) { mkdir(path, 0755); }

void UPD_PrintSystemError(void) { UPD_Print("Error: %s'\n", strerror(errno)); }

void UPD_SystemErrorText(char *text, int capacity)
{
    UPD_FormatString(text, capacity, "%s", strerror(errno));
}

int UPD_MakePrivateFolder(char *path, int capacity)
{
    const char *base = getenv("TMPDIR");
    if (base == NULL || base[0] != '/') base = "/tmp";
    size_t length = strlen(base);
    while (length > 1 && base[length - 1] == '/') length--;
    char pattern[PARAMETER_CAPACITY];
    int written = snprintf(pattern, sizeof pattern, "%.*s/%sXXXXXX", (int)length, base,
                           UPD_PRIVATE_FOLDER_PREFIX);
    if (written < 0 || written >= (int)sizeof pattern || written >= capacity) {
        errno = ENAMETOOLONG;
        return 0;
    }
    /* mkdtemp creates a new folder with mode 0700, whatever the umask. */
    if (mkdtemp(pattern) == NULL) return 0;
    UPD_FormatString(path, capacity, "%s", pattern);
    return 1;
}

static int RemoveEntry(const char *path, const struct stat *, int kind, struct FTW *)
{
    if (kind == FTW_DP) rmdir(path);
    else unlink(path);
    return 0;
}

int UPD_RemovePrivateFolder(const char *path)
{
    if (!UPD_NamesPrivateFolder(path)) {
        errno = EINVAL;
        return 0;
    }
    /* Depth first, without following links: a link is removed, never what it names. */
    nftw(path, RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    struct stat info;
    if (lstat(path, &info) != 0 && errno == ENOENT) return 1;
    if (rmdir(path) == 0) return 1;
    return 0;
}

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

/* Interrupts: caught once UPD_CatchInterrupts ran; noted instead of ending the run while
 * deferred (a download in progress ends itself, keeping what it fetched). */
static volatile sig_atomic_t interruptsCaught = 0;
static volatile sig_atomic_t interruptsDeferred = 0;
static volatile sig_atomic_t interruptNoted = 0;

static void OnInterrupt(int signo)
{
    (void)signo;
    if (interruptsDeferred) {
        interruptNoted = 1;
        return;
    }
    RestoreTerminal();
    _exit(130);
}

void UPD_CatchInterrupts(void)
{
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    interruptsCaught = 1;
}

void UPD_DeferInterrupts(int defer) { interruptsDeferred = defer ? 1 : 0; }

int UPD_Interrupted(void) { return interruptNoted ? 1 : 0; }

FILE *UPD_OpenPartial(const char *path, const char *target)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return NULL;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return NULL;
    }
    struct stat own, old;
    if (fstat(fd, &own) == 0 && own.st_size == 0 && stat(target, &old) == 0)
        fchmod(fd, old.st_mode & 07777);
    FILE *file = fdopen(fd, "r+b");
    if (file == NULL) close(fd);
    return file;
}

int UPD_TruncateFile(FILE *file, long long length)
{
    if (fflush(file) != 0 || ftruncate(fileno(file), (off_t)length) != 0) return 0;
    return fseeko(file, (off_t)length, SEEK_SET) == 0;
}

static void RestoreAndRaise(int signo)
{
    RestoreTerminal();
    /* A caught interrupt ends the run as its own handler does: status 130. */
    if (interruptsCaught && signo != SIGHUP) OnInterrupt(signo);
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

/* Maps the open descriptor fd (size bytes) with protection; the descriptor is closed either
 * way, the mapping keeps the file. 1 with map filled, else 0 with errno set. */
static int MapDescriptor(int fd, long long size, int writable, MappedFile *map)
{
    memset(map, 0, sizeof *map);
    if ((unsigned long long)size > (unsigned long long)SIZE_MAX) {
        close(fd);
        errno = EFBIG;
        return 0;
    }
    void *data = NULL;
    if (size > 0) {
        int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
        data = mmap(NULL, (size_t)size, protection, MAP_SHARED, fd, 0);
    }
    int failure = errno;
    close(fd);
    if (data == MAP_FAILED) {
        errno = failure;
        return 0;
    }
    map->data = (unsigned char *)data;
    map->size = size;
    map->writable = writable;
    return 1;
}

int UPD_MapFileRead(const char *path, MappedFile *map)
{
    memset(map, 0, sizeof *map);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat info;
    int failure = fstat(fd, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EINVAL;
    if (failure != 0) {
        close(fd);
        errno = failure;
        return 0;
    }
    return MapDescriptor(fd, (long long)info.st_size, 0, map);
}

int UPD_MapFileWrite(const char *path, long long size, MappedFile *map)
{
    memset(map, 0, sizeof *map);
    if (size < 0) {
        errno = EINVAL;
        return 0;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return 0;
    /* The blocks are taken now: a full disk fails here, not as a fault on a later store. */
    int reserved = size == 0 ? 0 : posix_fallocate(fd, 0, (off_t)size);
    if (reserved == EOPNOTSUPP || reserved == EINVAL)
        reserved = ftruncate(fd, (off_t)size) == 0 ? 0 : errno;
    if (reserved != 0) {
        close(fd);
        errno = reserved;
        return 0;
    }
    return MapDescriptor(fd, size, 1, map);
}

int UPD_FlushMappedFile(MappedFile *map)
{
    if (!map->writable || map->data == NULL) return 1;
    return msync(map->data, (size_t)map->size, MS_SYNC) == 0;
}

void UPD_UnmapFile(MappedFile *map)
{
    if (map->data != NULL) munmap(map->data, (size_t)map->size);
    memset(map, 0, sizeof *map);
}

int UPD_IsSameFile(const char *first, const char *second)
{
    struct stat one, other;
    if (stat(first, &one) != 0 || stat(second, &other) != 0) return 0;
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

int UPD_MapOpenFileRead(FILE *file, MappedFile *map)
{
    memset(map, 0, sizeof *map);
    int fd = fileno(file);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) return 0;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return 0;
    }
    /* A descriptor of the map's own, which MapDescriptor closes once the file is mapped. */
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return 0;
    return MapDescriptor(own, (long long)info.st_size, 0, map);
}

long long UPD_FreeDiskSpace(const char *folder)
{
    struct statvfs info;
    if (statvfs(folder, &info) != 0) return -1;
    return (long long)info.f_bavail * (long long)info.f_frsize;
}
