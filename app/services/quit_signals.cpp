/*
 * Carries a signal from its handler to the Qt event loop through a pipe, because a handler may
 * call only async-signal-safe functions such as write(). The pipe is shared by the whole process,
 * and the instance that made it also tears it down.
 */
#include "services/quit_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::array<int, 3> QUIT_SIGNALS{SIGTERM, SIGINT, SIGHUP};
/// The self-pipe: the handler writes to [1], the event loop reads [0].
int g_quitPipe[2] = {-1, -1};

void onQuitSignal(int signal) {
    // The interrupted code may be about to read errno, so write() must not change it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a wake-up: dropping this byte loses nothing.
    (void) !::write(g_quitPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(QObject *parent)
        : QObject(parent) {
    // While another instance holds the pipe, this one stays inert: no notifier, and nothing to
    // undo in the destructor.
    if (g_quitPipe[0] >= 0 || ::pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    m_owner = true;
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : QUIT_SIGNALS) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            return;
        }
    }
    m_notifier = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, this);
    QObject::connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::drain);
}

QuitSignals::~QuitSignals() {
    if (!m_owner) {
        return;
    }
    // Default handlers come back before the pipe closes, so no handler writes to a closed
    // descriptor.
    for (int signal : QUIT_SIGNALS) {
        ::signal(signal, SIG_DFL);
    }
    delete m_notifier;
    ::close(g_quitPipe[0]);
    ::close(g_quitPipe[1]);
    g_quitPipe[0] = g_quitPipe[1] = -1;
}

void QuitSignals::drain() {
    unsigned char bytes[64];
    ssize_t n;
    int last = 0;
    // The non-blocking read ends the loop once the pipe is empty; several queued signals lead to
    // one quit, reported with the last number.
    while ((n = ::read(g_quitPipe[0], bytes, sizeof bytes)) > 0) {
        last = bytes[n - 1];
    }
    if (last != 0) {
        Q_EMIT received(last);
        QCoreApplication::quit();
    }
}
