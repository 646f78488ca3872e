// Putting a downloaded server build in place of the running program, and
// restarting into it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/errors/errors.h"

namespace rilo::update {

namespace fs = std::filesystem;

// Installs the file at downloaded (whose SHA-256 must still be sha256) as
// the program at program: the old program is kept beside it
// (platform::old_program_path); on failure it is put back. An empty program means the
// running executable. Returns the path installed to: the running program's
// own link then names the ".old" copy.
Result<fs::path> Replace(const fs::path& downloaded, std::string_view sha256, fs::path program = {});

// Replaces this process with the program at path, same arguments and
// process id. Call it after the server has stopped listening and closed the
// database. Returns only on failure.
Error RestartInto(const fs::path& program);

}  // namespace rilo::update
