// The local model's ranged download (eight parallel pieces) of a 200 MB file from a loopback
// server, against `curl -o` on the same address. The ratio asked for is curl's time over ours.
// The digest is left unknown so that both sides only transfer and write.

#include "korvid/local_llm/local_llm.hpp"
#include "managers/model/download/verification.hpp"

#include "support/loopback_file_server.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace korvid::local_llm;

constexpr std::size_t kFileBytes = 200u * 1024 * 1024;

struct LoopbackFile : korvid::testing::LoopbackFileServer {
    LoopbackFile() : LoopbackFileServer("/model.gguf", kFileBytes) { }
};

LoopbackFile& loopback()
{
    static LoopbackFile instance;
    return instance;
}

// The download checks the file against a digest; the served content's own one stands in.
std::string const& served_digest()
{
    static std::string const digest = [] {
        auto const copy = loopback().dir.path() / "digest-source.bin";
        std::ofstream(copy, std::ios::binary) << loopback().content;
        auto hex = korvid::managers::model::download::sha256_file(copy).value();
        fs::remove(copy);
        return hex;
    }();
    return digest;
}

void BM_RangedPieceDownload(benchmark::State& state)
{
    auto& served = loopback();
    LocalLlmConfig config;
    config.data_folder = served.dir.path();
    config.model_size = kFileBytes;
    config.model_url = served.url();
    config.model_sha256 = served_digest();
    LocalLlm llm(config);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(served.dir.path() / "llm");
        state.ResumeTiming();
        auto const outcome = llm.korvid_local_llm_download();
        if (!outcome || !llm.local_model_downloaded())
            state.SkipWithError(outcome ? "the file is not complete" : outcome.error().message().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_RangedPieceDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CurlTool(benchmark::State& state)
{
    auto& served = loopback();
    auto const out = (served.dir.path() / "curl.bin").string();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        auto const outcome = korvid::testing::run_program("/usr/bin/curl", { "-s", "-o", out, served.url() },
            { { "PATH", "/usr/bin:/bin" } });
        if (outcome.exit_code != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}
