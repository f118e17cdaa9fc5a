/*
 * Counts UDP sockets by joining the inodes behind this process's open descriptors with the
 * kernel's socket table.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace qv::dns::test {

/** UDP sockets of this process connected to one of `ports`. */
inline size_t udp_sockets_to(const std::set<uint16_t> &ports) {
    std::set<std::string> inodes;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) {
            // `socket:[12345]` has 14 characters; dropping 8 before and 1 after leaves the inode
            // `12345`.
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::ifstream table("/proc/self/net/udp");
    std::string line;
    // Skips the column titles, on which `std::stoul` below would throw.
    std::getline(table, line);
    size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // The port is hexadecimal: `0100007F:0035` gives 53.
        uint16_t port = uint16_t(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
        // The table also lists other processes' sockets, hence the inode check.
        if (ports.contains(port) && inodes.contains(inode)) {
            ++count;
        }
    }
    return count;
}

} // namespace qv::dns::test
