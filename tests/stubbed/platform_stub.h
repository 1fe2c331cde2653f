/* platform_stub.h: the knobs and records of the scripted services that stubbed_tests hook
 * into the real platform; tests set the knobs and read what the updater asked for. */
#ifndef QV_PLATFORM_STUB_H
#define QV_PLATFORM_STUB_H

enum { STUB_TEXT_CAPACITY = 512 };

/* Everything the stub remembers; cleared by StubPlatform_Reset before each test. */
struct StubPlatform {
    /* Files: deletion */
    int deleteFailures;   /* calls of UPD_DeleteFile still to fail (EACCES); -1 = fail always */
    int deleteCalls;      /* UPD_DeleteFile calls, failed ones included */
    char lastDeleted[STUB_TEXT_CAPACITY]; /* path of the latest UPD_DeleteFile call; "" = none */

    /* Files: private folders (created and, unless scripted to fail, removed for real) */
    int folderRemoveFailures; /* UPD_RemovePrivateFolder calls still to fail; -1 = always */
    int folderRemoveCalls;    /* UPD_RemovePrivateFolder calls, failed ones included */
    char lastFolderRemoved[STUB_TEXT_CAPACITY]; /* folder of the latest call; "" = none */

    /* Clock and sleeping */
    int nowMs;            /* what UPD_Milliseconds returns; UPD_Sleep advances it */
    int sleepCalls;       /* UPD_Sleep calls with a positive duration */
    long sleptMs;         /* their durations added up, in ms */
    int oddSleeps;        /* positive sleeps whose duration differed from sleepExpectMs */
    int sleepExpectMs;    /* duration the test expects of every sleep; 0 = no expectation */

    /* Programs */
    int runCalls;         /* UPD_RunProgram and UPD_RunOpenedProgram calls */
    int runFailure;       /* errno a start fails with (UPD_RunProgram returns -1); 0 = starts */
    char lastProgram[STUB_TEXT_CAPACITY];    /* program of the latest call; "" = none */
    char lastParameters[STUB_TEXT_CAPACITY]; /* its parameter text */
    int browserCalls;     /* UPD_OpenInBrowser calls */

    /* Console */
    int nextKey;          /* what UPD_ReadKey returns; -1 = no key (input closed) */
};

extern StubPlatform stub_platform;

/* Clears every record and knob (deletions succeed, the clock reads 0, no key is waiting) and
 * installs the stub's hooks: clock, sleep, programs, browser, deletion, private-folder
 * removal and key. Every other service is the real platform's. Already done at start-up. */
void StubPlatform_Reset(void);

#endif
