#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace qv::coro {

/**
 * Asks operations to end early. An operation registers a callback for as long as it holds
 * something worth freeing; `cancel()` calls every callback still registered, once each, in
 * the order they were registered. Loop thread only.
 */
class Cancellation {
public:
    /** Keeps one callback registered until destroyed or reset; must not outlive its cancellation. */
    class Hook {
    public:
        Hook() = default;
        Hook(Hook &&other) noexcept
                : m_owner(std::exchange(other.m_owner, nullptr))
                , m_id(other.m_id) {
        }
        Hook &operator=(Hook &&other) noexcept {
            if (this != &other) {
                reset();
                m_owner = std::exchange(other.m_owner, nullptr);
                m_id = other.m_id;
            }
            return *this;
        }
        Hook(const Hook &) = delete;
        Hook &operator=(const Hook &) = delete;
        ~Hook() {
            reset();
        }

        void reset() {
            if (m_owner != nullptr) {
                m_owner->m_callbacks.erase(m_id);
                m_owner = nullptr;
            }
        }

    private:
        friend class Cancellation;
        Hook(Cancellation *owner, uint64_t id)
                : m_owner(owner)
                , m_id(id) {
        }

        Cancellation *m_owner = nullptr;
        uint64_t m_id = 0;
    };

    Cancellation() = default;
    Cancellation(const Cancellation &) = delete;
    Cancellation &operator=(const Cancellation &) = delete;

    bool cancelled() const {
        return m_cancelled;
    }

    /**
     * Calls the registered callbacks; later calls do nothing. A callback may drop hooks of
     * others still waiting their turn: those are then not called.
     */
    void cancel() {
        if (m_cancelled) {
            return;
        }
        m_cancelled = true;
        while (!m_callbacks.empty()) {
            auto node = m_callbacks.extract(m_callbacks.begin());
            node.mapped()();
        }
    }

    /** Registers `callback`; once cancelled, registers nothing (check `cancelled()` first). */
    [[nodiscard]] Hook on_cancel(std::function<void()> callback) {
        if (m_cancelled) {
            return {};
        }
        uint64_t id = m_next_id++;
        m_callbacks.emplace(id, std::move(callback));
        return Hook{this, id};
    }

private:
    std::map<uint64_t, std::function<void()>> m_callbacks;
    uint64_t m_next_id = 0;
    bool m_cancelled = false;
};

} // namespace qv::coro
