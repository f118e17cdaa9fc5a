/*
 * Keeps TLS sessions for resumption in one process-wide LRU cache and carries them over restarts
 * in PEM files. cache_session puts new sessions at the front of their server's list, and
 * pop_session_from_cache takes the newest valid one out. Saving writes one file per valid session,
 * with its place in the cache coded in the file name; loading rebuilds the lists from those names
 * and deletes the files. One mutex guards the cache through all of these operations, and sessions
 * are checked for age when saved, loaded and taken out.
 */
#include "net/session_storage.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "common/logger.h"
#include "common/lru_cache.h"

namespace qv {

static Logger g_session_storage_log{"NET_UTILS"};

// Counts keys, that is server name and transport pairs, not single sessions.
static constexpr size_t CACHE_CAPACITY = 128;
static constexpr int64_t MAX_SESSION_AGE_NS = int64_t(86400) * 1'000'000'000;

struct DirCloser {
    void operator()(DIR *dir) const {
        closedir(dir);
    }
};
struct FileCloser {
    void operator()(FILE *file) const {
        fclose(file);
    }
};

// Must be held for as long as a pointer obtained from g_cache is in use, not just during the
// lookup.
static std::mutex g_storage_mutex;
static LruCache<std::string, SessionAccumulator> g_cache{CACHE_CAPACITY};

// The key is 64 hex digits of the name's SHA-256 and a letter for the transport, so QUIC and TCP
// sessions of one server stay apart. It contains neither '/' nor '_', which lets it stand as the
// last part of a file name.
static std::string make_key(std::string_view server_name, bool quic) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(server_name.data()), server_name.size(), digest);
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string key;
    key.reserve(2 * sizeof(digest) + 1);
    for (uint8_t b : digest) {
        // High half first: byte 0x3F becomes "3F".
        key.push_back(HEX[b >> 4]);
        key.push_back(HEX[b & 0xf]);
    }
    key.push_back(quic ? 'Q' : 'T');
    return key;
}

static int64_t seconds_to_ns(uint64_t seconds) {
    // The largest number of whole seconds that fits in nanoseconds, 9223372036. Anything above
    // becomes INT64_MAX instead of wrapping round.
    constexpr uint64_t LIMIT = uint64_t(INT64_MAX) / 1'000'000'000;
    return seconds > LIMIT ? INT64_MAX : int64_t(seconds) * 1'000'000'000;
}

static int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum;
    // A sum can only overflow when both operands have the same sign, so the sign of `b` tells
    // which end to stop at.
    return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? INT64_MAX : INT64_MIN) : sum;
}

// Nothing older than a day, nor dated in the future, is used or written, whatever lifetime
// the server granted. The times come from files too, so no value may overflow.
static bool is_valid_now(const SSL_SESSION *session) {
    // Wall-clock time is required, as session times are seconds since the epoch and have to stay
    // comparable after a restart.
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
                          .count();
    int64_t created = seconds_to_ns(SSL_SESSION_get_time(session));
    int64_t timeout = seconds_to_ns(SSL_SESSION_get_timeout(session));
    // The shorter limit decides. A session granted 7200 seconds ends after two hours; one granted
    // 172800 seconds is still dropped after 86400.
    return created <= now && now <= saturating_add(created, MAX_SESSION_AGE_NS)
            && now < saturating_add(created, timeout);
}

// Follows the library's new-session callback convention: 1 means the session is now owned here, 0
// leaves it with the caller.
int cache_session(SSL *ssl, SSL_SESSION *session, bool quic) {
    std::scoped_lock l(g_storage_mutex);
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // Without a server name there is no key to file the session under.
    if (name == nullptr) {
        return 0;
    }
    std::string key = make_key(name, quic);
    if (SessionAccumulator *acc = g_cache.get(key)) {
        // New sessions enter at the front, so the back holds the oldest, which makes room when the
        // list is full.
        if (acc->sessions.size() >= acc->limit) {
            acc->sessions.pop_back();
        }
        acc->sessions.emplace_front(session);
        dbglog(g_session_storage_log, "{} sessions remaining for SNI: {}, QUIC: {}", acc->sessions.size(), name, quic);
    } else {
        SessionAccumulator fresh;
        fresh.sessions.emplace_front(session);
        dbglog(g_session_storage_log, "{} sessions remaining for SNI: {}, QUIC: {}", 1, name, quic);
        g_cache.insert(key, std::move(fresh));
    }
    return 1;
}

// Returns null when nothing usable is left. The session leaves the cache, so a later call can't
// hand out the same entry again.
bssl::UniquePtr<SSL_SESSION> pop_session_from_cache(std::string_view server_name, bool quic) {
    std::scoped_lock l(g_storage_mutex);
    std::string key = make_key(server_name, quic);
    SessionAccumulator *acc = g_cache.get(key);
    if (acc == nullptr) {
        return nullptr;
    }
    bssl::UniquePtr<SSL_SESSION> found;
    while (!acc->sessions.empty()) {
        // Moved out of the list first: a session that turns out to be expired is released at the
        // end of this pass.
        bssl::UniquePtr<SSL_SESSION> front = std::move(acc->sessions.front());
        acc->sessions.pop_front();
        if (is_valid_now(front.get())) {
            found = std::move(front);
            break;
        }
    }
    dbglog(g_session_storage_log, "{} sessions remaining for SNI: {}, QUIC: {}", acc->sessions.size(), server_name, quic);
    // An empty list would only occupy one of the cache's slots. `acc` is dead after the erase,
    // hence the log line before it.
    if (acc->sessions.empty()) {
        g_cache.erase(key);
    }
    return found;
}

static std::string join_path(const std::string &dir, std::string_view name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') {
        path.push_back('/');
    }
    path.append(name);
    return path;
}

// The files hold resumption secrets: private to the user, never through a planted link.
static bool write_session_file(const std::string &path, SSL_SESSION *session) {
    // O_EXCL below refuses an existing name, so a file left from an earlier save has to go first.
    unlink(path.c_str());
    // O_EXCL guarantees that the file is newly created, so mode 0600 applies to it from the start.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    std::unique_ptr<FILE, FileCloser> file{fdopen(fd, "w")};
    if (!file) {
        // A failed fdopen leaves the descriptor with the caller; after success the FILE owns it.
        close(fd);
        unlink(path.c_str());
        return false;
    }
    uint8_t *der = nullptr;
    size_t der_len = 0;
    bool ok = SSL_SESSION_to_bytes(session, &der, &der_len)
            && PEM_write(file.get(), PEM_STRING_SSL_SESSION, "", der, long(der_len)) > 0;
    OPENSSL_free(der);
    // Buffered data may reach the disk only at fclose, so its result counts as well. It stands
    // first so that it runs even when `ok` is already false, and release() prevents a second
    // close.
    ok = (fclose(file.release()) == 0) && ok;
    if (!ok) {
        // A partly written file must not stay behind for the next load.
        unlink(path.c_str());
    }
    return ok;
}

// Only the user may have written it: anyone else could plant a session that skips the
// certificate check.
static bool private_to_user(const struct stat &st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

static bssl::UniquePtr<SSL_SESSION> read_session_file(int dir_fd, const std::string &name, const std::string &path) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO,
    // which the file type check then rejects. `path` serves only for the log.
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    // Asks about the open descriptor, so the checks concern the very file that is read below, even
    // if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    if (!private_to_user(st)) {
        warnlog(g_session_storage_log, "SSL session won't be loaded from {}: the file is not owned by the current user or is "
                       "writable by its group or others",
                path);
        close(fd);
        return nullptr;
    }
    std::unique_ptr<FILE, FileCloser> file{fdopen(fd, "r")};
    if (!file) {
        close(fd);
        return nullptr;
    }
    bssl::UniquePtr<SSL_SESSION> session{PEM_read_SSL_SESSION(file.get(), nullptr, nullptr, nullptr)};
    // A malformed file leaves entries in the library's error queue, where a later TLS call could
    // mistake them for its own.
    ERR_clear_error();
    return session;
}

// Leading decimal digits of `text` up to the next '_'; the rest of that piece is ignored.
// Advances `text` past the '_'. Fails without digits, on overflow or without the '_'.
static bool take_number(std::string_view &text, uint64_t &out) {
    // "12_0_AB" gives 12 and leaves "0_AB", so a second call gives 0 and leaves the key "AB".
    size_t sep = text.find('_');
    if (sep == std::string_view::npos) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + sep, out);
    if (ec != std::errc{} || end == text.data()) {
        return false;
    }
    text.remove_prefix(sep + 1);
    return true;
}

void SessionStorage::save_ssl_cache() const {
    struct stat st {};
    // Only a missing directory ends the save here; after other errors each file is still
    // attempted.
    if (stat(m_dir.c_str(), &st) != 0 && errno == ENOENT) {
        return;
    }
    std::scoped_lock l(g_storage_mutex);
    size_t entry = 0;
    size_t total = 0;
    g_cache.for_each([&](const std::string &key, SessionAccumulator &acc) {
        size_t index = 0;
        for (const auto &session : acc.sessions) {
            // Skipped sessions use up no index, so the numbers within an entry run without gaps
            // from 0, the front of the list.
            if (!is_valid_now(session.get())) {
                continue;
            }
            write_session_file(join_path(m_dir, fmt::format("cache_{}_{}_{}", entry, index, key)), session.get());
            ++index;
        }
        ++entry;
        total += index;
        return true;
    });
    dbglog(g_session_storage_log, "Cached {} SSL sessions on disk", total);
}

void SessionStorage::load_ssl_cache() const {
    // The descriptor pins the directory that was checked for everything read from it.
    int dir_fd = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 && errno == ENOENT) {
        warnlog(g_session_storage_log, "SSL sessions won't be loaded and stored on disk because provided path doesn't exists: {}",
                m_dir);
        return;
    }
    if (dir_fd < 0) {
        warnlog(g_session_storage_log, "SSL sessions won't be loaded from {}: {}", m_dir, std::strerror(errno));
        return;
    }
    // From here `dir` owns the descriptor and closes it. `dir_fd` stays usable for as long as
    // `dir` lives and must not be closed separately.
    std::unique_ptr<DIR, DirCloser> dir{fdopendir(dir_fd)};
    if (!dir) {
        close(dir_fd);
        return;
    }
    struct stat st {};
    if (fstat(dir_fd, &st) != 0) {
        return;
    }
    // Whoever controls the directory can add or swap files in it, so it has to pass the same owner
    // and write tests as the files.
    if (st.st_uid != geteuid()) {
        warnlog(g_session_storage_log, "SSL sessions won't be loaded from {}: the directory is not owned by the current user", m_dir);
        return;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        warnlog(g_session_storage_log, "SSL sessions won't be loaded from {}: the directory is writable by its group or others",
                m_dir);
        return;
    }

    std::scoped_lock l(g_storage_mutex);
    // The sessions of one cache entry, sorted by their index in the file name, since readdir
    // returns names in no particular order.
    struct Group {
        std::string key;
        std::map<uint64_t, bssl::UniquePtr<SSL_SESSION>> sessions;
    };
    std::map<uint64_t, Group> groups;
    std::vector<std::string> to_remove;
    size_t loaded = 0;

    static constexpr std::string_view PREFIX = "cache_";
    while (dirent *entry = readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (!name.starts_with(PREFIX)) {
            continue;
        }
        std::string_view rest = name.substr(PREFIX.size());
        uint64_t entry_no = 0;
        uint64_t session_no = 0;
        // Names that don't match the pattern are neither read nor deleted.
        if (!take_number(rest, entry_no) || !take_number(rest, session_no)) {
            continue;
        }
        // Noted before the file is read, so that expired, malformed and refused files are cleared
        // away too.
        to_remove.emplace_back(name);
        bssl::UniquePtr<SSL_SESSION> session = read_session_file(dir_fd, to_remove.back(), join_path(m_dir, name));
        if (!session || !is_valid_now(session.get())) {
            continue;
        }
        Group &group = groups[entry_no];
        // What remains after the two numbers is the cache key; it is taken over as it stands,
        // since the server name can't be recovered from the hash.
        group.key = rest;
        // A second session under the same number is released.
        group.sessions.emplace(session_no, std::move(session));
        ++loaded;
    }
    dbglog(g_session_storage_log, "Loaded {} SSL sessions for {} domains from disk cache", loaded, groups.size());

    // Deletion waits until the scan is over, so the directory doesn't change under readdir. From
    // now on the loaded sessions exist only in memory until the next save.
    for (const std::string &name : to_remove) {
        unlinkat(dir_fd, name.c_str(), 0);
    }

    // Highest entry number first, so entry 0 is inserted last and becomes the most recently used.
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
        SessionAccumulator acc;
        // Also from the highest index down, so that index 0 ends up at the front as it was when
        // saved. With a limit of 2 and indexes 0, 1, 2, the list becomes 2, then 1 2, then 2 is
        // dropped and 0 1 remains.
        for (auto s = g->second.sessions.rbegin(); s != g->second.sessions.rend(); ++s) {
            if (acc.sessions.size() >= acc.limit) {
                acc.sessions.pop_back();
            }
            acc.sessions.push_front(std::move(s->second));
        }
        g_cache.insert(g->second.key, std::move(acc));
    }
}

// A temporary object is enough: the sessions live in the static cache, and the object only
// supplies the directory.
void save_ssl_session_cache(std::string_view dir) {
    SessionStorage(std::string{dir}).save_ssl_cache();
}

void load_ssl_session_cache(std::string_view dir) {
    SessionStorage(std::string{dir}).load_ssl_cache();
}

} // namespace qv
