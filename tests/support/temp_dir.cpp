/*
 * Creates a uniquely named folder for a test and deletes it with its owner, next to two helpers
 * that write and read whole files as raw bytes.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korvid::testing {

TempDir::TempDir()
{
    auto pattern = (std::filesystem::temp_directory_path() / "korvid-test-XXXXXX").string();
    // mkdtemp replaces the six X's inside `pattern` itself, so the string holds the real path only
    // after this call.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Removing entries needs write and search rights on the folder, which a test may have taken
    // away.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

void write_file(std::filesystem::path const& path, std::string_view content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}
