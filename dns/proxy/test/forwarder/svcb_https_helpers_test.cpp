/*
 * Exercises the edits made to the SvcParams of HTTPS and SVCB answer records: removing h3 or ECH,
 * collecting address hints and replacing them, plus the scrubbing of DNSSEC records.
 * `for_each_svc_param` walks the answer section and applies an action object, which keeps its
 * outcome, such as `changed` or `hints`, for the caller to read afterwards. Well-formed records
 * are built from text and compared as text. Broken ones are planted as raw bytes and compared as
 * bytes, since the text parser would not produce them.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns/proxy/forwarder/svcb_https_helpers.h"
#include "proxy_test_packets.h"

namespace qv::dns::test {
namespace {

using Helpers = SvcbHttpsHelpers;
using testing::ElementsAre;

constexpr const char *SVCB_ECH = "ech=AEX+DQBBpQAgACB/RQ==";

// The SvcParams field of the first answer record in presentation form.
std::string params_of(const ldns_pkt *pkt, size_t index = 0) {
    // Field 2 follows the priority and the target name in the record data.
    return rdf_text(ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(pkt), index), 2));
}

// Priority 1 makes this a service record, which may carry parameters, and the "." target stands
// for the owner name itself.
ldns_pkt_ptr https_response(const std::string &params) {
    std::string rr = "svc.test. 60 IN HTTPS 1 . " + params;
    return make_response("svc.test. IN HTTPS", {rr});
}

// Puts raw bytes in place of the first answer record's SvcParams field.
void set_raw_params(ldns_pkt *pkt, const Uint8Vector &bytes) {
    ldns_rr *rr = ldns_rr_list_rr(ldns_pkt_answer(pkt), 0);
    ldns_rdf *field = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_SVCPARAMS, bytes.size(), bytes.data());
    // `ldns_rr_set_rdf` returns the field it displaced, which would leak if it were not freed
    // here. The new field holds its own copy of the bytes.
    ldns_rdf_deep_free(ldns_rr_set_rdf(rr, field, 2));
}

Uint8Vector raw_params(const ldns_pkt *pkt) {
    const ldns_rdf *field = ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(pkt), 0), 2);
    return Uint8Vector(ldns_rdf_data(field), ldns_rdf_data(field) + ldns_rdf_size(field));
}

TEST(SvcbHttpsHelpers, RemovesH3AlpnId) {
    struct Case {
        std::string params;
        std::string expected;
        bool changed;
    };
    // When h3 was the only id, the whole `alpn` parameter goes, since an empty list is not valid.
    // Ids are compared whole, so "h3-29" is not taken for "h3".
    const Case cases[] = {
            {"alpn=h2,h3 port=443", "alpn=h2 port=443", true},
            {"alpn=h3,h2,h3", "alpn=h2", true},
            {"alpn=h3 ipv4hint=192.0.2.1", "ipv4hint=192.0.2.1", true},
            {"alpn=h3-29,h2", "alpn=h3-29,h2", false},
            {"port=443 ipv4hint=192.0.2.1", "port=443 ipv4hint=192.0.2.1", false},
    };
    for (const Case &c : cases) {
        ldns_pkt_ptr pkt = https_response(c.params);
        Helpers::RemoveH3AlpnAction action;
        // The result counts the records visited, not those edited: it is 1 even for the cases that
        // change nothing.
        EXPECT_EQ(Helpers::for_each_svc_param(pkt.get(), action), 1u);
        EXPECT_EQ(params_of(pkt.get()), c.expected) << c.params;
        EXPECT_EQ(action.changed, c.changed) << c.params;
        EXPECT_GT(wire_size(pkt.get()), 0u);
    }
}

TEST(SvcbHttpsHelpers, RemovesEchKeepingOtherParamsInOrder) {
    ldns_pkt_ptr pkt = https_response(std::string("alpn=h2,h3 ") + SVCB_ECH + " ipv6hint=2001:db8::1");
    push_records(pkt.get(), LDNS_SECTION_ANSWER, {std::string("svc.test. 60 IN SVCB 1 . ") + SVCB_ECH, "svc.test. 60 IN A 192.0.2.1"});
    Helpers::RemoveEchAction action;
    // The plain A record is counted as well, although it has no parameters to edit.
    EXPECT_EQ(Helpers::for_each_svc_param(pkt.get(), action), 3u);
    EXPECT_TRUE(action.changed);
    EXPECT_EQ(params_of(pkt.get(), 0), "alpn=h2,h3 ipv6hint=2001:db8::1");
    // A record whose only parameter was ECH stays in the answer with an empty parameter list.
    EXPECT_EQ(params_of(pkt.get(), 1), "");
    // The edited packet still reads back.
    uint8_t *wire = nullptr;
    size_t size = 0;
    ASSERT_EQ(ldns_pkt2wire(&wire, pkt.get(), &size), LDNS_STATUS_OK);
    ldns_pkt *back = nullptr;
    EXPECT_EQ(ldns_wire2pkt(&back, wire, size), LDNS_STATUS_OK);
    ldns_pkt_free(back);
    free(wire);

    // A second pass finds nothing to remove, so `changed` reports real edits and not just that
    // records were visited.
    Helpers::RemoveEchAction again;
    Helpers::for_each_svc_param(pkt.get(), again);
    EXPECT_FALSE(again.changed);
}

// A removed key leaves "mandatory" (which goes when it names nothing else), and
// "no-default-alpn" goes with "alpn": clients skip records whose mandatory keys are missing.
TEST(SvcbHttpsHelpers, RemovalsKeepMandatoryAndNoDefaultAlpnConsistent) {
    const std::string ech = SVCB_ECH;
    struct Case {
        bool remove_ech;
        std::string params;
        std::string expected;
    };
    // In the fourth case `alpn` held nothing but h3 and goes, `no-default-alpn` goes with it, and
    // `mandatory` named nothing else, so just the port is left. In the fifth `mandatory` still
    // names the port and shrinks to it. In the last, h2 keeps `alpn` alive, so the other two stay
    // as they were.
    const Case cases[] = {
            {true, "mandatory=alpn,ech alpn=h3 " + ech, "mandatory=alpn alpn=h3"},
            {true, "mandatory=ech alpn=h2 " + ech, "alpn=h2"},
            {true, "mandatory=alpn alpn=h2 " + ech, "mandatory=alpn alpn=h2"},
            {false, "mandatory=alpn alpn=h3 no-default-alpn port=443", "port=443"},
            {false, "mandatory=alpn,port alpn=h3 no-default-alpn port=443", "mandatory=port port=443"},
            {false, "mandatory=alpn,port alpn=h3,h2 no-default-alpn port=443",
                    "mandatory=alpn,port alpn=h2 no-default-alpn port=443"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        ldns_pkt_ptr pkt = https_response(c.params);
        if (c.remove_ech) {
            Helpers::RemoveEchAction action;
            Helpers::for_each_svc_param(pkt.get(), action);
            EXPECT_TRUE(action.changed);
        } else {
            Helpers::RemoveH3AlpnAction action;
            Helpers::for_each_svc_param(pkt.get(), action);
            EXPECT_TRUE(action.changed);
        }
        EXPECT_EQ(params_of(pkt.get()), c.expected);
        EXPECT_GT(wire_size(pkt.get()), 0u);
    }
}

TEST(SvcbHttpsHelpers, CollectsWholeHintAddresses) {
    ldns_pkt_ptr pkt = https_response("alpn=h2 ipv4hint=192.0.2.1,192.0.2.2 ipv6hint=2001:db8::1");
    Helpers::GetIpHintsAction action;
    Helpers::for_each_svc_param(pkt.get(), action);
    EXPECT_THAT(action.hints, ElementsAre("192.0.2.1", "192.0.2.2", "2001:db8::1"));

    // An ipv4hint of 6 bytes yields its one whole address; an empty ipv6hint yields nothing.
    set_raw_params(pkt.get(), {0, 4, 0, 6, 10, 0, 0, 1, 10, 0, 0, 6, 0, 0});
    Helpers::GetIpHintsAction partial;
    Helpers::for_each_svc_param(pkt.get(), partial);
    EXPECT_THAT(partial.hints, ElementsAre("10.0.0.1"));
}

TEST(SvcbHttpsHelpers, RewritesHints) {
    // One list serves both hint kinds: each takes the addresses of its own family in list order,
    // and text that is no address is passed over.
    const std::vector<std::string> addresses = {"10.0.0.1", "not an address", "2001:db8::7", "10.0.0.2"};
    struct Case {
        std::string params;
        std::vector<std::string> addresses;
        std::string expected;
    };
    const Case cases[] = {
            // The field grows: one address in, two out.
            {"alpn=h2 ipv4hint=192.0.2.1 ipv6hint=::1", addresses, "alpn=h2 ipv4hint=10.0.0.1,10.0.0.2 ipv6hint=2001:db8::7"},
            // No address of the family: the hint goes.
            {"ipv4hint=192.0.2.1 ipv6hint=::1", {"10.0.0.9"}, "ipv4hint=10.0.0.9"},
            // No hints: none added.
            {"alpn=h2 port=443", addresses, "alpn=h2 port=443"},
    };
    for (const Case &c : cases) {
        ldns_pkt_ptr pkt = https_response(c.params);
        Helpers::GetCustomResponseAction action(c.addresses);
        Helpers::for_each_svc_param(pkt.get(), action);
        EXPECT_EQ(params_of(pkt.get()), c.expected) << c.params;
    }

    // More addresses than a record holds: no hints rather than the upstream's or a cut length.
    std::vector<std::string> many;
    // 20000 IPv4 addresses need 80000 bytes, more than the 65535 that a 16-bit length can state.
    // The list has no IPv6 address, so `ipv6hint` goes for that reason.
    for (int i = 0; i < 20000; ++i) {
        many.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    }
    ldns_pkt_ptr pkt = https_response("alpn=h2 ipv4hint=192.0.2.1 ipv6hint=::1");
    Helpers::GetCustomResponseAction action(many);
    Helpers::for_each_svc_param(pkt.get(), action);
    EXPECT_EQ(params_of(pkt.get()), "alpn=h2");
    EXPECT_GT(wire_size(pkt.get()), 0u);
}

TEST(SvcbHttpsHelpers, MalformedListEndsWalkKeepingEdits) {
    ldns_pkt_ptr pkt = https_response("alpn=h2");
    // ech (2-byte value), alpn "h3","h2", then a parameter whose length runs past the field.
    const Uint8Vector field = {0, 5, 0, 2, 0xaa, 0xbb, 0, 1, 0, 6, 2, 'h', '3', 2, 'h', '2', 0, 6, 0, 9, 1, 2};
    const Uint8Vector tail = {0, 6, 0, 9, 1, 2};

    set_raw_params(pkt.get(), field);
    Helpers::RemoveEchAction ech;
    Helpers::for_each_svc_param(pkt.get(), ech);
    EXPECT_TRUE(ech.changed);
    // The removed parameter is 6 bytes, a 4-byte header and a 2-byte value. Everything after it
    // must survive byte for byte, including the broken parameter where the walk stops.
    Uint8Vector expected(field.begin() + 6, field.end());
    EXPECT_EQ(raw_params(pkt.get()), expected);

    Helpers::RemoveH3AlpnAction h3;
    Helpers::for_each_svc_param(pkt.get(), h3);
    EXPECT_TRUE(h3.changed);
    // Without "h3" and its length byte the value shrinks from 6 bytes to 3, and the length in the
    // header has to follow.
    expected = {0, 1, 0, 3, 2, 'h', '2'};
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(raw_params(pkt.get()), expected);

    // A header cut short (3 bytes) ends the walk as well.
    set_raw_params(pkt.get(), {0, 5, 0, 0, 0, 5, 0});
    Helpers::RemoveEchAction short_header;
    Helpers::for_each_svc_param(pkt.get(), short_header);
    // The first parameter, ECH with an empty value, is removed. The 3 bytes left start like
    // another ECH key but have no full header, so they are kept unread.
    EXPECT_EQ(raw_params(pkt.get()), (Uint8Vector{0, 5, 0}));
}

TEST(SvcbHttpsHelpers, AlpnIdPastValueEndsIdList) {
    ldns_pkt_ptr pkt = https_response("alpn=h2");
    // alpn value of 5 bytes: "h3", then an id claiming 7 bytes.
    set_raw_params(pkt.get(), {0, 1, 0, 5, 2, 'h', '3', 7, 'x', 0, 3, 0, 2, 1, 187});
    Helpers::RemoveH3AlpnAction action;
    Helpers::for_each_svc_param(pkt.get(), action);
    EXPECT_TRUE(action.changed);
    // After "h3" is taken out no complete id remains, so the whole `alpn` parameter goes, stray
    // bytes included. The port parameter behind it is untouched, as 1 * 256 + 187 = 443 shows.
    EXPECT_EQ(raw_params(pkt.get()), (Uint8Vector{0, 3, 0, 2, 1, 187}));
}

TEST(SvcbHttpsHelpers, OnlyAnswerSectionIsEdited) {
    ldns_pkt_ptr pkt = make_response("svc.test. IN HTTPS", {});
    std::string rr = std::string("svc.test. 60 IN HTTPS 1 . ") + SVCB_ECH;
    push_records(pkt.get(), LDNS_SECTION_AUTHORITY, {rr});
    push_records(pkt.get(), LDNS_SECTION_ADDITIONAL, {rr});
    Helpers::RemoveEchAction action;
    // With an empty answer section no record is visited, even though both other sections hold one
    // with ECH.
    EXPECT_EQ(Helpers::for_each_svc_param(pkt.get(), action), 0u);
    EXPECT_FALSE(action.changed);
    EXPECT_THAT(section_texts(pkt.get(), LDNS_SECTION_AUTHORITY)[0], testing::HasSubstr("ech="));
    EXPECT_THAT(section_texts(pkt.get(), LDNS_SECTION_ADDITIONAL)[0], testing::HasSubstr("ech="));
}

TEST(ScrubDnssecRecords, DropsDnssecRecordsButTheAskedType) {
    const char *rrsig_a = "a.test. 60 IN RRSIG A 13 2 60 20300101000000 20200101000000 1 test. AAAA";
    const char *rrsig_dnskey = "test. 60 IN RRSIG DNSKEY 13 1 60 20300101000000 20200101000000 1 test. AAAA";
    const char *dnskey = "test. 60 IN DNSKEY 257 3 13 AAAA";
    const char *nsec = "a.test. 60 IN NSEC b.test. A RRSIG";
    const char *nsec3param = "test. 60 IN NSEC3PARAM 1 0 0 -";

    ldns_pkt_ptr a = make_response("a.test. IN A", {"a.test. 60 IN A 192.0.2.1", rrsig_a, nsec3param});
    push_records(a.get(), LDNS_SECTION_AUTHORITY, {nsec, "test. 60 IN NS ns.test."});
    push_records(a.get(), LDNS_SECTION_ADDITIONAL, {rrsig_a});
    EXPECT_TRUE(scrub_dnssec_records(a.get()));
    // The signature goes, while NSEC3PARAM is not among the types scrubbed and stays next to the A
    // record.
    EXPECT_EQ(ldns_pkt_ancount(a.get()), 2);
    EXPECT_THAT(section_texts(a.get(), LDNS_SECTION_ANSWER)[1], testing::HasSubstr("NSEC3PARAM"));
    EXPECT_EQ(ldns_pkt_nscount(a.get()), 1);
    // The RRSIG in the additional section is left in place: scrubbing covers the answer and
    // authority sections.
    EXPECT_EQ(ldns_pkt_arcount(a.get()), 1);
    EXPECT_GT(wire_size(a.get()), 0u);
    // The return value tells whether something was removed, so a second run on the same packet
    // gives false.
    EXPECT_FALSE(scrub_dnssec_records(a.get()));

    ldns_pkt_ptr key = make_response("test. IN DNSKEY", {dnskey, rrsig_dnskey, dnskey});
    EXPECT_TRUE(scrub_dnssec_records(key.get()));
    auto texts = section_texts(key.get(), LDNS_SECTION_ANSWER);
    ASSERT_EQ(texts.size(), 2u);
    // Both key records stay, being of the type asked for, and equal records are not merged. The
    // tab and 257 tell a key from the signature, whose text also contains "DNSKEY".
    EXPECT_THAT(texts, testing::Each(testing::HasSubstr("DNSKEY\t257")));

    ldns_pkt_ptr sig = make_response("a.test. IN RRSIG", {rrsig_a});
    // Signatures are what this question asks for, so they are kept and nothing is reported as
    // removed.
    EXPECT_FALSE(scrub_dnssec_records(sig.get()));
}

} // namespace
} // namespace qv::dns::test
