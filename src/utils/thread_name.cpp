/*
 * Stores the full name per thread and hands the system a cut copy, because pthread_setname_np
 * refuses a longer name instead of shortening it.
 */
#include "utils/thread_name.hpp"

#include <pthread.h>

namespace korvid::utils {

namespace {
thread_local std::string t_logical_name;
}

std::string os_thread_name(std::string_view logical_name)
{
    if (logical_name.size() <= kOsThreadNameLimit)
        return std::string(logical_name);
    // Byte 15 exists, since shorter names returned above. With 14 ASCII bytes and a two-byte
    // character it is a continuation byte, so the cut moves to 14.
    std::size_t cut = kOsThreadNameLimit;
    // Step back over UTF-8 continuation bytes so the cut lands on a character boundary.
    while (cut > 0 && (static_cast<unsigned char>(logical_name[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(logical_name.substr(0, cut));
}

void set_current_thread_name(std::string_view logical_name)
{
    t_logical_name = std::string(logical_name);
    pthread_setname_np(pthread_self(), os_thread_name(logical_name).c_str());
}

std::string const& current_thread_name()
{
    return t_logical_name;
}

}
