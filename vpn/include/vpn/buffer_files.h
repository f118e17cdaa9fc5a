#pragma once

// Files into which connection buffers spill ("cbuf-<seconds>-<connection id>.dat").

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

/** "<directory>/cbuf-<now in seconds>-<connection id>.dat"; the directory is used as given. */
std::string make_buffer_file_name(std::string_view directory, uint64_t connection_id);

/**
 * Removes every file of the directory (not recursing) whose name begins with "cbuf-", a decimal
 * number, "-" and a second decimal number. A missing or unreadable directory, or a file that
 * cannot be removed, is skipped silently.
 */
void clean_up_buffer_files(std::string_view directory);

} // namespace qv
