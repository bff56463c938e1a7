#include "bin/korvid-llm/worker_main.hpp"

#include "bin/korvid-llm/session.hpp"
#include "bin/korvid-llm/text.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace korvid::llm {

namespace {

// Failures are ignored: the line is lost and the program carries on.
void write_json_line(LlmReply const& reply)
{
    auto line = encode_reply(reply);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void fatal_exit(std::string message)
{
    LlmReply reply;
    reply.fatal = std::move(message);
    write_json_line(reply);
    std::_Exit(2);
}

void serve(LlmSession& session)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!is_valid_utf8(line))
            return;
        auto const rest = strip_leading_byte_order_marks(line);
        if (trim_white_space(rest).empty())
            continue;
        auto request = read_request(rest);
        if (request.is_error()) {
            LlmReply reply;
            reply.error = "Anfrage unlesbar: " + request.error().message();
            write_json_line(reply);
            continue;
        }
        write_json_line(handle_request(session, *request));
    }
}

}

int llm_worker_main(int argc, char** argv)
{
    // A manager that closed our output must not kill us mid-request; writes then simply fail.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);

    std::vector<std::string> const arguments(argv + std::min(argc, 1), argv + argc);
    auto options = parse_command_line(arguments);
    if (options.is_error())
        fatal_exit(options.error().message());

    if (auto backend = init_backend(); backend.is_error())
        fatal_exit("Backend: " + backend.error().message());

    auto const start = std::chrono::steady_clock::now();
    auto session = open_session(*options);
    if (session.is_error())
        fatal_exit(session.error().message());

    LlmReply ready;
    ready.ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    ready.ready = true;
    // What was given: a build without a GPU back end keeps every layer on the CPU, whatever was asked.
    ready.gpu = options->gpu_layers != 0 && llama_supports_gpu_offload();
    write_json_line(ready);

    serve(**session);

    session->reset();
    free_backend();
    return 0;
}

}
