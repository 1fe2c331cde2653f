/* installer.c: the stand-in installer of the Windows end-to-end runs. It records how it was
 * started, then does what the text appended to its own .exe asks, as a real installer would.
 *
 * Like a real installer it is a windowed program: the shell gives it no console.
 *
 * Record: one line "run [ARG1] [ARG2]...\n" appended to %QV_E2E_RECORD%\installer.log, the
 * same line the POSIX stand-in writes, and "cwd=FOLDER" (its working folder) and
 * "folder=FOLDER" (the folder it was started from, by its long name; both in UTF-8)
 * appended to where.log there. It first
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
#include <wchar.h>
#include <windows.h>

enum {
    RECORD_PAUSE_MS = 300,
    PATH_CAPACITY = 1024,
    SELF_CAPACITY = 4 * 1024 * 1024
};

/* UTF-16 wide as UTF-8 into text (PATH_CAPACITY bytes); "" when it does not fit. */
static void Utf8(const wchar_t *wide, char *text)
{
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, PATH_CAPACITY, NULL, NULL) <= 0)
        text[0] = '\0';
}

static void Record(int argc, char **argv)
{
    const wchar_t *folder = _wgetenv(L"QV_E2E_RECORD");
    if (folder == NULL || folder[0] == L'\0') return;
    wchar_t path[PATH_CAPACITY];
    _snwprintf(path, PATH_CAPACITY, L"%ls/installer.log", folder);
    FILE *log = _wfopen(path, L"ab");
    if (log == NULL) return;
    fputs("run", log);
    for (int i = 1; i < argc; i++) fprintf(log, " [%s]", argv[i]);
    fputs("\n", log);
    fclose(log);

    wchar_t cwd[PATH_CAPACITY], self[PATH_CAPACITY];
    DWORD length = GetCurrentDirectoryW(PATH_CAPACITY, cwd);
    if (length == 0 || length >= PATH_CAPACITY) cwd[0] = L'\0';
    length = GetModuleFileNameW(NULL, self, PATH_CAPACITY);
    if (length == 0 || length >= PATH_CAPACITY) self[0] = L'\0';
    /* Started by its 8.3 name (a path past MAX_PATH), it records its folder's real name. */
    wchar_t full[PATH_CAPACITY];
    length = GetLongPathNameW(self, full, PATH_CAPACITY);
    if (length > 0 && length < PATH_CAPACITY) wcscpy(self, full);
    wchar_t *slash = wcsrchr(self, L'\\');
    if (slash != NULL) *slash = L'\0';
    char cwdText[PATH_CAPACITY], selfText[PATH_CAPACITY];
    Utf8(cwd, cwdText);
    Utf8(self, selfText);
    _snwprintf(path, PATH_CAPACITY, L"%ls/where.log", folder);
    FILE *where = _wfopen(path, L"ab");
    if (where == NULL) return;
    fprintf(where, "cwd=%s\nfolder=%s\n", cwdText, selfText);
    fclose(where);
}

/* Reads this program's own file into a new buffer; its length goes to *length. */
static char *ReadSelf(size_t *length)
{
    wchar_t path[PATH_CAPACITY];
    DWORD size = GetModuleFileNameW(NULL, path, PATH_CAPACITY);
    if (size == 0 || size >= PATH_CAPACITY) return NULL;
    FILE *self = _wfopen(path, L"rb");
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
