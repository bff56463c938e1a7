/*
 * Sends the arguments and the working folder to the instance socket; an unreadable folder goes as
 * an empty string, and any failure gives false.
 */
#include "lib/second_start.hpp"

#include "lib/app_id.hpp"
#include "shell/single_instance.hpp"

#include <filesystem>

namespace korvid {

bool hand_over_to_running_instance(std::vector<std::string> const& arguments)
{
    auto const socket = shell::instance_socket_path(kAppId);
    if (!socket)
        return false;
    std::error_code error;
    auto const folder = std::filesystem::current_path(error);
    return bool(shell::send_second_start(*socket, { arguments, error ? std::string() : folder.string() }));
}

}
