#pragma once

// Helpers shared by the HTTP session tests: an event recorder and real peer processes.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/http_session.h"

extern char **environ;

namespace http_test {

struct Event {
    int event = -1;
    int stream_id = 0;
    int status = 0;
    bool has_body = false;
    std::string data;
    int error = 0;
    size_t length = 0;
};

/** Records every event of a session; `on_event` may react inside the handler. */
struct Recorder {
    std::vector<Event> events;
    std::string output;
    std::function<void(int event, void *data)> on_event;

    static void handler(void *arg, int event, void *data) {
        auto *self = static_cast<Recorder *>(arg);
        Event e;
        e.event = event;
        switch (event) {
        case qv::HTTP_EVENT_HEADERS: {
            auto *h = static_cast<qv::HttpHeadersEvent *>(data);
            e.stream_id = h->stream_id;
            e.status = h->headers->status_code;
            e.has_body = h->headers->has_body;
            break;
        }
        case qv::HTTP_EVENT_DATA: {
            auto *d = static_cast<qv::HttpDataEvent *>(data);
            e.stream_id = d->stream_id;
            e.data.assign(reinterpret_cast<const char *>(d->data), d->length);
            break;
        }
        case qv::HTTP_EVENT_DATA_FINISHED:
            e.stream_id = static_cast<qv::HttpStream *>(data)->id;
            break;
        case qv::HTTP_EVENT_STREAM_PROCESSED: {
            auto *p = static_cast<qv::HttpStreamProcessedEvent *>(data);
            e.stream_id = p->stream_id;
            e.error = p->error_code;
            break;
        }
        case qv::HTTP_EVENT_DATA_SENT: {
            auto *s = static_cast<qv::HttpDataSentEvent *>(data);
            e.stream_id = s->stream_id;
            e.length = s->length;
            break;
        }
        case qv::HTTP_EVENT_GOAWAY: {
            auto *g = static_cast<qv::HttpGoawayEvent *>(data);
            e.stream_id = g->last_stream_id;
            e.error = int(g->error_code);
            break;
        }
        case qv::HTTP_EVENT_OUTPUT: {
            auto *o = static_cast<qv::HttpOutputEvent *>(data);
            self->output.append(reinterpret_cast<const char *>(o->data), o->length);
            break;
        }
        default:
            break;
        }
        if (event != qv::HTTP_EVENT_OUTPUT) {
            self->events.push_back(e);
        }
        if (self->on_event) {
            self->on_event(event, data);
        }
    }

    /** Event numbers in order, for compact comparisons. */
    std::vector<int> kinds() const {
        std::vector<int> out;
        for (const Event &e : events) {
            out.push_back(e.event);
        }
        return out;
    }

    std::string body(int stream_id) const {
        std::string out;
        for (const Event &e : events) {
            if (e.event == qv::HTTP_EVENT_DATA && e.stream_id == stream_id) {
                out += e.data;
            }
        }
        return out;
    }

    int count(int event, int stream_id = -1) const {
        int n = 0;
        for (const Event &e : events) {
            n += e.event == event && (stream_id < 0 || e.stream_id == stream_id);
        }
        return n;
    }

    std::string take_output() {
        std::string out;
        out.swap(output);
        return out;
    }
};

/** A peer process started by a test; stopped (by its own pid) when the object goes away. */
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() {
        stop();
    }

    bool start(const std::vector<std::string> &argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_out = fds[0];
        return rc == 0;
    }

    /** The next line of the child's standard output, or "" at end of output or after `timeout_ms`. */
    std::string read_line(int timeout_ms = 30000) {
        for (;;) {
            size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) {
                return {};
            }
            char chunk[512];
            ssize_t n = read(m_out, chunk, sizeof(chunk));
            if (n <= 0) {
                return {};
            }
            m_buffer.append(chunk, size_t(n));
        }
    }

    pid_t pid() const {
        return m_pid;
    }

    /** The read end of the child's standard output. */
    int stdout_fd() const {
        return m_out;
    }

    /** Ends the child and reaps it; its output stays readable up to the end. */
    void terminate() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    void stop() {
        terminate();
        if (m_out >= 0) {
            close(m_out);
            m_out = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

/** Blocking TCP connection to 127.0.0.1:port whose reads give up after `timeout_s`; -1 on failure. */
inline int connect_loopback(int port, int timeout_s = 30) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool write_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += size_t(n);
    }
    return true;
}

} // namespace http_test
