/* platform_stub.cpp: a scripted stand-in for every service of platform.h. Deletion can be
 * made to fail, sleeping only advances a fake clock, and programs are recorded, not run. */
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"
#include "tests/stubbed/platform_stub.h"

StubPlatform stub_platform;

void StubPlatform_Reset(void)
{
    memset(&stub_platform, 0, sizeof stub_platform);
    stub_platform.nextKey = -1;
}

/* ---- Identity and sockets ---------------------------------------------------------- */

const char *UPD_PlatformName(void) { return "Stub"; }

void UPD_InitSockets(void)
{
    UPD_AtShutdown(UPD_ShutdownSockets);
    UPD_DebugPrint("[I] Winsock Initialized\n");
}

void UPD_ShutdownSockets(void) {}

int UPD_IsVistaOrLater(void) { return 0; }

/* ---- Clock and sleeping ------------------------------------------------------------ */

int UPD_Milliseconds(void) { return stub_platform.nowMs; }

void UPD_Sleep(int ms)
{
    if (ms <= 0) return;
    stub_platform.sleepCalls++;
    stub_platform.sleptMs += ms;
    if (stub_platform.sleepExpectMs != 0 && ms != stub_platform.sleepExpectMs)
        stub_platform.oddSleeps++;
    stub_platform.nowMs += ms;
}

/* ---- Programs ---------------------------------------------------------------------- */

int UPD_RunProgram(const char *program, const char *parameters, int wait)
{
    (void)wait;
    stub_platform.runCalls++;
    UPD_FormatString(stub_platform.lastProgram, STUB_TEXT_CAPACITY, "%s", program);
    UPD_FormatString(stub_platform.lastParameters, STUB_TEXT_CAPACITY, "%s",
                     parameters != NULL ? parameters : "");
    if (stub_platform.runFailure != 0) {
        errno = stub_platform.runFailure;
        return -1;
    }
    return 0;
}

void (*upd_beforeRunHook)(const char *program) = NULL;

FILE *UPD_OpenProgram(const char *program) { return fopen(program, "rb"); }

int UPD_RunOpenedProgram(FILE *opened, const char *program, const char *parameters, int wait)
{
    (void)opened;
    return UPD_RunProgram(program, parameters, wait);
}

int UPD_OpenInBrowser(const char *address)
{
    (void)address;
    stub_platform.browserCalls++;
    return 0;
}

/* ---- Files: real file operations, except that deletion can be scripted to fail ----- */

int UPD_DeleteFile(const char *path)
{
    stub_platform.deleteCalls++;
    UPD_FormatString(stub_platform.lastDeleted, STUB_TEXT_CAPACITY, "%s", path);
    if (stub_platform.deleteFailures != 0) {
        if (stub_platform.deleteFailures > 0) stub_platform.deleteFailures--;
        errno = EACCES;
        return 0;
    }
    return unlink(path) == 0;
}

void UPD_MakeDirectory(const char *path) { mkdir(path, 0755); }

void UPD_PrintSystemError(void) { UPD_Print("Error: %s'\n", strerror(errno)); }

void UPD_SystemErrorText(char *text, int capacity)
{
    UPD_FormatString(text, capacity, "%s", strerror(errno));
}

int UPD_MakePrivateFolder(char *path, int capacity)
{
    char pattern[] = "/tmp/qv_upd.XXXXXX";
    if (mkdtemp(pattern) == NULL) return 0;
    UPD_FormatString(path, capacity, "%s", pattern);
    return 1;
}

int UPD_RemovePrivateFolder(const char *folder)
{
    stub_platform.folderRemoveCalls++;
    UPD_FormatString(stub_platform.lastFolderRemoved, STUB_TEXT_CAPACITY, "%s", folder);
    if (stub_platform.folderRemoveFailures != 0) {
        if (stub_platform.folderRemoveFailures > 0) stub_platform.folderRemoveFailures--;
        errno = EACCES;
        return 0;
    }
    DIR *entries = opendir(folder);
    if (entries == NULL) return errno == ENOENT;
    for (struct dirent *entry; (entry = readdir(entries)) != NULL;) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char path[STUB_TEXT_CAPACITY * 2];
        UPD_FormatString(path, sizeof path, "%s/%s", folder, entry->d_name);
        unlink(path);
    }
    closedir(entries);
    return rmdir(folder) == 0;
}

int UPD_ReplaceFile(const char *source, const char *target)
{
    return rename(source, target) == 0;
}

FILE *UPD_CreateTempBeside(const char *target, char *tempPath, int capacity)
{
    static unsigned counter = 0;
    int written = snprintf(tempPath, (size_t)capacity, "%s.%ld-%u.qvtmp", target,
                           (long)getpid(), counter++);
    if (written < 0 || written >= capacity) {
        tempPath[0] = '\0';
        return NULL;
    }
    int fd = open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        tempPath[0] = '\0';
        return NULL;
    }
    FILE *file = fdopen(fd, "wb");
    if (file == NULL) {
        close(fd);
        unlink(tempPath);
        tempPath[0] = '\0';
    }
    return file;
}

int UPD_CloseSynced(FILE *file) { return fclose(file) == 0; }

/* Threads are real: the stub scripts the system's answers, not the updater's own work. */
struct StubThread {
    pthread_t thread;
    void (*run)(void *);
    void *argument;
};

static void *RunStubThread(void *start)
{
    StubThread *begun = (StubThread *)start;
    begun->run(begun->argument);
    return NULL;
}

void *UPD_StartThread(void (*run)(void *argument), void *argument)
{
    StubThread *start = new StubThread{pthread_t(), run, argument};
    if (pthread_create(&start->thread, NULL, RunStubThread, start) != 0) {
        delete start;
        return NULL;
    }
    return start;
}

void UPD_JoinThread(void *handle)
{
    StubThread *start = (StubThread *)handle;
    pthread_join(start->thread, NULL);
    delete start;
}

/* ---- Console ----------------------------------------------------------------------- */

int UPD_ReadKey(void) { return stub_platform.nextKey; }

/* ---- Resumable downloads and interrupts: plain files, and no interrupt ever comes ------ */

FILE *UPD_OpenPartial(const char *path, const char *target)
{
    (void)target;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return NULL;
    FILE *file = fdopen(fd, "r+b");
    if (file == NULL) close(fd);
    return file;
}

int UPD_TruncateFile(FILE *file, long long length)
{
    if (fflush(file) != 0 || ftruncate(fileno(file), (off_t)length) != 0) return 0;
    return fseeko(file, (off_t)length, SEEK_SET) == 0;
}

void UPD_CatchInterrupts(void) {}

void UPD_DeferInterrupts(int defer) { (void)defer; }

int UPD_Interrupted(void) { return 0; }

/* ---- Mapped files: real read-only mappings ---------------------------------------- */

int UPD_MapOpenFileRead(FILE *file, MappedFile *map)
{
    memset(map, 0, sizeof *map);
    struct stat info;
    if (fstat(fileno(file), &info) != 0) return 0;
    if (info.st_size == 0) return 1;
    void *data = mmap(NULL, (size_t)info.st_size, PROT_READ, MAP_SHARED, fileno(file), 0);
    if (data == MAP_FAILED) return 0;
    map->data = (unsigned char *)data;
    map->size = (long long)info.st_size;
    return 1;
}

void UPD_UnmapFile(MappedFile *map)
{
    if (map->data != NULL) munmap(map->data, (size_t)map->size);
    memset(map, 0, sizeof *map);
}
