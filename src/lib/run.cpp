/*
 * Takes a start from its parsed command line to a working log: data locations first, then the
 * logger, then the opening facts. The order matters, since the logger asks portable for its
 * directory and the facts need the logger.
 */
#include "lib/run.hpp"

#include "lib/process_entry.hpp"
#include "portable/portable.hpp"
#include "portable/private_data.hpp"
#include "system_languages/system_languages.hpp"
#include "utils/debug_text.hpp"
#include "utils/logging.hpp"

#include <cstdlib>

namespace korvid {

namespace {

std::optional<std::string> env_value(char const* name)
{
    if (char const* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

void init_logging(CliArgs const& cli)
{
    log::LoggerConfig config;
    config.console_to_stderr = cli.is_headless_request();
    // A failed lookup is not fatal; log_dir then keeps the default of LoggerConfig.
    if (auto dir = portable::log_dir())
        config.log_dir = dir.value();
    config.filter_value = env_value(log::kFilterEnvVar);
    log::init(config);
}

void log_start_facts()
{
    log::info(kAppLogTarget, "{}", vulkan_policy_report());
    log::info(kAppLogTarget, "{}", web_renderer_policy_report());
    auto const& languages = system_languages::system_language_list();
    if (languages.note)
        log::warn(system_languages::kLogTarget, "{}", *languages.note);
    log::info(system_languages::kLogTarget, "System languages: {}",
        utils::debug_list(languages.languages, [](std::string const& tag) { return utils::debug_quoted(tag); }));
}

}

void prepare_run(CliArgs const& cli)
{
    // HF_HOME is read before portable::init() runs, so the remembered value is the one present on
    // entry here.
    portable::remember_original_hf_home(env_value("HF_HOME"));
    portable::init();
    portable::make_app_data_dir_private();
    init_logging(cli);
    // Debug mode is applied after init_logging has set up the logger and before the first facts
    // are written.
    if (cli.debug) {
        log::set_debug_mode(true);
        log::set_file_log_level(static_cast<std::uint8_t>(log::Level::Trace));
    }
    log_start_facts();
}

}
