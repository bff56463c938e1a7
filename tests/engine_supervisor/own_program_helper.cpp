// A program that is its own transcription worker, as `korvid` is. Given a file, it moves that
// file over its own executable and then starts a worker the way the application does.

#include "engine_supervisor/supervisor/worker_process.hpp"
#include "engine_supervisor/worker/worker_main.hpp"
#include "platform/process/process.hpp"
#include "platform/system/system.hpp"

#include <cstdio>
#include <filesystem>
#include <string_view>

int main(int argc, char** argv)
{
    using namespace korvid;
    platform::process::ignore_sigpipe();
    if (argc > 1 && std::string_view(argv[1]) == "--transcribe-worker")
        return engine_supervisor::worker_main(argc, argv);
    if (argc != 2)
        return 2;
    auto own = platform::system::executable_path();
    if (!own)
        return 2;
    std::filesystem::rename(argv[1], *own);
    engine_supervisor::EngineShared shared;
    auto worker = engine_supervisor::start_transcription_worker(shared, true, false);
    std::puts(worker ? "started" : worker.error().display().c_str());
    return 0;
}
