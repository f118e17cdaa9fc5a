/*
 * Checks the TLS session cache in memory and its round trip through a directory on disk. A fixture
 * performs one handshake, serialises the resulting session and clones it, writing a small number
 * into each clone's session id so that the tests can compare plain integers. Clones enter the
 * cache through qv::cache_session and come back through qv::pop_session_from_cache; the file tests
 * either let the cache write its files or put hand-made ones in a temporary directory first. The
 * cache functions take no handle, so their state outlives a single test. The tests therefore use
 * their own server names and pop what they stored.
 */
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "common/logger.h"
#include "net/session_storage.h"
#include "tls_test_support.h"

using namespace tlstest;
namespace fs = std::filesystem;

namespace {

// Rebuilds the key that ends a cache file's name: the SHA-256 of the server name as 64 upper-case
// hex digits, then Q for QUIC or T otherwise. Each byte is padded to two digits, so 0x0A gives
// "0A" and the key is always 65 characters long. The file checks depend on this matching the
// storage's own format exactly.
std::string key_of(std::string_view name, bool quic) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(name.data()), name.size(), digest);
    std::string out;
    for (uint8_t b : digest) {
        out += fmt::format("{:02X}", b);
    }
    return out + (quic ? "Q" : "T");
}

// Sessions come from one real handshake and are cloned; the session id tags each clone.
class Sessions {
public:
    Sessions() {
        bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
        bssl::UniquePtr<SSL> client{SSL_new(ctx.get())};
        SSL_set_connect_state(client.get());
        SSL_set_tlsext_host_name(client.get(), "inproc.test");
        // A failed handshake leaves m_bytes empty. Nothing is reported here; the first make() then
        // fails to parse the template and records the test failure.
        if (m_server.handshake(client.get())) {
            bssl::UniquePtr<SSL_SESSION> s{SSL_get1_session(client.get())};
            uint8_t *data = nullptr;
            size_t len = 0;
            SSL_SESSION_to_bytes(s.get(), &data, &len);
            m_bytes.assign(data, data + len);
            OPENSSL_free(data);
        }
        m_ctx.reset(SSL_CTX_new(TLS_method()));
    }

    // Parses the template anew for each call, so clones share no state and can be aged separately.
    // The defaults give a session created now and valid for two hours. On a bad template it
    // records a failure and returns null, but the calling test goes on running.
    bssl::UniquePtr<SSL_SESSION> make(uint8_t tag, int64_t age_s = 0, uint32_t timeout_s = 7200) const {
        bssl::UniquePtr<SSL_SESSION> s{SSL_SESSION_from_bytes(m_bytes.data(), m_bytes.size(), m_ctx.get())};
        if (!s) {
            ADD_FAILURE() << "no template session";
            return nullptr;
        }
        // The tag goes into the first byte and the other 31 are zero; tag_of() reads that byte
        // back.
        uint8_t id[32] = {tag};
        SSL_SESSION_set1_id(s.get(), id, sizeof(id));
        // Backdating the creation time simulates age without waiting: an age of 100 with a timeout
        // of 50 gives a session that ran out 50 seconds ago.
        SSL_SESSION_set_time(s.get(), uint64_t(time(nullptr) - age_s));
        SSL_SESSION_set_timeout(s.get(), timeout_s);
        return s;
    }

    /** Hands a session to the storage as the factory's new-session callback does. */
    int store(const char *server_name, bool quic, bssl::UniquePtr<SSL_SESSION> s) const {
        bssl::UniquePtr<SSL> ssl{SSL_new(m_ctx.get())};
        // The server name reaches the storage only through the SSL object, so leaving it unset is
        // how the null case is produced.
        if (server_name != nullptr) {
            SSL_set_tlsext_host_name(ssl.get(), server_name);
        }
        int rc = qv::cache_session(ssl.get(), s.get(), quic);
        // By the callback's convention, 1 means the storage has taken over the reference, so it
        // must be released here without being freed. With another result the reference is still
        // ours and is freed when s goes out of scope.
        if (rc == 1) {
            s.release();
        }
        return rc;
    }

    const std::vector<uint8_t> &bytes() const {
        return m_bytes;
    }

private:
    InProcessServer m_server;
    // Serialised template session that make() parses; empty if the handshake failed.
    std::vector<uint8_t> m_bytes;
    // Created after the handshake and separate from its context. It serves both to parse clones
    // and to create the SSL objects used by store().
    bssl::UniquePtr<SSL_CTX> m_ctx;
};

// Returns -1 for a null session or an empty id, which no tag can equal because tags are single
// unsigned bytes.
int tag_of(const bssl::UniquePtr<SSL_SESSION> &s) {
    if (!s) {
        return -1;
    }
    unsigned len = 0;
    const uint8_t *id = SSL_SESSION_get_id(s.get(), &len);
    return len > 0 ? id[0] : -1;
}

// Pops until the cache returns null, so the result lists tags in the order the cache hands them
// out and the key is empty afterwards. Several tests call it just for that clean-up.
std::vector<int> drain(std::string_view name, bool quic) {
    std::vector<int> tags;
    while (auto s = qv::pop_session_from_cache(name, quic)) {
        tags.push_back(tag_of(s));
    }
    return tags;
}

// Returns a sorted set because directory iteration has no fixed order. The directory must exist,
// otherwise the iterator throws.
std::set<std::string> files_in(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

std::set<std::string> files_with_key(const std::string &dir, const std::string &key) {
    std::set<std::string> names;
    for (const auto &n : files_in(dir)) {
        // The length test has to come first: for a name shorter than the key the subtraction would
        // wrap around and compare() would throw.
        if (n.size() >= key.size() && n.compare(n.size() - key.size(), key.size(), key) == 0) {
            names.insert(n);
        }
    }
    return names;
}

void write_session_pem(const std::string &path, const std::vector<uint8_t> &der, mode_t mode = 0600) {
    FILE *f = fopen(path.c_str(), "w");
    PEM_write(f, "SSL SESSION PARAMETERS", "", der.data(), long(der.size()));
    fclose(f);
    // The mode given to a new file by fopen is cut down by the umask, so bits such as group write
    // in 0620 can be relied on only after an explicit chmod.
    chmod(path.c_str(), mode);
}

std::vector<uint8_t> der_of(const bssl::UniquePtr<SSL_SESSION> &s) {
    uint8_t *data = nullptr;
    size_t len = 0;
    SSL_SESSION_to_bytes(s.get(), &data, &len);
    std::vector<uint8_t> v(data, data + len);
    OPENSSL_free(data);
    return v;
}

// Collects log lines at debug level for as long as it lives. The callback holds a pointer to this
// object, so the destructor detaches it before the members go away. It installs an empty callback
// rather than an earlier one, so two captures must not overlap.
struct LogCapture {
    std::mutex mtx;
    std::vector<std::string> lines;
    // Initialised before the constructor body runs, so it holds the level from before the switch
    // to debug.
    qv::LogLevel saved = qv::Logger::get_log_level();
    LogCapture() {
        qv::Logger::set_log_level(qv::LOG_LEVEL_DEBUG);
        qv::Logger::set_callback([this](qv::LogLevel, std::string_view text) {
            std::scoped_lock l(mtx);
            lines.emplace_back(text);
        });
    }
    ~LogCapture() {
        qv::Logger::set_callback({});
        qv::Logger::set_log_level(saved);
    }
    // Searches for a substring in everything logged since construction; lines are not cleared
    // between checks.
    bool contains(std::string_view needle) {
        std::scoped_lock l(mtx);
        for (const auto &line : lines) {
            if (line.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

} // namespace

TEST(SessionStorage, KeepsNewestNinePerKeyAndUsesEachOnce) {
    Sessions sessions;
    for (uint8_t i = 0; i < 10; ++i) {
        ASSERT_EQ(sessions.store("nine.test", false, sessions.make(i)), 1);
    }
    // Ten sessions went in and nine come out, newest first. Tag 0, the oldest, was pushed out by
    // the tenth store.
    EXPECT_EQ(drain("nine.test", false), (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1}));

    // The key is gone once its last session was taken.
    TempDir dir;
    qv::save_ssl_session_cache(dir.path);
    EXPECT_TRUE(files_with_key(dir.path, key_of("nine.test", false)).empty());
}

TEST(SessionStorage, TransportsAndMissingServerName) {
    Sessions sessions;
    ASSERT_EQ(sessions.store("both.test", false, sessions.make(1)), 1);
    ASSERT_EQ(sessions.store("both.test", true, sessions.make(2)), 1);
    EXPECT_EQ(drain("both.test", true), (std::vector<int>{2}));
    EXPECT_EQ(drain("both.test", false), (std::vector<int>{1}));

    // Without a server name the TLS library keeps its reference.
    EXPECT_EQ(sessions.store(nullptr, false, sessions.make(3)), 0);
}

TEST(SessionStorage, ExpiredSessionsNeitherUsedNorSaved) {
    Sessions sessions;
    // Each case breaks one limit only. The first is one second over a day old but has a three-day
    // timeout of its own; the second is far younger than a day but past its own 50 seconds.
    struct {
        const char *name;
        int64_t age_s;
        uint32_t timeout_s;
    } cases[] = {
            {"older-than-a-day.test", 86401, 3 * 86400},
            {"own-timeout-passed.test", 100, 50},
    };
    TempDir dir;
    for (const auto &c : cases) {
        // Storing an expired session still succeeds; expiry shows up when saving and when popping.
        ASSERT_EQ(sessions.store(c.name, false, sessions.make(1, c.age_s, c.timeout_s)), 1);
    }
    // Saving has to come before the drain below, which would empty the keys and leave the file
    // check with nothing to prove.
    qv::save_ssl_session_cache(dir.path);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(files_with_key(dir.path, key_of(c.name, false)).empty());
        EXPECT_TRUE(drain(c.name, false).empty());
    }

    // An expired front session is skipped for a valid older one.
    ASSERT_EQ(sessions.store("mixed.test", false, sessions.make(1)), 1);
    // 90000 seconds is over the 86400 of a day, though within the session's own timeout. Being
    // stored last, it sits in front of tag 1.
    ASSERT_EQ(sessions.store("mixed.test", false, sessions.make(2, 90000, 3 * 86400)), 1);
    EXPECT_EQ(drain("mixed.test", false), (std::vector<int>{1}));
}

TEST(SessionStorage, SaveAndLoadKeepOrder) {
    Sessions sessions;
    TempDir dir;
    const std::string key_a = key_of("a.order.test", false);
    const std::string key_b = key_of("b.order.test", false);
    sessions.store("a.order.test", false, sessions.make(1));
    sessions.store("a.order.test", false, sessions.make(2));
    sessions.store("b.order.test", false, sessions.make(3));
    sessions.store("b.order.test", false, sessions.make(4));

    LogCapture log;
    qv::save_ssl_session_cache(dir.path);
    EXPECT_TRUE(log.contains("NET_UTILS save_ssl_cache: Cached "));
    // The first number is the key's position, with the most recently stored key at 0, so b comes
    // before a. The second is the session's position within its key.
    EXPECT_EQ(files_with_key(dir.path, key_b), (std::set<std::string>{"cache_0_0_" + key_b, "cache_0_1_" + key_b}));
    EXPECT_EQ(files_with_key(dir.path, key_a), (std::set<std::string>{"cache_1_0_" + key_a, "cache_1_1_" + key_a}));
    for (const auto &name : files_in(dir.path)) {
        struct stat st {};
        ASSERT_EQ(stat((dir.path + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // Saving leaves the storage as it was.
    drain("a.order.test", false);
    drain("b.order.test", false);

    // Both keys were just drained, so whatever the cache holds for them from here on came from the
    // files. Loading also deletes the files it takes in.
    qv::load_ssl_session_cache(dir.path);
    EXPECT_TRUE(files_in(dir.path).empty());
    EXPECT_TRUE(log.contains("NET_UTILS load_ssl_cache: Loaded "));

    // The entry order survives a second round trip.
    TempDir again;
    qv::save_ssl_session_cache(again.path);
    EXPECT_EQ(files_with_key(again.path, key_b), (std::set<std::string>{"cache_0_0_" + key_b, "cache_0_1_" + key_b}));
    EXPECT_EQ(files_with_key(again.path, key_a), (std::set<std::string>{"cache_1_0_" + key_a, "cache_1_1_" + key_a}));
    // These come from the first load, since the second directory is only written. Tags 4 and 3
    // show that the newest session is still handed out first.
    EXPECT_EQ(drain("b.order.test", false), (std::vector<int>{4, 3}));
    EXPECT_EQ(drain("a.order.test", false), (std::vector<int>{2, 1}));
}

TEST(SessionStorage, LoadParsesNamesAndSkipsBadFiles) {
    Sessions sessions;
    TempDir dir;
    const std::string key = key_of("parse.test", false);
    auto bytes_of = [&](uint8_t tag) {
        auto s = sessions.make(tag);
        uint8_t *data = nullptr;
        size_t len = 0;
        SSL_SESSION_to_bytes(s.get(), &data, &len);
        std::vector<uint8_t> v(data, data + len);
        OPENSSL_free(data);
        return v;
    };
    // The first five names do not parse: two lack a key, one has the wrong prefix, one has no
    // digits, and one number is too large for 64 bits. Such files are left alone on disk.
    write_session_pem(dir.file("cache_12"), bytes_of(1));
    write_session_pem(dir.file("cache_1_2"), bytes_of(1));
    write_session_pem(dir.file("other_0_0_" + key), bytes_of(1));
    write_session_pem(dir.file("cache_x_0_" + key), bytes_of(1));
    write_session_pem(dir.file("cache_99999999999999999999_0_" + key), bytes_of(1));
    // Text after the leading digits is ignored, so "3x" counts as 3 and "1y" below as 1.
    write_session_pem(dir.file("cache_3x_0_" + key), bytes_of(7));
    write_session_pem(dir.file("cache_3_1_" + key), bytes_of(6));
    write_session_pem(dir.file("cache_3_1y_" + key), bytes_of(5)); // same number: dropped
    // The name is valid but the content is not, so the file is removed without adding a session.
    std::ofstream(dir.file("cache_4_0_" + key)) << "not a session";
    // A link under a session name is not followed, and removed like the rest.
    write_session_pem(dir.file("target.pem"), bytes_of(9));
    fs::create_symlink(dir.file("target.pem"), dir.file("cache_5_0_" + key));

    qv::load_ssl_session_cache(dir.path);
    // Besides the unparsable names only the link's target remains: the link itself was deleted,
    // not the file it pointed to.
    EXPECT_EQ(files_in(dir.path),
            (std::set<std::string>{"cache_12", "cache_1_2", "other_0_0_" + key, "cache_x_0_" + key,
                    "cache_99999999999999999999_0_" + key, "target.pem"}));
    std::vector<int> tags = drain("parse.test", false);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0], 7);
    // The two files numbered 1 compete for one place, and the test accepts either as the survivor.
    EXPECT_TRUE(tags[1] == 6 || tags[1] == 5);
}

TEST(SessionStorage, RefusedAndMissingDirectories) {
    Sessions sessions;
    LogCapture log;
    TempDir dir;
    const std::string key = key_of("refuse.test", false);
    std::vector<uint8_t> der = sessions.bytes();
    auto s = sessions.make(1);
    uint8_t *data = nullptr;
    size_t len = 0;
    SSL_SESSION_to_bytes(s.get(), &data, &len);
    der.assign(data, data + len);
    OPENSSL_free(data);
    const std::string file = dir.file("cache_0_0_" + key);
    write_session_pem(file, der);

    // Whoever may write the directory could plant a session that skips the certificate.
    for (mode_t mode : {0777, 0770, 0730}) {
        SCOPED_TRACE(mode);
        chmod(dir.path.c_str(), mode);
        qv::load_ssl_session_cache(dir.path);
        // A refused directory keeps its files, whereas an accepted one has them consumed by the
        // load.
        EXPECT_TRUE(fs::exists(file));
        EXPECT_TRUE(log.contains("writable by its group or others"));
    }
    // Back to an acceptable mode, so that the refusal below can only come from the owner.
    chmod(dir.path.c_str(), 0700);

    // Only root can give the directory to another user, so this part is skipped for everyone else.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.path.c_str(), 65534, 65534), 0);
        qv::load_ssl_session_cache(dir.path);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_TRUE(log.contains("not owned by the current user"));
        ASSERT_EQ(chown(dir.path.c_str(), 0, 0), 0);
    }
    EXPECT_TRUE(drain("refuse.test", false).empty());

    const std::string missing = dir.file("missing");
    qv::load_ssl_session_cache(missing);
    EXPECT_TRUE(log.contains("load_ssl_cache: SSL sessions won't be loaded and stored on disk because provided path "
                             "doesn't exists: "
            + missing));
    // Puts a session in the cache so that the save has something to write; only then does the
    // missing directory staying absent mean anything.
    sessions.store("refuse.test", false, sessions.make(2));
    qv::save_ssl_session_cache(missing);
    EXPECT_FALSE(fs::exists(missing));
    drain("refuse.test", false);
}

TEST(SessionStorage, SaveReplacesPlantedLinkWithoutWritingThroughIt) {
    Sessions sessions;
    TempDir dir;
    const std::string key = key_of("link.test", false);
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, dir.file("cache_0_0_" + key));
    sessions.store("link.test", false, sessions.make(1));

    qv::save_ssl_session_cache(dir.path);
    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");
    // Both checks are needed: is_regular_file follows links and would also accept a link to the
    // victim file.
    EXPECT_FALSE(fs::is_symlink(dir.file("cache_0_0_" + key)));
    EXPECT_TRUE(fs::is_regular_file(dir.file("cache_0_0_" + key)));
    drain("link.test", false);
}

TEST(SessionStorage, FilesOthersMayHavePlantedAreNotLoaded) {
    Sessions sessions;
    TempDir dir;
    LogCapture log;
    const std::string key = key_of("planted.test", false);
    write_session_pem(dir.file("cache_0_0_" + key), der_of(sessions.make(1)));
    // Group write here and write for others in the next file are each enough to keep a session
    // out.
    write_session_pem(dir.file("cache_0_1_" + key), der_of(sessions.make(2)), 0620);
    write_session_pem(dir.file("cache_0_2_" + key), der_of(sessions.make(3)), 0602);
    // This file has the default 0600 mode, so only its foreign owner can be the reason for
    // refusing it.
    if (geteuid() == 0) {
        write_session_pem(dir.file("cache_0_3_" + key), der_of(sessions.make(4)));
        ASSERT_EQ(chown(dir.file("cache_0_3_" + key).c_str(), 65534, 65534), 0);
    }
    // Creation times whose nanoseconds do not fit 64 bits: no overflow on the way in.
    auto far = sessions.make(5);
    SSL_SESSION_set_time(far.get(), UINT64_MAX);
    write_session_pem(dir.file("cache_1_0_" + key_of("far.test", false)), der_of(far));
    auto huge = sessions.make(6);
    // 2^62 still fits a signed 64-bit count of seconds and overflows only when turned into
    // nanoseconds, while UINT64_MAX above does not fit even as signed seconds.
    SSL_SESSION_set_time(huge.get(), uint64_t(1) << 62);
    write_session_pem(dir.file("cache_2_0_" + key_of("huge.test", false)), der_of(huge));
    // Dated an hour ahead: within a day of its own time, yet not made by this machine's clock.
    auto ahead = sessions.make(7);
    SSL_SESSION_set_time(ahead.get(), uint64_t(time(nullptr)) + 3600);
    write_session_pem(dir.file("cache_3_0_" + key_of("ahead.test", false)), der_of(ahead));

    qv::load_ssl_session_cache(dir.path);
    // Consumed like the rest, loaded only when the file is the user's alone.
    EXPECT_TRUE(files_in(dir.path).empty());
    EXPECT_EQ(drain("planted.test", false), (std::vector<int>{1}));
    EXPECT_TRUE(log.contains("won't be loaded from " + dir.file("cache_0_1_" + key)));
    EXPECT_TRUE(drain("far.test", false).empty());
    EXPECT_TRUE(drain("huge.test", false).empty());
    EXPECT_TRUE(drain("ahead.test", false).empty());
}
