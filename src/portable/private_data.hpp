#pragma once

// The application data folder holds transcripts, recordings, logs and keys' neighbours: it is
// its owner's alone. Files Korvid writes there are created 0600 and folders 0700; what an earlier
// version, a restored backup or another tool left open is narrowed at start.

#include "utils/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace korvid::portable {

// Creates `folder` (and missing parents) with mode 0700, makes it 0700 when it exists, and takes
// the group and other bits off everything inside it, keeping the owner's (a hook script stays
// executable). Links are neither followed nor changed, and a folder its owner may not write is
// left as it is, with what it holds. Returns how many entries were narrowed.
Result<std::size_t> make_folder_private(std::filesystem::path const& folder);

// Why Korvid cannot keep its data in `folder` (missing, not a folder, or it or one of the
// folders Korvid writes into read-only for this user), as the start tells the user; none when
// it can.
std::optional<std::string> data_folder_problem(std::filesystem::path const& folder);

// The same for the application data folder; its failure is reported on standard error, as the
// logger does not exist yet when start-up calls it.
void make_app_data_dir_private();

}
