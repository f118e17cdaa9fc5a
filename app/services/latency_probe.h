#pragma once

#include <functional>

#include <QObject>
#include <QString>

/// Measures the time a plain TCP connection to a server takes to be established.
namespace LatencyProbe {

/// The default limit of one measurement; the platform's own connect time-out is about two
/// minutes.
constexpr int kDefaultTimeoutMs = 3000;

/// Connects to address:port (443 when port <= 0) and yields the milliseconds from the start
/// of the attempt to the established connection, at least 1, measured with a monotonic
/// clock on a worker thread of its own (every probe runs there at once, so the app's event
/// loop adds nothing); the connection is closed at once. Yields -1 for an address that is
/// empty after trimming, a port above 65535, a failed connection and one not established
/// within timeoutMs. done runs once, from the event loop of the app's thread, and not at all
/// when context is destroyed first. Called from the app's thread only.
void measure(const QString &address, int port, int timeoutMs, QObject *context, std::function<void(int)> done);

} // namespace LatencyProbe
