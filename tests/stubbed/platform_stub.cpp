/* platform_stub.cpp: the scripted services of the stubbed tests, installed as platform hooks
 * over the real platform: a fake clock, recorded programs and keys, deletions that fail. */
#include "tests/stubbed/platform_stub.h"

#include <errno.h>
#include <string.h>

#include "base/console.h"
#include "platform/platform.h"

StubPlatform stub_platform;

static int StubMilliseconds(void) { return stub_platform.nowMs; }

static void StubSleep(int ms)
{
    stub_platform.sleepCalls++;
    stub_platform.sleptMs += ms;
    if (stub_platform.sleepExpectMs != 0 && ms != stub_platform.sleepExpectMs)
        stub_platform.oddSleeps++;
    stub_platform.nowMs += ms;
}

static int StubRunProgram(const char *program, const char *parameters, int wait)
{
    (void)wait;
    stub_platform.runCalls++;
    UPD_FormatString(stub_platform.lastProgram, STUB_TEXT_CAPACITY, "%s", program);
    UPD_FormatString(stub_platform.lastParameters, STUB_TEXT_CAPACITY, "%s", parameters);
    if (stub_platform.runFailure != 0) {
        errno = stub_platform.runFailure;
        return -1;
    }
    return 0;
}

static int StubRunOpenedProgram(FILE *opened, const char *program, const char *parameters,
                                int wait)
{
    (void)opened;
    return StubRunProgram(program, parameters, wait);
}

static int StubOpenInBrowser(const char *address)
{
    (void)address;
    stub_platform.browserCalls++;
    return 0;
}

/* 1 when a call scripted to fail (failures: calls still to fail, -1 = all) fails now. */
static int ScriptedFailure(int *failures)
{
    if (*failures == 0) return 0;
    if (*failures > 0) (*failures)--;
    errno = EACCES;
    return 1;
}

static int StubDeleteFile(const char *path)
{
    stub_platform.deleteCalls++;
    UPD_FormatString(stub_platform.lastDeleted, STUB_TEXT_CAPACITY, "%s", path);
    if (ScriptedFailure(&stub_platform.deleteFailures)) return 0;
    return upd_platformSystem.deleteFile(path);
}

static int StubRemovePrivateFolder(const char *folder)
{
    stub_platform.folderRemoveCalls++;
    UPD_FormatString(stub_platform.lastFolderRemoved, STUB_TEXT_CAPACITY, "%s", folder);
    if (ScriptedFailure(&stub_platform.folderRemoveFailures)) return 0;
    return upd_platformSystem.removePrivateFolder(folder);
}

static int StubReadKey(void) { return stub_platform.nextKey; }

/* The services the stub scripts; every other one is the real platform's. */
/* The stubbed runs hold no console of their own: no run waits for a key at its end. */
static int StubSoleConsoleOwner(void) { return 0; }

/* Output goes to no terminal, whatever ctest's output is. */
static int StubOutputIsTerminal(void) { return 0; }
static int StubTerminalColumns(void) { return 0; }

static const UPD_PlatformHooks kStubHooks = {
    StubMilliseconds,
    StubSleep,
    StubRunProgram,
    StubRunOpenedProgram,
    NULL, /* beforeRunOpened */
    StubOpenInBrowser,
    StubDeleteFile,
    StubRemovePrivateFolder,
    StubReadKey,
    StubSoleConsoleOwner,
    StubOutputIsTerminal,
    StubTerminalColumns,
};

void StubPlatform_Reset(void)
{
    memset(&stub_platform, 0, sizeof stub_platform);
    stub_platform.nextKey = -1;
    upd_platformHooks = kStubHooks;
}

/* The hooks are in place before any test runs, as if the stub were the platform itself. */
static const int stubInstalled = (StubPlatform_Reset(), 1);
