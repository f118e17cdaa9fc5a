/*
 * Checks that DNS answers are cut to a size limit exactly: whole records are dropped from the end,
 * the TC flag is set and the header counts stay right. Helpers build packets that stress name
 * compression and EDNS options, and the results are measured by their real wire size, so the size
 * estimate used for cutting is held against what ldns writes. Truncation edits the packet it is
 * given, so tests that need the original again work on clones. Both entry points are covered:
 * `truncate_message` with an explicit limit and `truncate_udp_response`, which takes the limit
 * from the request.
 */
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dns/proxy/forwarder/response_truncation.h"
#include "proxy_test_packets.h"

namespace qv::dns::test {
namespace {

ldns_pkt_ptr clone(const ldns_pkt *pkt) {
    return ldns_pkt_ptr{ldns_pkt_clone(pkt)};
}

// Setting a UDP size is what gives the packet an OPT record. The buffer comes from `calloc`
// because the option takes it over without copying and ldns later releases it with `free`; the
// packet in turn owns the list.
void add_padding(ldns_pkt *pkt, size_t size, uint16_t udp_size = 1232) {
    ldns_pkt_set_edns_udp_size(pkt, udp_size);
    ldns_edns_option_list *list = ldns_edns_option_list_new();
    auto *data = static_cast<uint8_t *>(calloc(size, 1));
    ldns_edns_option_list_push(list, ldns_edns_new(LDNS_EDNS_PADDING, size, data));
    ldns_pkt_set_edns_option_list(pkt, list);
}

// A trip through the wire format yields a packet whose options are held the way the ldns parser
// stores them, which may differ from a list set by hand. The wire buffer belongs to the caller and
// is freed here.
ldns_pkt_ptr reparsed(const ldns_pkt *pkt) {
    uint8_t *wire = nullptr;
    size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
    ldns_pkt *out = nullptr;
    EXPECT_EQ(ldns_wire2pkt(&out, wire, size), LDNS_STATUS_OK);
    free(wire);
    return ldns_pkt_ptr{out};
}

// 40 TXT records of about 60 bytes each: some 2.5 KB.
ldns_pkt_ptr txt_answer(const char *name = "txt.test.") {
    ldns_pkt_ptr pkt = make_response(fmt::format("{} IN TXT", name), {});
    for (int i = 0; i < 40; ++i) {
        // The two-digit number keeps all records the same length. With a compressed owner each
        // takes 67 bytes: 2 for the pointer, 10 of fixed fields, 1 length byte and 54 of text.
        std::string rr = fmt::format("{} 60 IN TXT \"record {:02} of the large text set, padded to some length\"", name, i);
        push_records(pkt.get(), LDNS_SECTION_ANSWER, {rr});
    }
    return pkt;
}

// Without a size the request carries no EDNS at all, which is a different case from announcing a
// small size.
ldns_pkt_ptr request_with_edns(std::optional<uint16_t> udp_size) {
    ldns_pkt_ptr request = make_request("txt.test. IN TXT");
    if (udp_size.has_value()) {
        ldns_pkt_set_edns_udp_size(request.get(), *udp_size);
    }
    return request;
}

// ldns stores the header counts apart from the record lists, so dropping records from a list
// without lowering its count would produce a message that claims records it does not have.
void expect_counts_match(const ldns_pkt *pkt) {
    EXPECT_EQ(ldns_pkt_qdcount(pkt), ldns_rr_list_rr_count(ldns_pkt_question(pkt)));
    EXPECT_EQ(ldns_pkt_ancount(pkt), ldns_rr_list_rr_count(ldns_pkt_answer(pkt)));
    EXPECT_EQ(ldns_pkt_nscount(pkt), ldns_rr_list_rr_count(ldns_pkt_authority(pkt)));
    EXPECT_EQ(ldns_pkt_arcount(pkt), ldns_rr_list_rr_count(ldns_pkt_additional(pkt)));
}

// The estimate is exact: at the wire size nothing goes, one byte less drops a record.
TEST(ResponseTruncation, EstimateIsLdnsWireSize) {
    std::vector<std::pair<std::string, std::function<ldns_pkt_ptr()>>> packets = {
            {"same owner, mixed case",
                    [] {
                        ldns_pkt_ptr p = make_response("many.test. IN A", {});
                        for (int i = 0; i < 40; ++i) {
                            // Owners alternate between upper and lower case, so the estimate has
                            // to agree with ldns on whether such names can share a pointer.
                            std::string rr = fmt::format("{}.test. 60 IN A 10.0.0.{}", i % 2 ? "MANY" : "many", i);
                            push_records(p.get(), LDNS_SECTION_ANSWER, {rr});
                        }
                        return p;
                    }},
            {"cname chain",
                    [] {
                        ldns_pkt_ptr p = make_response("c0.chain.test. IN A", {});
                        for (int i = 0; i < 30; ++i) {
                            // Each target is the next record's owner, so names inside the record
                            // data take part in compression too.
                            std::string rr = fmt::format("c{}.chain.test. 60 IN CNAME c{}.chain.test.", i, i + 1);
                            push_records(p.get(), LDNS_SECTION_ANSWER, {rr});
                        }
                        push_records(p.get(), LDNS_SECTION_ANSWER, {"c30.chain.test. 60 IN A 192.0.2.1"});
                        return p;
                    }},
            {"mx, soa, glue",
                    [] {
                        ldns_pkt_ptr p = make_response("mail.test. IN MX", {});
                        for (int i = 0; i < 20; ++i) {
                            std::string mx = fmt::format("mail.test. 60 IN MX {} mx{}.mail.test.", i, i);
                            std::string glue = fmt::format("mx{}.mail.test. 60 IN A 192.0.2.{}", i, i);
                            push_records(p.get(), LDNS_SECTION_ANSWER, {mx});
                            push_records(p.get(), LDNS_SECTION_ADDITIONAL, {glue});
                        }
                        push_records(p.get(), LDNS_SECTION_AUTHORITY,
                                {"test. 60 IN SOA ns.test. hostmaster.test. 1 2 3 4 5", "test. 60 IN NS ns.test."});
                        return p;
                    }},
            {"uncompressed rdata names",
                    [] {
                        ldns_pkt_ptr p = make_response("_x._tcp.srv.test. IN SRV", {});
                        for (int i = 0; i < 30; ++i) {
                            // SRV targets are written in full, so an estimate that assumed a
                            // pointer for each repeated target would come out too small.
                            std::string rr = fmt::format("_x._tcp.srv.test. 60 IN SRV 0 0 {} target.srv.test.", i);
                            push_records(p.get(), LDNS_SECTION_ANSWER, {rr});
                        }
                        push_records(p.get(), LDNS_SECTION_ADDITIONAL, {"target.srv.test. 60 IN A 192.0.2.1"});
                        return p;
                    }},
            {"names past pointer reach",
                    [] {
                        // Some 30 KB: later owners start beyond 0x4000 and cannot be pointed to.
                        ldns_pkt_ptr p = make_response("far.test. IN A", {});
                        for (int i = 0; i < 1000; ++i) {
                            std::string rr = fmt::format("h{}.far.test. 60 IN CNAME t{}.far.test.", i, i);
                            push_records(p.get(), LDNS_SECTION_ANSWER, {rr});
                        }
                        // Repeats an owner first written beyond the reach of a pointer, so its
                        // size cannot be estimated as a plain 2-byte reference to that name.
                        push_records(p.get(), LDNS_SECTION_ANSWER, {"h999.far.test. 60 IN A 192.0.2.1"});
                        return p;
                    }},
            {"padding option",
                    [] {
                        ldns_pkt_ptr p = txt_answer();
                        add_padding(p.get(), 300);
                        return p;
                    }},
            {"parsed with options", [] {
                 ldns_pkt_ptr p = txt_answer();
                 add_padding(p.get(), 100);
                 return reparsed(p.get());
             }}};
    for (auto &[name, make] : packets) {
        ldns_pkt_ptr pkt = make();
        size_t size = wire_size(pkt.get());
        // Keeps the second limit, `size - 1`, above 512, the lowest limit a UDP answer is cut to.
        // The largest packet here is some 30 KB, so the casts to 16 bits lose nothing.
        ASSERT_GT(size, 513u) << name;

        ldns_pkt_ptr fits = clone(pkt.get());
        // The two limits pin the estimate from both sides: one byte too high and this call would
        // cut a message that fits, one byte too low and the call with `size - 1` would leave it
        // whole.
        EXPECT_FALSE(truncate_message(fits.get(), uint16_t(size))) << name;
        EXPECT_FALSE(ldns_pkt_tc(fits.get())) << name;
        EXPECT_EQ(wire_size(fits.get()), size) << name;

        ldns_pkt_ptr cut = clone(pkt.get());
        EXPECT_TRUE(truncate_message(cut.get(), uint16_t(size - 1))) << name;
        EXPECT_TRUE(ldns_pkt_tc(cut.get())) << name;
        EXPECT_LE(wire_size(cut.get()), size - 1) << name;
        expect_counts_match(cut.get());
    }
}

TEST(ResponseTruncation, ClientSizeFromRequest) {
    struct Case {
        std::optional<uint16_t> edns;
        size_t limit;
        bool truncated;
    };
    // A missing or smaller size is raised to 512 for cutting, so a request announcing 100 is still
    // given up to 512 bytes. At 4096 the whole answer fits and must come through without the TC
    // flag.
    const Case cases[] = {
            {std::nullopt, 512, true},
            {100, 512, true},
            {1232, 1232, true},
            {4096, 4096, false},
    };
    const ldns_pkt_ptr full = txt_answer();
    const std::vector<std::string> texts = section_texts(full.get(), LDNS_SECTION_ANSWER);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        ldns_pkt_ptr answer = clone(full.get());
        ldns_pkt_ptr request = request_with_edns(c.edns);
        UdpTruncation result = truncate_udp_response(answer.get(), request.get());
        EXPECT_EQ(result.truncated, c.truncated);
        EXPECT_EQ(ldns_pkt_tc(answer.get()), c.truncated);
        // The reported size is what the client announced, not the limit applied: 100 stays 100
        // here although 512 was used.
        EXPECT_EQ(result.client_size, c.edns.value_or(512));
        EXPECT_EQ(result.caption(),
                fmt::format("Truncated response (edns: {}, max size: {})", c.edns.has_value(), c.edns.value_or(512)));
        size_t size = wire_size(answer.get());
        EXPECT_LE(size, c.limit);
        expect_counts_match(answer.get());
        // The leading records stay, in order; little room is left unused.
        std::vector<std::string> left = section_texts(answer.get(), LDNS_SECTION_ANSWER);
        ASSERT_LE(left.size(), texts.size());
        EXPECT_TRUE(std::equal(left.begin(), left.end(), texts.begin()));
        if (c.truncated) {
            // One more record would take 67 bytes, so less than 80 may be left over. At a limit of
            // 512 the message must be larger than 432 bytes.
            EXPECT_GT(size + 80, c.limit);
        }
    }
}

// An OPT record carrying options counts as what it carries, not as 15 bytes.
TEST(ResponseTruncation, OptionsInOptRecordCount) {
    // The full answer is over 2.5 KB, so each case is cut. Counting a fixed size for the OPT
    // record would let the 900-byte case run almost 900 bytes past the limit.
    for (size_t padding : {size_t(4), size_t(300), size_t(900)}) {
        ldns_pkt_ptr answer = txt_answer();
        add_padding(answer.get(), padding);
        ldns_pkt_ptr request = request_with_edns(1232);
        EXPECT_TRUE(truncate_udp_response(answer.get(), request.get()).truncated);
        EXPECT_LE(wire_size(answer.get()), 1232u) << padding;
    }
}

TEST(ResponseTruncation, QuestionsFillingLimitDropEverythingAfter) {
    // Three questions of 249 bytes each, no suffix in common: two fill 512.
    auto name = [](char c) {
        // Four labels of 60 letters take 4 * 61 + 1 = 245 bytes, and type and class add 4. With
        // the 12-byte header, two questions come to 510 bytes and a third would make 759.
        std::string label(60, c);
        return fmt::format("{0}.{0}.{0}.{0}. IN A", label);
    };
    ldns_pkt_ptr pkt = make_response(name('a'), {"a.test. 60 IN A 192.0.2.1"});
    push_records(pkt.get(), LDNS_SECTION_QUESTION, {name('b'), name('c')});
    push_records(pkt.get(), LDNS_SECTION_ADDITIONAL, {"a.test. 60 IN A 192.0.2.2"});
    EXPECT_TRUE(truncate_message(pkt.get(), 512));
    EXPECT_TRUE(ldns_pkt_tc(pkt.get()));
    EXPECT_EQ(ldns_pkt_qdcount(pkt.get()), 2);
    // Once a question has been dropped, no later section may keep a record, even a small one.
    EXPECT_EQ(ldns_pkt_ancount(pkt.get()), 0);
    EXPECT_EQ(ldns_pkt_arcount(pkt.get()), 0);
    expect_counts_match(pkt.get());
}

} // namespace
} // namespace qv::dns::test
