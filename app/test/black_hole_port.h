#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>

// A loopback port that takes no connection: its listener's accept queue holds one connection
// already, so the kernel drops every later SYN and a connect gets no answer.
class BlackHolePort {
public:
    BlackHolePort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
                || ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            return;
        }
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~BlackHolePort() {
        if (filler_ >= 0) {
            ::close(filler_);
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    BlackHolePort(const BlackHolePort &) = delete;
    BlackHolePort &operator=(const BlackHolePort &) = delete;
    /** The port, 0 when it could not be made. */
    quint16 port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    quint16 port_ = 0;
};
