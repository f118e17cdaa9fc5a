#pragma once

// Helpers shared by the client's unit tests.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "common/logger.h"

namespace qv::test::client {

/** Collects every log line while it lives, one text. */
class LogCapture {
public:
    LogCapture() {
        Logger::set_callback([this](LogLevel, std::string_view text) {
            {
                std::lock_guard l(m_mutex);
                m_text += std::string(text) + "\n";
            }
            m_changed.notify_all();
        });
    }
    ~LogCapture() {
        Logger::set_callback(nullptr);
    }
    std::string text() {
        std::lock_guard l(m_mutex);
        return m_text;
    }
    /** Waits until a line containing `needle` has been logged; false after the guard time. */
    bool wait_for(std::string_view needle, std::chrono::seconds guard = std::chrono::seconds(30)) {
        std::unique_lock l(m_mutex);
        return m_changed.wait_for(l, guard, [&] {
            return m_text.find(needle) != std::string::npos;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
};

} // namespace qv::test::client
