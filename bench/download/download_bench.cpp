// A 200 MB model file from a loopback server through the direct download, against `curl -o` on
// the same address; its verification against `sha256sum` on the same file. The ratios asked
// for are the pairs' times: direct/curl and verify/sha256sum.

#include "managers/model/download/direct_download.hpp"
#include "managers/model/download/verification.hpp"

#include "support/loopback_file_server.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace korvid::managers::model::download;

// 209,715,200 bytes. The served content, the size check after a download and the throughput
// figures all use this one number.
constexpr std::size_t kFileBytes = 200u * 1024 * 1024;

// Serves the content over loopback and also keeps it on disk as model.bin, next to the files the
// downloads write. The two hashing cases read that copy and compare against the digest taken here.
struct LoopbackFile : korvid::testing::LoopbackFileServer {
    LoopbackFile() : LoopbackFileServer("/model.bin", kFileBytes)
    {
        file = dir / "model.bin";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before sha256_file() reads it.
        std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        digest = sha256_file(file).value();
    }

    fs::path file;
    std::string digest;
};

// Built on the first call and shared by the four cases. They call it ahead of their loops, so
// making and hashing the file is not timed.
LoopbackFile& loopback()
{
    static LoopbackFile instance;
    return instance;
}

// Names a PATH and nothing else, so no proxy or locale setting is handed to the tools from here.
std::map<std::string, std::string> plain_environment()
{
    return { { "PATH", "/usr/bin:/bin" } };
}

void BM_DirectDownload(benchmark::State& state)
{
    auto& served = loopback();
    auto const partial = served.dir / "direct.bin.partial";
    // The event callback does nothing, so progress reports cost no more than the call.
    DownloadContext context { [](std::string_view, korvid::Json const&) {}, DownloadTimings {} };
    DownloadTarget target { .model_id = "bench" };
    for (auto _ : state) {
        // A partial file left by the last pass would no longer make this a download from the first
        // byte.
        fs::remove(partial);
        auto const result = download_file(std::nullopt, context, target, served.url(), partial, {}, std::nullopt);
        // The result is looked for at the partial path itself, and it must have the full size as
        // well as a successful return.
        if (!result || fs::file_size(partial) != kFileBytes)
            state.SkipWithError("the direct download failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_DirectDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CurlTool(benchmark::State& state)
{
    auto& served = loopback();
    auto const out = (served.dir / "curl.bin").string();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out); // as the direct download starts without a partial file
        state.ResumeTiming();
        auto const outcome = korvid::testing::run_program("/usr/bin/curl", { "-s", "-o", out, served.url() }, plain_environment());
        if (outcome.exit_code != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
// Wall time is needed because curl works in a child process, whose CPU time the benchmark's own
// thread does not show.
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The file was written and hashed before the loop, so here and in the sha256sum case the reads
// normally come from the page cache, and hashing dominates.
void BM_VerifyDownload(benchmark::State& state)
{
    auto& served = loopback();
    for (auto _ : state)
        if (!verify_download(served.file, served.digest, "bench"))
            state.SkipWithError("verification failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_VerifyDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Sha256sumTool(benchmark::State& state)
{
    auto& served = loopback();
    for (auto _ : state) {
        auto const outcome = korvid::testing::run_program("/usr/bin/sha256sum", { served.file.string() }, plain_environment());
        // sha256sum prints the hex digest first and the file name after it, hence the prefix test.
        // It also checks sha256_file() against an independent tool.
        if (outcome.exit_code != 0 || !outcome.out.starts_with(served.digest))
            state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}
