/*
 * Turns ldns messages into text for the application's event and for the debug log.
 * finalize_processed_event() fills an event from the request, the answer and the upstream's
 * answer, printing record lists through answer_text(), and measures the time from the start that
 * QueryProcessedEvent::fresh() stamped. log_packet() dumps a whole message, and does nothing
 * unless debug logging is on.
 */
#include <stdbool.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <ldns/ldns.h>

#include "dns/proxy/forwarder/forwarder_records.h"
#include "ldns_status_name.h"

namespace qv::dns {

namespace {

constexpr size_t DUMP_BUFFER_SIZE = 65535;

// ldns allocates its strings with malloc, so they must go back through free() and not delete.
// Owning them this way also frees them on an early return.
struct FreeDeleter {
    void operator()(char *p) const {
        free(p); // NOLINT(cppcoreguidelines-no-malloc)
    }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

} // namespace

int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Stamps the start that finalize_processed_event() later subtracts from, so an event has to be
// made when the work begins, not when it ends.
QueryProcessedEvent QueryProcessedEvent::fresh() {
    QueryProcessedEvent event;
    event.start_time_ms = wall_clock_ms();
    return event;
}

std::string answer_text(const ldns_rr_list *records) {
    if (records == nullptr) {
        return {};
    }
    MallocText printed{ldns_rr_list2str(records)};
    if (printed == nullptr) {
        return {};
    }
    std::string out;
    std::string_view text = printed.get();
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        std::vector<std::string_view> fields;
        for (size_t pos = 0;;) {
            size_t tab = line.find('\t', pos);
            fields.push_back(line.substr(pos, tab == std::string_view::npos ? tab : tab - pos));
            if (tab == std::string_view::npos) {
                break;
            }
            pos = tab + 1;
        }
        // The type is the fourth field; a line without one is no full record and is left out.
        if (fields.size() < 4) {
            continue;
        }
        out.append(fields[3]);
        out.push_back(',');
        for (size_t i = 4; i < fields.size(); ++i) {
            out.push_back(' ');
            out.append(fields[i]);
        }
        out.push_back('\n');
    }
    return out;
}

// Rewrites the texts on every call, so an event may be finalised again with other messages. The
// exception is the domain, which keeps its value when there is no request or no question.
void finalize_processed_event(QueryProcessedEvent &event, const ldns_pkt *request, const ldns_pkt *response,
        const ldns_pkt *upstream_response, std::optional<int32_t> upstream_id, const Error<DnsError> &error) {
    static const Logger log{"DNS forwarder"};
    event.type.clear();
    const ldns_rr *question = request != nullptr ? ldns_rr_list_rr(ldns_pkt_question(request), 0) : nullptr;
    if (question != nullptr) {
        MallocText type{ldns_rr_type2str(ldns_rr_get_type(question))};
        event.type = type != nullptr ? type.get() : "";
        MallocText name{ldns_rdf2str(ldns_rr_owner(question))};
        event.domain = name != nullptr ? name.get() : "";
    }
    if (response != nullptr) {
        // The lookup gives null for a code that ldns has no name for; the status is then empty.
        const ldns_lookup_table *rcode = ldns_lookup_by_id(ldns_rcodes, ldns_pkt_get_rcode(response));
        event.status = rcode != nullptr ? rcode->name : "";
        event.answer = answer_text(ldns_pkt_answer(response));
    } else {
        event.status.clear();
        event.answer.clear();
    }
    event.upstream_answer = upstream_response != nullptr ? answer_text(ldns_pkt_answer(upstream_response)) : "";
    event.upstream_id = upstream_id;
    if (error) {
        dbglog(log, "{}", error->str());
        event.error = error->description();
    } else {
        event.error.clear();
    }
    event.elapsed_ms = int32_t(wall_clock_ms() - event.start_time_ms);
}

void log_packet(const Logger &logger, const ldns_pkt *message, std::string_view caption, const DnsMessageInfo *info) {
    if (!Logger::is_enabled(logger, LOG_LEVEL_DEBUG)) {
        return;
    }
    std::unique_ptr<ldns_buffer, decltype(&ldns_buffer_free)> buffer{
            ldns_buffer_new(DUMP_BUFFER_SIZE), &ldns_buffer_free};
    uint16_t id = ldns_pkt_id(message);
    // Stays an error if the buffer could not be allocated, so both kinds of failure reach the
    // report below.
    ldns_status status = LDNS_STATUS_MEM_ERR;
    if (buffer != nullptr) {
        // ldns prints the packet's time with ctime(), whose buffer every proxy thread shares.
        static std::mutex format_mutex;
        std::lock_guard lock(format_mutex);
        status = ldns_pkt2buffer_str(buffer.get(), message);
    }
    if (status != LDNS_STATUS_OK) {
        dbglog(logger, "[{}] Failed to print {}: {} ({})", id, caption, ldns_get_errorstr_by_id(status),
                ldns_status_name(status));
        return;
    }
    // A view into the buffer, not a copy: the buffer has to outlive the log calls below.
    std::string_view text{reinterpret_cast<const char *>(ldns_buffer_begin(buffer.get())),
            ldns_buffer_position(buffer.get())};
    if (info != nullptr) {
        dbglog(logger, "[{}] {} from {} over {}:\n{}", id, caption, info->peer.str(), utils::transport_name(info->proto),
                text);
    } else {
        dbglog(logger, "[{}] {}:\n{}", id, caption, text);
    }
}

} // namespace qv::dns
