// patch_driver.cpp: makes word-like packages and changed versions of them, and applies a
// patch with FS_ApplyPatch, reporting its wall time and the peak of private memory.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "archive/delta.h"

namespace {

// Offers three modes, chosen by the first argument and an exact argument count, that hand data to
// one another only through files on disk. MakePackage and ChangePackage both draw their text from
// Words, so the same sizes and seed give the same bytes on every run. None of the modes creates a
// patch: Apply is given one, and times the call while a second thread samples AnonKib. The two
// threads share just two atomics, the stop flag and the peak.
const size_t kMiB = 1024 * 1024;

double Now(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// Word-like text: lines of words and numbers from a xorshift generator, never repeating.
struct Words {
    // Must not start at 0: the shifts and xors would then yield 0 forever.
    uint64_t state;
    uint64_t Next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    void Fill(char *out, size_t size)
    {
        static const char *const kWords[] = {"map", "entity", "trigger", "origin", "angle",
                                             "model", "light", "target", "spawnflags",
                                             "classname", "worldspawn", "func_door", "speed",
                                             "wait", "sound", "message", "health", "team"};
        std::string line;
        size_t at = 0;
        while (at < size) {
            // One draw feeds the whole line: bits 8-20 and 21-33 give numbers from -4096 to 4095,
            // bits 34-42 one from 0 to 511, and the bits from 43 up pick the last word.
            uint64_t r = Next();
            char text[96];
            int length = snprintf(text, sizeof text, "%s %d %d %d // %s\n", kWords[r % 18],
                                  (int)(r >> 8 & 8191) - 4096, (int)(r >> 21 & 8191) - 4096,
                                  (int)(r >> 34 & 511), kWords[(r >> 43) % 18]);
            // The last line is cut so that exactly size bytes are written, with no terminator. The
            // longest line is about 41 characters, so text holds it whole and length never exceeds
            // what was stored.
            size_t take = (size_t)length < size - at ? (size_t)length : size - at;
            memcpy(out + at, text, take);
            at += take;
        }
    }
};

bool WriteAll(FILE *file, const char *data, size_t size)
{
    return fwrite(data, 1, size, file) == size;
}

// package OUT MIB SEED
int MakePackage(const char *path, size_t mib, uint64_t seed)
{
    FILE *file = fopen(path, "wb");
    if (file == NULL) return 1;
    // The + 1 gives seed 0 a nonzero state. The generator carries on from chunk to chunk, so the
    // chunks differ.
    Words words{seed * 2654435761u + 1};
    std::vector<char> chunk(4 * kMiB);
    for (size_t done = 0; done < mib; done += 4) {
        // The last chunk takes what is left: 10 MiB is written as 4, 4 and 2.
        size_t size = (mib - done < 4 ? mib - done : 4) * kMiB;
        words.Fill(chunk.data(), size);
        if (!WriteAll(file, chunk.data(), size)) return 1;
    }
    // Closing flushes the buffered bytes, so a write that fails only now still gives status 1.
    return fclose(file) != 0;
}

// change IN OUT REGIONS REGION_KIB SEED: IN with REGIONS evenly spaced regions rewritten.
int ChangePackage(const char *in, const char *out, int regions, size_t regionKib, uint64_t seed)
{
    FILE *source = fopen(in, "rb");
    FILE *target = fopen(out, "wb");
    if (source == NULL || target == NULL) return 1;
    fseek(source, 0, SEEK_END);
    long long size = ftell(source);
    fseek(source, 0, SEEK_SET);
    std::vector<char> buffer(4 * kMiB);
    // Seed 1 starts at 40510 here but at 2654435762 in MakePackage, so the fresh text does not
    // replay the package's own.
    Words words{seed * 40503u + 7};
    long long stride = size / regions, at = 0;
    for (int region = 0; region < regions; region++) {
        // Each region starts in the middle of its stride: 100 MiB with 4 regions gives starts at
        // 12.5, 37.5, 62.5 and 87.5 MiB. The output keeps the input's size while a region is at
        // most half a stride.
        long long start = stride * region + stride / 2, end = start + (long long)regionKib * 1024;
        while (at < start) {
            size_t take = (size_t)(start - at < (long long)buffer.size() ? start - at
                                                                        : (long long)buffer.size());
            if (fread(buffer.data(), 1, take, source) != take) return 1;
            if (!WriteAll(target, buffer.data(), take)) return 1;
            at += (long long)take;
        }
        std::vector<char> fresh((size_t)(end - start));
        words.Fill(fresh.data(), fresh.size());
        if (!WriteAll(target, fresh.data(), fresh.size())) return 1;
        // Skips the source bytes just replaced. Without this they would follow the fresh text, and
        // everything after would move to a later offset.
        fseek(source, end, SEEK_SET);
        at = end;
    }
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), source)) > 0)
        if (!WriteAll(target, buffer.data(), got)) return 1;
    fclose(source);
    return fclose(target) != 0;
}

// Private (anonymous) memory now, in KiB, from /proc/self/status.
long AnonKib(void)
{
    char text[4096];
    int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0) return -1;
    // One byte stays free for the terminator that strstr needs.
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    const char *line = strstr(text, "RssAnon:");
    // The label is 8 characters long, and atol skips the blanks after it.
    return line != NULL ? atol(line + 8) : -1;
}

// apply OLD PATCH OUT DIGEST: prints "seconds peak_private_kib".
int Apply(const char *oldPath, const char *patchPath, const char *outPath, const char *digest)
{
    std::atomic<bool> done(false);
    // Starts from the reading before the patch, so the result is the peak of the whole process,
    // not the growth. Afterwards only the sampler writes it, so a separate compare and store are
    // enough.
    std::atomic<long> peak(AnonKib());
    std::thread sampler([&] {
        while (!done) {
            long now = AnonKib();
            if (now > peak) peak = now;
            usleep(1000);
        }
    });
    char reason[FS_PATCH_REASON_CAPACITY];
    double start = Now();
    int result = FS_ApplyPatch(oldPath, patchPath, outPath, digest, -1, reason, sizeof reason);
    double seconds = Now() - start;
    // Stop and join come before the result is looked at: destroying a thread that is still
    // joinable would terminate the process, and after the join the peak is final. The time was
    // taken earlier, so the sampler's last pause is not counted.
    done = true;
    sampler.join();
    if (result != 0) {
        fprintf(stderr, "bench_patch: %s\n", reason);
        return 1;
    }
    printf("%.3f %ld\n", seconds, peak.load());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "package") == 0)
        return MakePackage(argv[2], (size_t)atoll(argv[3]), (uint64_t)atoll(argv[4]));
    if (argc == 7 && strcmp(argv[1], "change") == 0)
        return ChangePackage(argv[2], argv[3], atoi(argv[4]), (size_t)atoll(argv[5]),
                             (uint64_t)atoll(argv[6]));
    if (argc == 6 && strcmp(argv[1], "apply") == 0)
        return Apply(argv[2], argv[3], argv[4], argv[5]);
    fprintf(stderr, "usage: bench_patch package OUT MIB SEED\n"
                    "       bench_patch change IN OUT REGIONS REGION_KIB SEED\n"
                    "       bench_patch apply OLD PATCH OUT DIGEST   (prints seconds and the\n"
                    "                                                 peak private KiB)\n");
    return 2;
}
