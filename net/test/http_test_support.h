/*
 * Turns the callbacks of an HTTP session into plain records that a test can inspect afterwards.
 * Recorder::handler is the session's event handler, with the Recorder as its argument; it copies
 * the payload into an Event, or into the output buffer for bytes to be sent, and then calls the
 * optional on_event hook. The query methods work on the recorded list, while take_output hands
 * over the pending bytes for a test to pass to a peer.
 */
#pragma once

// Helpers shared by the HTTP session tests: an event recorder; real peers come from http_peers.h.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "http_peers.h"
#include "net/http_session.h"

namespace http_test {

// A flat copy of one event; fields that its kind does not fill keep their defaults. Headers set
// status and has_body, data sets the bytes, sent data sets length, and error comes from a
// processed stream or a GOAWAY.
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
            // The bytes are copied, so the record does not depend on the session's buffer after
            // the handler returns.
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
            // For a GOAWAY, stream_id holds the last stream id, so count() with a stream filter
            // compares against that.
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
        // Output goes to the buffer alone, so it does not show up in kinds() or count() and cannot
        // disturb comparisons of event order.
        if (event != qv::HTTP_EVENT_OUTPUT) {
            self->events.push_back(e);
        }
        // The hook runs after the recording: it can already see the current event, and events it
        // triggers by calling the session land behind it in the list.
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

    // Joins the data events of one stream in order of arrival; a stream without data gives an
    // empty string.
    std::string body(int stream_id) const {
        std::string out;
        for (const Event &e : events) {
            if (e.event == qv::HTTP_EVENT_DATA && e.stream_id == stream_id) {
                out += e.data;
            }
        }
        return out;
    }

    /** The length of `body(stream_id)`, counted without copying: cheap enough for a read loop's condition. */
    size_t body_size(int stream_id) const {
        size_t n = 0;
        for (const Event &e : events) {
            if (e.event == qv::HTTP_EVENT_DATA && e.stream_id == stream_id) {
                n += e.data.size();
            }
        }
        return n;
    }

    // Counts events of one kind; a negative stream_id matches every stream.
    int count(int event, int stream_id = -1) const {
        int n = 0;
        for (const Event &e : events) {
            n += e.event == event && (stream_id < 0 || e.stream_id == stream_id);
        }
        return n;
    }

    // Leaves the buffer empty, so the next call returns just the bytes produced since this one.
    std::string take_output() {
        std::string out;
        out.swap(output);
        return out;
    }
};

} // namespace http_test
