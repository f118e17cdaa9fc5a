/*
 * Builds time-stamped names for on-disk connection buffers and deletes the files that carry such
 * names from a directory.
 */
#include "vpn/buffer_files.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qv {

std::string make_buffer_file_name(std::string_view directory, uint64_t connection_id) {
    return fmt::format("{}/cbuf-{}-{}.dat", directory, uint64_t(time(nullptr)), connection_id);
}

void clean_up_buffer_files(std::string_view directory) {
    std::string dir(directory);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    // Names are gathered first and unlinked after closedir, so the directory does not change while
    // readdir walks it.
    std::vector<std::string> doomed;
    while (dirent *entry = readdir(d)) {
        std::string path = fmt::format("{}/{}", dir, entry->d_name);
        bool is_dir = entry->d_type == DT_DIR;
        // These entry types need stat, which follows links: a link to a directory is skipped like
        // the directory itself.
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat st {};
            is_dir = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            continue;
        }
        unsigned long seconds = 0;
        unsigned long id = 0;
        // cbuf-1700000000-5.dat converts two numbers and is taken; notes.txt converts none and
        // stays.
        if (sscanf(entry->d_name, "cbuf-%lu-%lu.dat", &seconds, &id) == 2) {
            doomed.push_back(std::move(path));
        }
    }
    closedir(d);
    for (const std::string &path : doomed) {
        unlink(path.c_str());
    }
}

} // namespace qv
