#pragma once

// Helpers shared by the client's unit tests.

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
            std::lock_guard l(m_mutex);
            m_text += std::string(text) + "\n";
        });
    }
    ~LogCapture() {
        Logger::set_callback(nullptr);
    }
    std::string text() {
        std::lock_guard l(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
};

} // namespace qv::test::client
