// A folder of a test's own under the system's temporary folder.  Test cases
// run side by side in separate processes, so a name is never reused: the
// process id, a random number and a counter make it, and a folder that
// already exists is never taken.
#ifndef VESK_TEMP_DIR_H
#define VESK_TEMP_DIR_H

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

// A new, empty folder whose name starts with `prefix` (UTF-8), or an empty
// path when none could be made.
inline std::filesystem::path make_temp_dir(const std::string &prefix)
{
    static int made;
    std::random_device entropy;
    for (int tries = 0; tries < 100; tries++) {
        std::filesystem::path candidate = std::filesystem::temp_directory_path() /
            std::filesystem::u8path(prefix + std::to_string(getpid()) + "-" + std::to_string(entropy()) + "-" +
                                    std::to_string(made++));
        std::error_code failed;
        if (std::filesystem::create_directory(candidate, failed))
            return candidate;
    }
    return std::filesystem::path();
}

#endif
