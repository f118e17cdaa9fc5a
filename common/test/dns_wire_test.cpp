/*
 * Checks that the `qv` DNS message writer gives the same bytes as ldns and does one suffix-table
 * lookup for each label it places. `shapes()` supplies named builders, and each builder has
 * `message` turn text records into an ldns packet, then adds EDNS or TSIG data where its case
 * needs them. `ldns_wire` gives the expected bytes and `labels_placed` the expected lookups, both
 * taken from the same packet. The tests use a new table for each message, since offsets and the
 * lookup count belong to one message. The last test goes record by record and compares the
 * predicted size with the bytes written.
 */
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdbool.h>

#include <ldns/ldns.h>

#include "common/dns_wire.h"

namespace {

using Wire = std::vector<uint8_t>;

// Lets a unique_ptr own a packet. ldns_pkt_free also frees the records in its sections, so a
// record that was pushed must not be freed separately.
struct PktDeleter {
    void operator()(ldns_pkt *p) const {
        ldns_pkt_free(p);
    }
};
using Pkt = std::unique_ptr<ldns_pkt, PktDeleter>;

// `count` labels of `size` characters (and a last one to reach `total` characters when given).
std::string long_name(size_t count, size_t size, char letter = 'a') {
    // The letter moves on by one for each label and starts again after 20, so neighbouring labels
    // differ: long_name(3, 2) gives "aa.bb.cc.". A start letter up to 'g' keeps the labels within
    // a to z. A count of 0 gives an empty string, not the root name ".".
    std::string name;
    for (size_t i = 0; i < count; ++i) {
        name += std::string(size, char(letter + i % 20));
        name += '.';
    }
    return name;
}

// 127 one-character labels: 253 characters.
const std::string MANY_LABELS = long_name(127, 1);
// 4 labels of 253 characters.
const std::string FEW_LABELS = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "."
        + std::string(61, 'd') + ".";

Pkt message(const std::string &qname, uint16_t qtype, const std::vector<std::string> &answers,
        const std::vector<std::string> &authority = {}, const std::vector<std::string> &additional = {}) {
    ldns_rdf *owner = ldns_dname_new_frm_str(qname.c_str());
    EXPECT_NE(owner, nullptr) << qname;
    // The packet takes over `owner` without copying it, so it is not freed here.
    Pkt pkt{ldns_pkt_query_new(owner, ldns_rr_type(qtype), LDNS_RR_CLASS_IN, LDNS_RD)};
    ldns_pkt_set_id(pkt.get(), 0x1234);
    // ASSERT_EQ returns from the enclosing void function, which is this lambda: a line that ldns
    // cannot parse ends its section, and message() goes on with the next one. The 3600 is a
    // default TTL and has no effect on lines that carry their own, such as "300 IN A". The packet
    // takes over each pushed record.
    auto push = [&](ldns_pkt_section section, const std::vector<std::string> &lines) {
        for (const std::string &line : lines) {
            ldns_rr *rr = nullptr;
            ASSERT_EQ(ldns_rr_new_frm_str(&rr, line.c_str(), 3600, nullptr, nullptr), LDNS_STATUS_OK) << line;
            ldns_pkt_push_rr(pkt.get(), section, rr);
        }
    };
    // Any record turns the query into a response with QR and RA set. With three empty lists the
    // packet stays a plain query with only RD.
    if (!answers.empty() || !authority.empty() || !additional.empty()) {
        ldns_pkt_set_qr(pkt.get(), true);
        ldns_pkt_set_ra(pkt.get(), true);
    }
    push(LDNS_SECTION_ANSWER, answers);
    push(LDNS_SECTION_AUTHORITY, authority);
    push(LDNS_SECTION_ADDITIONAL, additional);
    return pkt;
}

std::vector<std::string> repeated(size_t count, const std::function<std::string(size_t)> &line) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(line(i));
    }
    return out;
}

// What ldns's own writer gives: the reference for every row.
Wire ldns_wire(const ldns_pkt *pkt) {
    // ldns allocates the output and leaves it to the caller, so the bytes are copied into the
    // vector before the block is freed.
    uint8_t *data = nullptr;
    size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&data, pkt, &size), LDNS_STATUS_OK);
    Wire out(data, data + size);
    free(data); // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

// Labels of the names the writer sizes through the table: owners, and the rdata names of the
// types ldns compresses.
size_t labels_placed(const ldns_pkt *pkt) {
    // The root label is not counted: "a.b." adds 2 and "." adds 0. An OPT record has the root as
    // its owner, so EDNS adds nothing to the expected number.
    size_t labels = 0;
    auto count = [&](const ldns_rdf *name) {
        labels += ldns_dname_label_count(name);
    };
    for (const ldns_rr_list *list :
            {ldns_pkt_question(pkt), ldns_pkt_answer(pkt), ldns_pkt_authority(pkt), ldns_pkt_additional(pkt)}) {
        for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
            const ldns_rr *rr = ldns_rr_list_rr(list, i);
            count(ldns_rr_owner(rr));
            // Question records have no rdata. For types whose descriptor lacks LDNS_RR_COMPRESS,
            // such as SRV, the rdata names are expected to cause no lookups, so just the owner
            // counts.
            if (list == ldns_pkt_question(pkt) || ldns_rr_descript(ldns_rr_get_type(rr))->_compress != LDNS_RR_COMPRESS) {
                continue;
            }
            for (size_t f = 0; f < ldns_rr_rd_count(rr); ++f) {
                if (ldns_rdf_get_type(ldns_rr_rdf(rr, f)) == LDNS_RDF_TYPE_DNAME) {
                    count(ldns_rr_rdf(rr, f));
                }
            }
        }
    }
    // ldns keeps the TSIG record apart from the additional list, so the loop above does not reach
    // it. Its owner counts, the algorithm name in its rdata does not.
    if (const ldns_rr *tsig = ldns_pkt_tsig(pkt); tsig != nullptr) {
        count(ldns_rr_owner(tsig));
    }
    return labels;
}

// `make` builds a new packet on each call, so every test that goes through the shapes owns its
// packets and shares none with another test.
struct Shape {
    const char *name;
    std::function<Pkt()> make;
};

std::vector<Shape> shapes() {
    return {
            {"query, 127 labels", [] { return message(MANY_LABELS, LDNS_RR_TYPE_A, {}); }},
            {"query, 4 labels", [] { return message(FEW_LABELS, LDNS_RR_TYPE_A, {}); }},
            {"query, root", [] { return message(".", LDNS_RR_TYPE_NS, {}); }},
            {"60 A records of a 127-label owner",
                    [] {
                        return message(MANY_LABELS, LDNS_RR_TYPE_A, repeated(60, [](size_t i) {
                            return fmt::format("{} 300 IN A 192.0.2.{}", MANY_LABELS, i + 1);
                        }));
                    }},
            {"250 A records of a 4-label owner in other letter case",
                    [] {
                        std::string upper = FEW_LABELS;
                        for (char &c : upper) {
                            c = char(toupper(c));
                        }
                        // Odd records take the upper-case owner, even ones the lower-case. DNS
                        // names compare without regard to case, so the writer must agree with ldns
                        // on whether a pointer may lead to a name in the other case.
                        return message(FEW_LABELS, LDNS_RR_TYPE_A, repeated(250, [&](size_t i) {
                            return fmt::format("{} 300 IN A 192.0.2.{}", i % 2 ? upper : FEW_LABELS, i % 250);
                        }));
                    }},
            {"CNAME chain of long names, NS, MX and SOA with rdata names",
                    [] {
                        std::vector<std::string> answers;
                        std::string owner = MANY_LABELS;
                        for (size_t i = 0; i < 30; ++i) {
                            // Names of 40 to 69 labels after the "x" label. The letters repeat
                            // every 20 labels, so a name 20 links later ends in an earlier one:
                            // the last 40 of the 60 labels for i = 20 equal the 40 labels for i =
                            // 0. The chain therefore mixes long shared suffixes with new ones.
                            std::string target = fmt::format("x{}.{}", i, long_name(40 + i, 1, 'b'));
                            answers.push_back(fmt::format("{} 300 IN CNAME {}", owner, target));
                            owner = target;
                        }
                        // `owner` is now the last CNAME target. The mail host puts one label in
                        // front of it, so everything after "mail" is a suffix already met.
                        answers.push_back(fmt::format("{} 300 IN MX 10 mail.{}", owner, owner));
                        return message(MANY_LABELS, LDNS_RR_TYPE_A, answers,
                                {fmt::format("{} 300 IN NS ns1.{}", long_name(60, 2), long_name(60, 2)),
                                        fmt::format("{} 300 IN SOA ns.{} host.{} 1 2 3 4 5", long_name(60, 2),
                                                long_name(60, 2), long_name(30, 3))},
                                {fmt::format("ns1.{} 300 IN A 192.0.2.9", long_name(60, 2))});
                    }},
            {"SRV: rdata names the descriptor leaves uncompressed",
                    [] {
                        // The owner has 2 + 100 = 102 labels. One question and 20 answers make 21
                        // * 102 = 2142 expected lookups; the 100-label targets in the rdata add
                        // none.
                        return message("_sip._udp." + long_name(100, 1), LDNS_RR_TYPE_SRV,
                                repeated(20, [](size_t i) {
                                    return fmt::format(
                                            "_sip._udp.{} 300 IN SRV 1 {} 5060 {}", long_name(100, 1), i, long_name(100, 1));
                                }));
                    }},
            {"past the pointer reach: 300 TXT records of distinct long names, then the same names again",
                    [] {
                        // A compression pointer has 14 bits and reaches offsets up to 16383. With
                        // the shared suffix compressed, the first 300 records end near offset
                        // 17640, so the last of their names start out of reach. Records 300 to 599
                        // repeat the names in order: the early ones can become pointers, the late
                        // ones cannot point to their first copy.
                        auto name = [](size_t i) {
                            return fmt::format("n{}.{}", i % 300, long_name(20, 3));
                        };
                        return message(MANY_LABELS, LDNS_RR_TYPE_TXT, repeated(600, [&](size_t i) {
                            return fmt::format("{} 300 IN TXT \"{}\"", name(i), std::string(40, 't'));
                        }));
                    }},
            {"EDNS with DO, options and an extended code",
                    [] {
                        Pkt pkt = message(MANY_LABELS, LDNS_RR_TYPE_A, {fmt::format("{} 300 IN A 192.0.2.1", MANY_LABELS)});
                        ldns_pkt_set_edns_udp_size(pkt.get(), 1232);
                        ldns_pkt_set_edns_do(pkt.get(), true);
                        // The extended code holds the bits above the four in the header: 1 here
                        // with a header code of 0 means response code 16.
                        ldns_pkt_set_edns_extended_rcode(pkt.get(), 1);
                        ldns_edns_option_list *options = ldns_edns_option_list_new();
                        // ldns_edns_new keeps this pointer and does not copy the bytes. The block
                        // must come from malloc and must not be freed here, since it goes away
                        // with the option.
                        uint8_t *cookie = static_cast<uint8_t *>(malloc(8)); // NOLINT(cppcoreguidelines-no-malloc)
                        memset(cookie, 7, 8);
                        ldns_edns_option_list_push(options, ldns_edns_new(LDNS_EDNS_COOKIE, 8, cookie));
                        ldns_pkt_set_edns_option_list(pkt.get(), options);
                        return pkt;
                    }},
            {"EDNS with raw option data",
                    [] {
                        Pkt pkt = message(FEW_LABELS, LDNS_RR_TYPE_A, {});
                        ldns_pkt_set_edns_udp_size(pkt.get(), 4096);
                        // Here the options are one block of raw bytes, not an option list, so both
                        // ways in which ldns holds them are covered.
                        ldns_pkt_set_edns_data(pkt.get(), ldns_rdf_new_frm_str(LDNS_RDF_TYPE_HEX, "000c0002abcd"));
                        return pkt;
                    }},
            {"TSIG whose key name is a suffix of the question's",
                    [] {
                        Pkt pkt = message(MANY_LABELS, LDNS_RR_TYPE_A, {fmt::format("{} 300 IN A 192.0.2.1", MANY_LABELS)});
                        // Key name, type, class ANY, TTL 0, then algorithm, time, fudge, MAC, id, error, other.
                        Wire wire = {1, 'a', 1, 'a', 0, 0, 250, 0, 255, 0, 0, 0, 0};
                        Wire rdata = {11, 'h', 'm', 'a', 'c', '-', 's', 'h', 'a', '2', '5', '6', 0, 0, 0, 0x65, 0x53,
                                0xf1, 0, 1, 0x2c, 0, 4, 1, 2, 3, 4, 0x12, 0x34, 0, 0, 0, 0};
                        // RDLENGTH goes in as two bytes, high byte first: the 33 bytes of rdata
                        // give 0 and 33. It is computed, so the rdata can be edited without
                        // breaking the parse below.
                        wire.push_back(uint8_t(rdata.size() >> 8));
                        wire.push_back(uint8_t(rdata.size()));
                        wire.insert(wire.end(), rdata.begin(), rdata.end());
                        ldns_rr *tsig = nullptr;
                        size_t pos = 0;
                        EXPECT_EQ(ldns_wire2rr(&tsig, wire.data(), wire.size(), &pos, LDNS_SECTION_ADDITIONAL),
                                LDNS_STATUS_OK);
                        ldns_pkt_set_tsig(pkt.get(), tsig);
                        return pkt;
                    }},
    };
}

// Every shape comes out byte for byte as ldns writes it, through the message and the buffer
// forms, and each name costs one table lookup per label.
TEST(DnsWire, WritesWhatLdnsWritesWithOneLookupPerLabel) {
    for (const Shape &shape : shapes()) {
        SCOPED_TRACE(shape.name);
        Pkt pkt = shape.make();
        ASSERT_NE(pkt, nullptr);
        Wire expected = ldns_wire(pkt.get());
        EXPECT_EQ(qv::dns_message_wire(pkt.get()), expected);

        qv::DnsSuffixTable table;
        // The buffer starts at the ldns minimum and many shapes need more, so this also covers
        // growth while writing.
        ldns_buffer *buffer = ldns_buffer_new(LDNS_MIN_BUFLEN);
        ASSERT_EQ(qv::dns_message_write(buffer, pkt.get(), &table), LDNS_STATUS_OK);
        EXPECT_EQ(Wire(ldns_buffer_begin(buffer), ldns_buffer_begin(buffer) + ldns_buffer_position(buffer)), expected);
        ldns_buffer_free(buffer);
        EXPECT_EQ(table.lookups(), labels_placed(pkt.get()));
    }
}

// The count of lookups is the labels' count whatever the shape: generated names of 1 to 127
// labels, 1 to 200 records of one owner or of distinct owners.
TEST(DnsWire, LookupsGrowWithLabelsNotWithTheirSquare) {
    for (size_t labels : {1, 4, 32, 127}) {
        for (size_t records : {1, 60, 200}) {
            for (bool distinct : {false, true}) {
                SCOPED_TRACE(fmt::format("{} labels, {} records, distinct owners {}", labels, records, distinct));
                std::string base = long_name(labels, 1);
                Pkt pkt = message(base, LDNS_RR_TYPE_A, repeated(records, [&](size_t i) {
                    // A name may take 255 bytes on the wire, and 127 one-character labels already
                    // use 127 * 2 + 1 = 255. There is no room for an "r" label, so at 127 labels
                    // both values of `distinct` build the same message.
                    std::string owner = distinct && labels < 126 ? fmt::format("r{}.{}", i, base) : base;
                    return fmt::format("{} 300 IN A 192.0.2.{}", owner, i % 250);
                }));
                qv::DnsSuffixTable table;
                ldns_buffer *buffer = ldns_buffer_new(LDNS_MIN_BUFLEN);
                ASSERT_EQ(qv::dns_message_write(buffer, pkt.get(), &table), LDNS_STATUS_OK);
                ldns_buffer_free(buffer);
                size_t owner_labels = labels + (distinct && labels < 126 ? 1 : 0);
                // The question adds `labels` and each record its owner's labels. For 32 labels and
                // 200 distinct owners that is 32 + 200 * 33 = 6632. Suffixes that are already
                // known still cost one lookup per label.
                EXPECT_EQ(table.lookups(), labels + records * owner_labels);
                EXPECT_EQ(qv::dns_message_wire(pkt.get()), ldns_wire(pkt.get()));
            }
        }
    }
}

// Sizing through the table counts what writing gives, and remembers the same suffixes.
TEST(DnsWire, RecordSizeIsTheBytesWritten) {
    for (const Shape &shape : shapes()) {
        SCOPED_TRACE(shape.name);
        Pkt pkt = shape.make();
        qv::DnsSuffixTable sizing;
        qv::DnsSuffixTable writing;
        ldns_buffer *buffer = ldns_buffer_new(LDNS_MIN_BUFLEN);
        // Leaves room for the 12-byte message header. Pointers count from the start of the
        // message, so without this gap the offsets would not be those of a real message.
        ldns_buffer_skip(buffer, 12);
        for (int s = 0; s < 4; ++s) {
            const ldns_rr_list *list = s == 0 ? ldns_pkt_question(pkt.get())
                    : s == 1                  ? ldns_pkt_answer(pkt.get())
                    : s == 2                  ? ldns_pkt_authority(pkt.get())
                                              : ldns_pkt_additional(pkt.get());
            for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
                const ldns_rr *rr = ldns_rr_list_rr(list, i);
                // Must be read before the write moves the position: it is the offset the size is
                // computed for and the start of the bytes counted below.
                size_t at = ldns_buffer_position(buffer);
                size_t size = qv::dns_record_size(rr, s, &sizing, at);
                qv::dns_record_write(rr, s, &writing, buffer);
                // Each table carries over from record to record. If sizing and writing remembered
                // different suffixes, a later record using one of them would differ in size.
                ASSERT_EQ(size, ldns_buffer_position(buffer) - at) << "section " << s << " record " << i;
            }
        }
        ldns_buffer_free(buffer);
    }
}

} // namespace
