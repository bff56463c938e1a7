#pragma once

#include <filesystem>

namespace korvid::testing {

// A fresh folder under the system's temporary folder, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::filesystem::path const& relative) const { return m_path / relative; }

private:
    std::filesystem::path m_path;
};

void write_file(std::filesystem::path const&, std::string_view content);
std::string read_file(std::filesystem::path const&);

}
