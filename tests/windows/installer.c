/* installer.c: the stand-in installer of the Windows end-to-end runs. It records how it was
 * started, then does what the text appended to its own .exe asks, as a real installer would.
 *
 * Like a real installer it is a windowed program: the shell gives it no console.
 *
 * Record: one line "run [ARG1] [ARG2]...\n" appended to %QV_E2E_RECORD%\installer.log, the
 * same line the POSIX stand-in writes, and "cwd=FOLDER" (its working folder) and
 * "folder=FOLDER" (the folder it was started from) appended to where.log there. It first
 * pauses a moment, so that a run that does not wait for its installer ends before the line
 * exists and is caught.
 *
 * Actions: the text appended to the .exe after its image (Windows ignores such bytes). Each
 * line "NAME=TEXT" writes TEXT and a line feed into the file NAME, relative to the current
 * folder; other lines are ignored (they only make the file different, e.g. for a signature
 * that must no longer match). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

enum {
    RECORD_PAUSE_MS = 300,
    PATH_CAPACITY = 1024,
    SELF_CAPACITY = 4 * 1024 * 1024
};

static void Record(int argc, char **argv)
{
    const char *folder = getenv("QV_E2E_RECORD");
    if (folder == NULL || folder[0] == '\0') return;
    char path[PATH_CAPACITY];
    snprintf(path, sizeof path, "%s/installer.log", folder);
    FILE *log = fopen(path, "ab");
    if (log == NULL) return;
    fputs("run", log);
    for (int i = 1; i < argc; i++) fprintf(log, " [%s]", argv[i]);
    fputs("\n", log);
    fclose(log);

    char cwd[PATH_CAPACITY], self[PATH_CAPACITY];
    DWORD length = GetCurrentDirectoryA(sizeof cwd, cwd);
    if (length == 0 || length >= sizeof cwd) cwd[0] = '\0';
    length = GetModuleFileNameA(NULL, self, sizeof self);
    if (length == 0 || length >= sizeof self) self[0] = '\0';
    char *slash = strrchr(self, '\\');
    if (slash != NULL) *slash = '\0';
    snprintf(path, sizeof path, "%s/where.log", folder);
    FILE *where = fopen(path, "ab");
    if (where == NULL) return;
    fprintf(where, "cwd=%s\nfolder=%s\n", cwd, self);
    fclose(where);
}

/* Reads this program's own file into a new buffer; its length goes to *length. */
static char *ReadSelf(size_t *length)
{
    char path[PATH_CAPACITY];
    DWORD size = GetModuleFileNameA(NULL, path, sizeof path);
    if (size == 0 || size >= sizeof path) return NULL;
    FILE *self = fopen(path, "rb");
    if (self == NULL) return NULL;
    char *data = malloc(SELF_CAPACITY + 1);
    *length = data != NULL ? fread(data, 1, SELF_CAPACITY, self) : 0;
    fclose(self);
    if (data != NULL) data[*length] = '\0';
    return data;
}

static void WriteLine(const char *line)
{
    const char *equals = strchr(line, '=');
    if (equals == NULL || equals == line) return;
    char name[PATH_CAPACITY];
    snprintf(name, sizeof name, "%.*s", (int)(equals - line), line);
    FILE *file = fopen(name, "wb");
    if (file == NULL) return;
    fprintf(file, "%s\n", equals + 1);
    fclose(file);
}

/* Offset of the first byte after the image: the end of the section stored last. */
static size_t ImageEnd(const char *self, size_t length)
{
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)self;
    if (length < sizeof *dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return length;
    size_t at = (size_t)dos->e_lfanew;
    if (at + sizeof(IMAGE_NT_HEADERS) > length) return length;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(self + at);
    const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
    size_t end = 0;
    for (int i = 0; i < nt->FileHeader.NumberOfSections; i++, section++) {
        if ((const char *)(section + 1) > self + length) return length;
        size_t sectionEnd = (size_t)section->PointerToRawData + section->SizeOfRawData;
        if (sectionEnd > end) end = sectionEnd;
    }
    return end < length ? end : length;
}

static void RunActions(void)
{
    size_t length = 0;
    char *self = ReadSelf(&length);
    if (self == NULL) return;
    for (char *line = self + ImageEnd(self, length); line != NULL && line < self + length;) {
        char *end = memchr(line, '\n', (size_t)(self + length - line));
        if (end != NULL) *end = '\0';
        if (end != NULL && end > line && end[-1] == '\r') end[-1] = '\0';
        WriteLine(line);
        line = end != NULL ? end + 1 : NULL;
    }
    free(self);
}

int main(int argc, char **argv)
{
    Sleep(RECORD_PAUSE_MS);
    Record(argc, argv);
    RunActions();
    return 0;
}
