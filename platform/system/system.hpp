#pragma once

// System calls wrapped once: each returns a `Result` whose error is the system's own text.

#include "utils/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvid::platform::system {

// The system's text for an errno value ("No such file or directory").
std::string error_text(int error_number);
// The current errno as an error.
Error last_error();

// Writes all bytes, repeating short and interrupted writes.
Result<void> write_all(int fd, void const* data, std::size_t size);
Result<void> write_all(int fd, std::string_view bytes);
// The same at a file offset, leaving the file position alone.
Result<void> write_all_at(int fd, void const* data, std::size_t size, std::uint64_t offset);

// Reads what is there, up to `size` bytes, repeating interrupted reads; 0 at the end.
Result<std::size_t> read_some(int fd, void* data, std::size_t size);

// Whether a program may run on the user's behalf: a regular file that belongs to the user or
// to root and that nobody else can change, in folders up to the root of which the same holds,
// along the path as given and along the resolved one. A root folder with the sticky bit (such
// as /tmp) may be writable by others: they cannot move what is in it. The error says why not.
Result<void> check_trusted_program(std::filesystem::path const& program);

// The path that starts the running program itself, also after its file was replaced or removed.
std::filesystem::path running_program();
// The running program's file as a resolved path (for the folder beside it).
Result<std::filesystem::path> executable_path();

}
