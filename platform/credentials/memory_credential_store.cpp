/*
 * Keeps secrets in a map in process memory; each operation holds one mutex for its whole run, a
 * lookup hands back a copy, and none of them ever returns an error.
 */
#include "credentials/credential_store.hpp"

namespace korvid::credentials {

Result<void> MemoryCredentialStore::store(std::string_view name, std::string_view secret)
{
    std::lock_guard guard(m_lock);
    m_secrets.insert_or_assign(std::string(name), std::string(secret));
    return {};
}

Result<std::optional<std::string>> MemoryCredentialStore::lookup(std::string_view name)
{
    std::lock_guard guard(m_lock);
    // The map's std::less<> comparator lets find take the view without building a string.
    auto const found = m_secrets.find(name);
    if (found == m_secrets.end())
        return std::optional<std::string>();
    return std::optional<std::string>(found->second);
}

Result<void> MemoryCredentialStore::remove(std::string_view name)
{
    std::lock_guard guard(m_lock);
    auto const found = m_secrets.find(name);
    if (found != m_secrets.end())
        m_secrets.erase(found);
    return {};
}

}
