#include <stdbool.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <ldns/ldns.h>

#if defined(__SANITIZE_ADDRESS__)
// ASan's own counts: bytes handed out now, and bytes its allocator has mapped (its peak).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#endif

#include "forwarder_test_utils.h"

using namespace std::chrono_literals;
using namespace qv;
using namespace qv::dns;
using namespace qv::dns::test;

namespace {

// A TXT record of this many empty strings: 4000 bytes of rdata, a field each.
constexpr size_t EMPTY_STRINGS = 4000;
// What a parsed field may hold, in each copy of the request the proxy keeps (the records'
// structures and ASan's redzones included): linear in the fields, where a block of the whole
// rdata for each field makes it grow with their square.
constexpr size_t BYTES_PER_FIELD = 512;
// ASan's mapped heap also keeps what the parses of the answer freed (its quarantine).
constexpr size_t MAPPED_BYTES_PER_FIELD = 4096;
// What one exchange maps besides the fields (its connection, buffers and the loop's blocks).
constexpr size_t MAPPED_BASE = 4 << 20;

size_t bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// One TXT record of `strings` empty strings, owned by the question's name.
Uint8Vector txt_of_empty_strings(size_t strings) {
    Uint8Vector rr{0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 0, uint8_t(strings >> 8), uint8_t(strings)};
    rr.resize(rr.size() + strings, 0);
    return rr;
}

// `message` with one more record in its answer (`answer`) or additional section.
Uint8Vector with_record(Uint8Vector message, const Uint8Vector &rr, bool answer) {
    size_t count_at = answer ? 6 : 10;
    uint16_t count = uint16_t((message[count_at] << 8) | message[count_at + 1]) + 1;
    message[count_at] = uint8_t(count >> 8);
    message[count_at + 1] = uint8_t(count);
    message.insert(message.end(), rr.begin(), rr.end());
    return message;
}

// `reply` with a TXT record of 255-byte strings (and a shorter last one) up to 65,535 bytes.
Uint8Vector full_txt_answer(const Uint8Vector &reply) {
    size_t rdata = UINT16_MAX - reply.size() - 12;
    Uint8Vector rr{0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 0, uint8_t(rdata >> 8), uint8_t(rdata)};
    for (size_t left = rdata; left != 0;) {
        size_t len = std::min<size_t>(left, 256);
        rr.push_back(uint8_t(len - 1));
        rr.resize(rr.size() + len - 1, 'x');
        left -= len;
    }
    return with_record(reply, rr, true);
}

bool name_starts(const Uint8Vector &query, std::string_view prefix) {
    return query.size() > 13 + prefix.size()
            && std::string_view(reinterpret_cast<const char *>(query.data()) + 13, prefix.size()) == prefix;
}

class ParseMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.settings.upstreams = {upstream_at("tcp://" + upstream.address().str(), 1)};
        env.settings.dns_cache_size = 0;
        env.events = {};
        ASSERT_FALSE(env.start());
        tcp.proto = utils::TP_TCP;
        tcp.peer = SocketAddress("127.0.0.1", 40000);
        // The connection, its buffers and the loop's first allocations are not the parse's.
        ASSERT_FALSE(env.handle(query_wire("warm.parse.test."), tcp).empty());
    }

    // "big" names get one TXT record of empty strings, "hold" names no answer, others one A.
    FakeTcpDnsServer upstream{FakeTcpDnsServer::ReplyFn([](const Uint8Vector &query) -> std::optional<Uint8Vector> {
        if (name_starts(query, "hold")) {
            return std::nullopt;
        }
        Uint8Vector reply = make_reply(query, {});
        if (name_starts(query, "full")) {
            return full_txt_answer(reply);
        }
        if (name_starts(query, "big")) {
            return with_record(reply, txt_of_empty_strings(EMPTY_STRINGS), true);
        }
        return make_reply(query, {{192, 0, 2, 1}});
    })};
    ForwarderEnv env;
    DnsMessageInfo tcp;
};

// A local client's query carrying a record of many small fields: while it waits for its
// upstream, the proxy holds memory linear in the record's fields (each field is not given a
// block of the whole rdata's size: 4000 fields of 4000 bytes, 16 MB).
TEST_F(ParseMemoryTest, AQueryOfManySmallFieldsHoldsMemoryLinearInThem) {
    Uint8Vector query = with_record(query_wire("hold.parse.test."), txt_of_empty_strings(EMPTY_STRINGS), false);
    int asked = upstream.queries();
    size_t before = bytes_in_use();
    std::future<Uint8Vector> answer = env.send(query, tcp);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (upstream.queries() == asked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_GT(upstream.queries(), asked);
    size_t held = bytes_in_use() - before;
    EXPECT_LE(held, BYTES_PER_FIELD * EMPTY_STRINGS) << "query of " << query.size() << " bytes";
    env.stop();
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
}

// An upstream's answer of many small fields: the allocator's peak while it is parsed stays
// linear in its fields.
TEST_F(ParseMemoryTest, AnAnswerOfManySmallFieldsPeaksLinearInThem) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the allocator's peak is read from ASan";
#else
    size_t before = __sanitizer_get_heap_size();
    Uint8Vector answer = env.handle(query_wire("big.parse.test.", 16), tcp);
    ASSERT_GT(answer.size(), EMPTY_STRINGS);
    size_t peak = __sanitizer_get_heap_size() - before;
    EXPECT_LE(peak, MAPPED_BASE + MAPPED_BYTES_PER_FIELD * EMPTY_STRINGS) << "answer of " << answer.size() << " bytes";
#endif
}

// The largest answer of the largest strings is read and answered whole.
TEST_F(ParseMemoryTest, TheLargestAnswerOfLongStringsIsAnswered) {
    Uint8Vector answer = env.handle(query_wire("full.parse.test.", 16), tcp);
    ASSERT_EQ(answer.size(), UINT16_MAX);
    ldns_pkt_ptr pkt = decoded(answer);
    ASSERT_NE(pkt, nullptr);
    ASSERT_EQ(ldns_pkt_ancount(pkt.get()), 1);
    const ldns_rr *rr = ldns_rr_list_rr(ldns_pkt_answer(pkt.get()), 0);
    EXPECT_EQ(ldns_rr_get_type(rr), LDNS_RR_TYPE_TXT);
    EXPECT_EQ(ldns_rr_rd_count(rr), (UINT16_MAX - 50) / 256 + 1);
}

} // namespace
