/*
 * Checks that answers carrying names of full DNS length leave the forwarder in the very bytes ldns
 * would write. A fake TCP upstream turns each query into a reply by adding the current row's
 * records, and the test decodes what the forwarder returns, encodes it again with ldns and
 * compares the two. The row must be set before its query is sent, and a mutex guards it against
 * the server's callback.
 */
#include <stdbool.h>

#include <mutex>

#include <ldns/ldns.h>

#include "forwarder_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

// `count` labels of `size` characters each.
std::string labels_of(size_t count, size_t size, char letter = 'a') {
    std::string name;
    for (size_t i = 0; i < count; ++i) {
        // The letters repeat every 20 labels, so a start of 'a' or 'c' stays within lowercase. A
        // label takes size + 1 characters with its dot.
        name += std::string(size, char(letter + i % 20)) + ".";
    }
    return name;
}

// 253 characters: 127 labels of one, or 4 long ones.
const std::string MANY_LABELS = labels_of(127, 1);
// 3 * 64 + 62 is 254 characters with the final dot, the same length as 127 * 2, so both names fill
// the 255 wire bytes DNS allows and differ only in label count.
const std::string FEW_LABELS = labels_of(3, 63) + std::string(61, 'x') + ".";

Uint8Vector reference_wire(const ldns_pkt *pkt) {
    uint8_t *data = nullptr;
    size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&data, pkt, &size), LDNS_STATUS_OK);
    // ldns allocates the buffer, so it is copied out and then freed here. After a failed encoding
    // the result is empty.
    Uint8Vector out(data, data + size);
    free(data); // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

// An upstream over TCP that answers every query with the records of the current row.
class RecordsUpstream {
public:
    void set(std::vector<std::string> records) {
        std::scoped_lock l(m_mutex);
        m_records = std::move(records);
    }
    std::string address() const {
        return "tcp://" + m_server.address().str();
    }

private:
    Uint8Vector answer(const Uint8Vector &query) {
        // The reply starts as the decoded query, which keeps the id and question matching.
        ldns_pkt_ptr pkt = decoded(query);
        ldns_pkt_set_qr(pkt.get(), true);
        ldns_pkt_set_ra(pkt.get(), true);
        std::scoped_lock l(m_mutex);
        for (const std::string &line : m_records) {
            ldns_rr *rr = nullptr;
            EXPECT_EQ(ldns_rr_new_frm_str(&rr, line.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << line;
            // The packet takes ownership of the record and frees it with itself.
            ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr);
        }
        return reference_wire(pkt.get());
    }

    std::mutex m_mutex;
    std::vector<std::string> m_records;
    // Declared last so that it is destroyed first, while the mutex and records its callback uses
    // still exist.
    FakeTcpDnsServer m_server{FakeTcpDnsServer::ReplyFn([this](const Uint8Vector &query) {
        return std::optional<Uint8Vector>(answer(query));
    })};
};

std::vector<std::string> a_records(const std::string &owner, size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(fmt::format("{} 300 IN A 192.0.2.{}", owner, i % 250 + 1));
    }
    return out;
}

std::vector<std::string> cname_chain(const std::string &from, size_t count) {
    std::vector<std::string> out;
    std::string owner = from;
    for (size_t i = 0; i < count; ++i) {
        // Targets grow by one label per hop. As letters repeat every 20, hop20's last 60 labels
        // equal those of hop0, while neighbouring hops end in different letters.
        std::string target = fmt::format("hop{}.{}", i, labels_of(60 + i, 1, 'c'));
        out.push_back(fmt::format("{} 300 IN CNAME {}", owner, target));
        owner = target;
    }
    out.push_back(fmt::format("{} 300 IN A 192.0.2.1", owner));
    return out;
}

// Answers of long names with many labels come out as ldns writes them: the bytes of each row
// are those ldns gives for the message they decode to, with every record the upstream sent,
// and a UDP answer is cut to the client's 512 bytes with TC as before.
TEST(ForwarderEncoding, LongNamesAreWrittenAsBeforeWhateverTheirLabels) {
    RecordsUpstream upstream;
    ForwarderEnv env;
    env.settings.upstreams = {upstream_at(upstream.address(), 1)};
    // Several rows ask for the same name, so a cached answer would hide the new row's records.
    env.settings.dns_cache_size = 0;
    ASSERT_FALSE(env.start());

    DnsMessageInfo tcp;
    tcp.proto = utils::TP_TCP;
    tcp.peer = SocketAddress("127.0.0.1", 40000);
    DnsMessageInfo udp = tcp;
    udp.proto = utils::TP_UDP;

    struct Case {
        const char *name;
        std::string qname;
        std::vector<std::string> records;
        DnsMessageInfo info;
        size_t answers;
    };
    const std::vector<Case> cases = {
            {"127 labels, one record", MANY_LABELS, a_records(MANY_LABELS, 1), tcp, 1},
            {"4 labels, one record", FEW_LABELS, a_records(FEW_LABELS, 1), tcp, 1},
            {"127 labels, 60 records", MANY_LABELS, a_records(MANY_LABELS, 60), tcp, 60},
            {"4 labels, 250 records", FEW_LABELS, a_records(FEW_LABELS, 250), tcp, 250},
            {"CNAME chain of long names", MANY_LABELS, cname_chain(MANY_LABELS, 40), tcp, 41},
            // 12 + 255 + 4, then 16 bytes a record: 15 fit in 512.
            {"UDP without EDNS, 127 labels, 60 records", MANY_LABELS, a_records(MANY_LABELS, 60), udp, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        upstream.set(c.records);
        Uint8Vector answer = env.handle(query_wire(c.qname), c.info);
        ldns_pkt_ptr pkt = decoded(answer);
        ASSERT_NE(pkt, nullptr) << answer.size();
        EXPECT_EQ(answer, reference_wire(pkt.get()));
        EXPECT_EQ(ldns_pkt_ancount(pkt.get()), c.answers);
        bool cut = c.answers < c.records.size();
        EXPECT_EQ(ldns_pkt_tc(pkt.get()), cut);
        if (cut) {
            EXPECT_LE(answer.size(), 512u);
            // With 15 records the answer has 271 + 240 = 511 bytes. More than 496 means that no
            // further 16-byte record would have fitted.
            EXPECT_GT(answer.size(), 512u - 16);
        }
    }
}

} // namespace
