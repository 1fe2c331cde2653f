// md5_bench.cpp: throughput of our MD5Update against OpenSSL's EVP_md5 over one 256 MiB
// buffer; run with repetitions and random interleaving so both sides share the machine's mood.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "catalogue/md5.h"

enum { BUFFER_BYTES = 256 * 1024 * 1024 };

static unsigned char *testBuffer; /* BUFFER_BYTES of pseudo-random bytes, filled once */

static void FillBuffer(void)
{
    testBuffer = (unsigned char *)malloc(BUFFER_BYTES);
    if (testBuffer == NULL) abort();
    unsigned long long x = 0x9e3779b97f4a7c15ull; /* xorshift64: fast, and not all zeros */
    for (size_t i = 0; i < BUFFER_BYTES; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(testBuffer + i, &x, 8);
    }
}

static void OurDigest(unsigned char digest[16])
{
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, testBuffer, BUFFER_BYTES);
    MD5Final(digest, &context);
}

static void OpenSSLDigest(unsigned char digest[16])
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned int length = 0;
    EVP_DigestInit_ex(context, EVP_md5(), NULL);
    EVP_DigestUpdate(context, testBuffer, BUFFER_BYTES);
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
}

static void BM_OurMD5(benchmark::State &state)
{
    unsigned char digest[16];
    for (auto _ : state) {
        OurDigest(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * BUFFER_BYTES);
}

static void BM_OpenSSLMD5(benchmark::State &state)
{
    unsigned char digest[16];
    for (auto _ : state) {
        OpenSSLDigest(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * BUFFER_BYTES);
}

BENCHMARK(BM_OurMD5)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OpenSSLMD5)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char **argv)
{
    FillBuffer();
    /* A fast wrong digest would be no result at all: both sides must agree first. */
    unsigned char ours[16], theirs[16];
    OurDigest(ours);
    OpenSSLDigest(theirs);
    if (memcmp(ours, theirs, 16) != 0) {
        fprintf(stderr, "bench_md5: our digest differs from OpenSSL's\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    free(testBuffer);
    return 0;
}
