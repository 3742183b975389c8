// Cost of checking a signed image on the host, per MiB: the whole
// sig_check (parse, BLAKE2b-512 of the image or Ed25519 over all of it,
// both signatures, the trusted comment) on images already in memory, as
// the front ends hold them.  Signatures are made here, not by minisign.
#include <benchmark/benchmark.h>

#include <vector>

#include "log.h"
#include "signature.h"
#include "test_signer.h"

namespace {

const size_t MIB = 1024 * 1024;

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 31 + i / 256 + 1);
    return b;
}

// Arg 0: MiB of image; arg 1: 1 for the legacy form, over the whole image.
void BM_SignatureCheck(benchmark::State &state)
{
    const size_t len = (size_t)state.range(0) * MIB;
    const bool legacy = state.range(1) != 0;
    const test_signer signer;
    const sig_key key = signer.key();
    const std::vector<uint8_t> image = pattern(len);
    const std::string sig = signer.sign(image, "product=vesk version=1.3.0", legacy);
    if (!signer.ready) {
        state.SkipWithError("libsodium did not start");
        return;
    }
    for (auto _ : state) {
        sig_verdict v;
        if (sig_check(&key, 1, image.data(), image.size(), sig.data(), sig.size(), &v) != SIG_ACCEPTED) {
            state.SkipWithError("the signature was not accepted");
            return;
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)len);
    state.SetLabel(legacy ? "Ed, over the image" : "ED, over its BLAKE2b-512");
}
BENCHMARK(BM_SignatureCheck)
    ->Args({ 1, 0 })
    ->Args({ 16, 0 })
    ->Args({ 1, 1 })
    ->Args({ 16, 1 })
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
