#pragma once

// Helpers of the TLS and proxy tests: a temporary directory, peer processes started in the
// foreground and awaited on their output, and a certificate chain made with the openssl CLI.

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "dns/net/certificate_verifier.h"
#include "dns_net_test_utils.h"

extern char **environ;

namespace qv::dns::test {

/** A fresh directory under /tmp, removed with everything in it. */
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qv-dnsnet-XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string file(const std::string &name) const {
        return m_path + "/" + name;
    }
    void write(const std::string &name, const std::string &text) const {
        std::ofstream(file(name)) << text;
    }
    const std::string &path() const {
        return m_path;
    }

private:
    std::string m_path;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/** Runs a shell command line (the test's own fixed texts only); true on exit status 0. */
inline bool run_command(const std::string &command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

/**
 * A host address of this machine outside 127.0.0.0/8 (a /32 on the loopback device, made of
 * the process id), so that sockets to it count as off loopback; removed at the end.
 */
class LoopbackAlias {
public:
    LoopbackAlias()
            : m_address("198.19." + std::to_string((getpid() / 250) % 250 + 1) + "." + std::to_string(getpid() % 250 + 1)) {
        m_ok = run_command("ip addr add " + m_address + "/32 dev lo");
    }
    ~LoopbackAlias() {
        if (m_ok) {
            run_command("ip addr del " + m_address + "/32 dev lo");
        }
    }
    LoopbackAlias(const LoopbackAlias &) = delete;
    LoopbackAlias &operator=(const LoopbackAlias &) = delete;
    bool ok() const {
        return m_ok;
    }
    const std::string &address() const {
        return m_address;
    }

private:
    std::string m_address;
    bool m_ok = false;
};

/**
 * A peer process in its own process group, stdout and stderr read into a buffer by a
 * thread; the whole group is killed and reaped at the end.
 */
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        int r = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(fds[1]);
        if (r != 0) {
            close(fds[0]);
            return;
        }
        m_pid = pid;
        m_fd = fds[0];
        m_reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(m_fd, buf, sizeof(buf))) > 0) {
                std::scoped_lock l(m_mutex);
                m_output.append(buf, size_t(n));
                m_cond.notify_all();
            }
            std::scoped_lock l(m_mutex);
            m_eof = true;
            m_cond.notify_all();
        });
    }
    ~PeerProcess() {
        stop();
    }
    void stop() {
        if (m_pid > 0) {
            kill(-m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            // children of the group (danted forks) go with it
            kill(-m_pid, SIGKILL);
            m_pid = -1;
        }
        if (m_reader.joinable()) {
            m_reader.join();
        }
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    /** Waits until the output holds `text`; false when the process ended first or after the deadline. */
    bool wait_output(std::string_view text) {
        std::unique_lock l(m_mutex);
        return m_cond.wait_for(l, WAIT_LIMIT, [&] {
            return m_output.find(text) != std::string::npos || m_eof;
        }) && m_output.find(text) != std::string::npos;
    }
    std::string output() {
        std::scoped_lock l(m_mutex);
        return m_output;
    }
    bool started() const {
        return m_pid > 0;
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::string m_output;
    bool m_eof = false;
};

/** A loopback TCP port free at the moment. */
inline uint16_t free_tcp_port() {
    return unused_loopback_port().port();
}

/**
 * CA -> intermediate -> leaf (DNS localhost and test.example, IP 127.0.0.1 and ::1), made
 * with the openssl CLI; plus a self-signed "stranger" with the same names.
 */
struct TestPki {
    TempDir dir;
    bool ok = false;

    TestPki() {
        auto d = [this](const char *f) {
            return dir.file(f);
        };
        dir.write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
        dir.write("leaf.ext",
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,DNS:test.example,IP:127.0.0.1,IP:::1\n");
        std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        ok = run_command(key + "-x509 -days 30 -subj /CN=QV-Test-CA -addext basicConstraints=critical,CA:TRUE "
                               "-addext keyUsage=critical,keyCertSign,cRLSign -keyout " + d("ca.key") + " -out " + d("ca.pem"))
                && run_command(key + "-subj /CN=QV-Test-Intermediate -keyout " + d("int.key") + " -out " + d("int.csr"))
                && run_command("openssl x509 -req -days 30 -in " + d("int.csr") + " -CA " + d("ca.pem") + " -CAkey "
                        + d("ca.key") + " -CAcreateserial -extfile " + d("ca.ext") + " -out " + d("int.pem"))
                && run_command(key + "-subj /CN=localhost -keyout " + d("leaf.key") + " -out " + d("leaf.csr"))
                && run_command("openssl x509 -req -days 30 -in " + d("leaf.csr") + " -CA " + d("int.pem") + " -CAkey "
                        + d("int.key") + " -CAcreateserial -extfile " + d("leaf.ext") + " -out " + d("leaf.pem"))
                && run_command(key + "-x509 -days 30 -subj /CN=localhost "
                                     "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "
                        + d("stranger.key") + " -out " + d("stranger.pem"));
        if (ok) {
            dir.write("chain.pem", read_file(d("leaf.pem")) + read_file(d("int.pem")));
        }
    }

    std::string file(const char *name) const {
        return dir.file(name);
    }

    static bssl::UniquePtr<X509> load(const std::string &path) {
        bssl::UniquePtr<BIO> bio(BIO_new_file(path.c_str(), "r"));
        return bssl::UniquePtr<X509>(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    }

    /** SHA-256 of the DER public key, computed by the openssl CLI. */
    SpkiSha256Digest spki_pin(const char *cert) const {
        std::string out = dir.file(std::string(cert) + ".spki");
        run_command("openssl x509 -in " + dir.file(cert) + " -pubkey -noout | openssl pkey -pubin -outform der "
                "| openssl dgst -sha256 -binary > " + out);
        SpkiSha256Digest pin;
        std::string bytes = read_file(out);
        std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 32), pin.data.begin());
        return pin;
    }

    /** SHA-256 of the TBSCertificate, cut out of the DER form (first element of the outer SEQUENCE). */
    TbsCertSha256Digest tbs_pin(const char *cert) const {
        std::string der_path = dir.file(std::string(cert) + ".der");
        run_command("openssl x509 -in " + dir.file(cert) + " -outform der -out " + der_path);
        std::string der = read_file(der_path);
        TbsCertSha256Digest pin;
        auto *p = reinterpret_cast<const uint8_t *>(der.data());
        // the length of the DER element at `at`, header included
        auto element = [&](size_t at, size_t &header) -> size_t {
            if (at + 2 > der.size()) {
                return 0;
            }
            uint8_t first = p[at + 1];
            size_t n = first < 0x80 ? 0 : first & 0x7f;
            size_t len = first < 0x80 ? first : 0;
            for (size_t i = 0; i < n && at + 2 + i < der.size(); ++i) {
                len = (len << 8) | p[at + 2 + i];
            }
            header = 2 + n;
            return header + len;
        };
        size_t outer_header = 0;
        size_t inner_header = 0;
        element(0, outer_header);
        size_t tbs_len = element(outer_header, inner_header);
        if (tbs_len > 0 && outer_header + tbs_len <= der.size()) {
            SHA256(p + outer_header, tbs_len, pin.data.data());
        }
        return pin;
    }
};

} // namespace qv::dns::test
