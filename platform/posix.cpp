/* posix.cpp: the system calls of the platform layer on Linux and other POSIX systems.
 * Programs start directly (never through a shell), files are replaced by rename, keys read raw. */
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
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/console.h"
#include "platform/core.h"
#include "platform/tempname.h"

extern char **environ;

enum {
    MAX_PROGRAM_ARGUMENTS = 32,
    PARAMETER_CAPACITY = 512
};

const char SYS_PATH_SEPARATORS[] = "/";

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

void SYS_StartSockets(void)
{
    /* A peer that closes its socket must fail the transfer, not end the process. */
    signal(SIGPIPE, SIG_IGN);
}

void UPD_ShutdownSockets(void) {}

unsigned long long SYS_MonotonicMilliseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long long)now.tv_sec * 1000u + (unsigned long long)now.tv_nsec / 1000000u;
}

void SYS_Sleep(int ms)
{
    struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

int UPD_IsVistaOrLater(void) { return 0; }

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
    UPD_FormatString(words, sizeof words, "%s", parameters);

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

    pid_t child = StartClean(fd, path, argv);
    if (child < 0) return -1;
    if (wait) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return 0;
}

int SYS_RunProgram(const char *program, const char *parameters, int wait)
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

int SYS_RunOpenedProgram(FILE *opened, const char *program, const char *parameters, int wait)
{
    return Run(fileno(opened), program, parameters, wait);
}

int SYS_OpenInBrowser(const char *address)
{
    char handler[PARAMETER_CAPACITY];
    if (!FindOnPath("xdg-open", handler, sizeof handler)) return -1;
    char target[PARAMETER_CAPACITY * 8];
    UPD_FormatString(target, sizeof target, "%s", address);
    char *argv[] = {handler, target, NULL};
    return StartClean(-1, handler, argv) > 0 ? 0 : -1;
}

FILE *UPD_OpenFile(const char *path, const char *mode) { return fopen(path, mode); }

int SYS_DeleteFile(const char *path) { return unlink(path) == 0; }

void UPD_MakeDirectory(const char *path) { mkdir(path, 0755); }

unsigned long SYS_LastError(void) { return (unsigned long)errno; }

void SYS_ErrorText(unsigned long code, char *text, int capacity)
{
    UPD_FormatString(text, capacity, "%s", strerror((int)code));
}

void SYS_FailInvalidName(void) { errno = EINVAL; }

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

int SYS_RemoveFolderTree(const char *path)
{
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
    UPD_SplitTempTarget(path, SYS_PATH_SEPARATORS, folder, sizeof folder);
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

long SYS_ProcessId(void) { return (long)getpid(); }

int SYS_ProcessEnded(long pid) { return kill((pid_t)pid, 0) != 0 && errno == ESRCH; }

void SYS_ListFolder(const char *folder, void (*visit)(const char *name, void *context),
                    void *context)
{
    DIR *entries = opendir(folder);
    if (entries == NULL) return;
    for (struct dirent *entry; (entry = readdir(entries)) != NULL;) visit(entry->d_name, context);
    closedir(entries);
}

/* Gives the open file target's permission bits, when there is a target: a replaced file keeps
 * its permissions; a new one keeps the umask's. */
static void KeepPermissionsOf(int fd, const char *target)
{
    struct stat old;
    if (stat(target, &old) == 0) fchmod(fd, old.st_mode & 07777);
}

int SYS_RemoveIfUnheld(const char *path)
{
    struct stat named;
    if (lstat(path, &named) != 0) return 0;
    if (!S_ISREG(named.st_mode)) return unlink(path) == 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return 0;
    int removed = flock(fd, LOCK_EX | LOCK_NB) == 0 && unlink(path) == 0;
    close(fd);
    return removed;
}

FILE *SYS_CreateNewFile(const char *path, const char *target, int *taken)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *taken = errno == EEXIST;
        return NULL;
    }
    *taken = 0;
    KeepPermissionsOf(fd, target);
    FILE *file = fdopen(fd, "wb");
    if (file == NULL) {
        close(fd);
        unlink(path);
    }
    return file;
}

int SYS_SyncFile(FILE *file) { return fsync(fileno(file)) == 0; }

int UPD_StartWriteBack(FILE *file, long long from, long long length)
{
    if (from < 0 || length < 0) return 0;
#if defined(__linux__)
    /* Length 0 would mean "to the end of the file": nothing to start. */
    if (length == 0) return 1;
    return sync_file_range(fileno(file), (off64_t)from, (off64_t)length,
                           SYNC_FILE_RANGE_WRITE) == 0;
#else
    struct stat info;
    return fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
#endif
}

static void *RunThread(void *start)
{
    ThreadStart *begun = (ThreadStart *)start;
    begun->run(begun->argument);
    return NULL;
}

int SYS_StartThread(ThreadStart *start)
{
    /* A pthread_t is a number or a pointer on every system this builds for: it fits a void *. */
    static_assert(sizeof(pthread_t) <= sizeof start->system, "a pthread_t fits the record");
    pthread_t thread;
    if (pthread_create(&thread, NULL, RunThread, start) != 0) return 0;
    start->system = (void *)thread;
    return 1;
}

void SYS_JoinThread(ThreadStart *start) { pthread_join((pthread_t)start->system, NULL); }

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

/* 1 once UPD_CatchInterrupts ran: SIGINT and SIGTERM then end the run with status 130. */
static volatile sig_atomic_t interruptsCaught = 0;

static void OnInterrupt(int signo)
{
    (void)signo;
    if (UPD_NoteInterrupt()) return;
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

/* Opens path as a partial may be opened: never through a link, and only a regular file of
 * one name. Anything else in its place (a symbolic link, dangling or not, a hard link to a
 * file elsewhere, a FIFO) is removed, not written through, and a new file is made. */
static int OpenOwnRegularFile(const char *path)
{
    for (int tries = 0; tries < 2; tries++) {
        /* O_NONBLOCK: a FIFO in the partial's place must not hold the open. */
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (fd < 0) {
            if (errno != ELOOP) return -1;
            unlink(path); /* a symbolic link: the link goes, never what it points at */
            continue;
        }
        struct stat own;
        if (fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_nlink == 1) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        close(fd);
        unlink(path);
    }
    return -1;
}

FILE *SYS_OpenLocked(const char *path, const char *target)
{
    int fd = OpenOwnRegularFile(path);
    if (fd < 0) return NULL;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return NULL;
    }
    /* Locked, the name must still be this file: another run may have replaced what it
     * found there meanwhile. */
    struct stat own, named;
    if (fstat(fd, &own) != 0 || lstat(path, &named) != 0 || own.st_dev != named.st_dev ||
        own.st_ino != named.st_ino) {
        close(fd);
        return NULL;
    }
    if (own.st_size == 0) KeepPermissionsOf(fd, target);
    FILE *file = fdopen(fd, "r+b");
    if (file == NULL) close(fd);
    return file;
}

int SYS_SetFileLength(FILE *file, long long length)
{
    return ftruncate(fileno(file), (off_t)length) == 0;
}

int SYS_SeekTo(FILE *file, long long offset) { return fseeko(file, (off_t)offset, SEEK_SET) == 0; }

static void RestoreAndRaise(int signo)
{
    RestoreTerminal();
    /* A caught interrupt ends the run as its own handler does: status 130. */
    if (interruptsCaught && signo != SIGHUP) OnInterrupt(signo);
    signal(signo, SIG_DFL);
    raise(signo);
}

int SYS_ReadKey(void)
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

void UPD_DiscardTypedKeys(void)
{
    if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

int SYS_OutputIsTerminal(void) { return isatty(STDOUT_FILENO) == 1; }

int SYS_TerminalColumns(void)
{
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void UPD_WriteOutput(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

int SYS_SoleConsoleOwner(void) { return 0; }

int UPD_WriteFoundDiskFull(void) { return errno == ENOSPC; }

char **UPD_Utf8Arguments(int argc, char **argv)
{
    (void)argc;
    return argv;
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
        /* Every mapping is read or written whole: its pages are mapped in one go rather
         * than by a fault for each, which halves the time of applying a patch. */
        data = mmap(NULL, (size_t)size, protection, MAP_SHARED | MAP_POPULATE, fd, 0);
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

int UPD_SystemProxy(const char *address, char *servers, int serversCapacity, char *bypass,
                    int bypassCapacity)
{
    (void)address;
    if (serversCapacity > 0) servers[0] = '\0';
    if (bypassCapacity > 0) bypass[0] = '\0';
    return 0;
}

long long UPD_FreeDiskSpace(const char *folder)
{
    struct statvfs info;
    if (statvfs(folder, &info) != 0) return -1;
    return (long long)info.f_bavail * (long long)info.f_frsize;
}

long long UPD_FileSize(const char *path)
{
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return (long long)info.st_size;
}

int UPD_FileFacts(const char *path, FileFacts *facts)
{
    memset(facts, 0, sizeof *facts);
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    facts->size = (long long)info.st_size;
    facts->modified = (long long)info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    facts->changed = (long long)info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec;
    facts->identity = (unsigned long long)info.st_ino;
    facts->volume = (unsigned long long)info.st_dev;
    return 1;
}

long long UPD_WallClockNanoseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* SHA-256 through libcrypto's EVP interface, which picks the processor's SHA instructions. */
struct UPD_Sha256 {
    EVP_MD_CTX *context;
};

UPD_Sha256 *UPD_Sha256Begin(void)
{
    UPD_Sha256 *hash = (UPD_Sha256 *)malloc(sizeof *hash);
    if (hash == NULL) return NULL;
    hash->context = EVP_MD_CTX_new();
    if (hash->context == NULL || EVP_DigestInit_ex(hash->context, EVP_sha256(), NULL) != 1) {
        EVP_MD_CTX_free(hash->context);
        free(hash);
        return NULL;
    }
    return hash;
}

void UPD_Sha256Add(UPD_Sha256 *hash, const void *bytes, size_t length)
{
    if (hash != NULL && length > 0) EVP_DigestUpdate(hash->context, bytes, length);
}

void UPD_Sha256End(UPD_Sha256 *hash, unsigned char *digest)
{
    if (hash == NULL) return;
    unsigned char result[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash->context, result, &length);
    if (digest != NULL) memcpy(digest, result, 32);
    EVP_MD_CTX_free(hash->context);
    free(hash);
}

/* Reads one byte from descriptor, again after an interruption. 1 with it in *byte. */
static int ReadOneByte(int descriptor, unsigned char *byte)
{
    ssize_t got;
    while ((got = read(descriptor, byte, 1)) < 0 && errno == EINTR) {
    }
    return got == 1;
}

int UPD_ReadSecretLine(int descriptor, const char *prompt, char *line, int capacity)
{
    int fromTerminal = descriptor < 0;
    if (fromTerminal) {
        descriptor = STDIN_FILENO;
        if (!isatty(descriptor) || tcgetattr(descriptor, &savedTerminal) != 0) return 0;
        UPD_Print("%s", prompt);
        struct termios quiet = savedTerminal;
        quiet.c_lflag &= (tcflag_t)~ECHO;
        terminalRaw = 1; /* an interrupt restores the echo (RestoreAndRaise) */
        tcsetattr(descriptor, TCSANOW, &quiet);
    }
    struct sigaction restore = {}, previous[3];
    const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    if (fromTerminal) {
        restore.sa_handler = RestoreAndRaise;
        for (int i = 0; i < 3; i++) sigaction(signals[i], &restore, &previous[i]);
    }
    int length = 0, ended = 0, fits = 1;
    unsigned char byte;
    while (ReadOneByte(descriptor, &byte)) {
        if (byte == '\n') {
            ended = 1;
            break;
        }
        if (length + 1 >= capacity) fits = 0;
        else line[length++] = (char)byte;
    }
    line[length] = '\0';
    if (fromTerminal) {
        RestoreTerminal();
        for (int i = 0; i < 3; i++) sigaction(signals[i], &previous[i], NULL);
        UPD_Print("\n");
    }
    return fits && (ended || length > 0);
}
