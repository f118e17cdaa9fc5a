#pragma once

// Packets for the DNS proxy's component tests, built from presentation-form records.

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include "dns/net/ldns_pkt_ptr.h"

namespace qv::dns::test {

inline ldns_rr *rr_from_str(std::string_view text, bool question = false) {
    ldns_rr *rr = nullptr;
    std::string s(text);
    ldns_status status = question ? ldns_rr_new_question_frm_str(&rr, s.c_str(), nullptr, nullptr)
                                  : ldns_rr_new_frm_str(&rr, s.c_str(), 3600, nullptr, nullptr);
    EXPECT_EQ(status, LDNS_STATUS_OK) << text;
    return rr;
}

inline void push_records(ldns_pkt *pkt, ldns_pkt_section section, std::initializer_list<std::string_view> records) {
    for (std::string_view text : records) {
        if (ldns_rr *rr = rr_from_str(text, section == LDNS_SECTION_QUESTION); rr != nullptr) {
            ldns_pkt_push_rr(pkt, section, rr);
        }
    }
}

/** A response (QR, RD, RA, NOERROR) to the question "name type" with the given answer records. */
inline ldns_pkt_ptr make_response(
        std::string_view question, std::initializer_list<std::string_view> answer, uint16_t id = 0x4242) {
    ldns_pkt_ptr pkt{ldns_pkt_new()};
    ldns_pkt_set_id(pkt.get(), id);
    ldns_pkt_set_qr(pkt.get(), true);
    ldns_pkt_set_rd(pkt.get(), true);
    ldns_pkt_set_ra(pkt.get(), true);
    push_records(pkt.get(), LDNS_SECTION_QUESTION, {question});
    push_records(pkt.get(), LDNS_SECTION_ANSWER, answer);
    return pkt;
}

/** A query (RD) for "name type". */
inline ldns_pkt_ptr make_request(std::string_view question, uint16_t id = 0x4242) {
    ldns_pkt_ptr pkt{ldns_pkt_new()};
    ldns_pkt_set_id(pkt.get(), id);
    ldns_pkt_set_rd(pkt.get(), true);
    push_records(pkt.get(), LDNS_SECTION_QUESTION, {question});
    return pkt;
}

inline std::string rdf_text(const ldns_rdf *rdf) {
    char *s = ldns_rdf2str(rdf);
    std::string out = s != nullptr ? s : "";
    free(s);
    return out;
}

inline std::string rr_text(const ldns_rr *rr) {
    char *s = ldns_rr2str(rr);
    std::string out = s != nullptr ? s : "";
    free(s);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

/** The presentation form of every record of a section, in order. */
inline std::vector<std::string> section_texts(const ldns_pkt *pkt, ldns_pkt_section section) {
    std::vector<std::string> out;
    ldns_rr_list *list = ldns_pkt_get_section_clone(pkt, section);
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
        out.push_back(rr_text(ldns_rr_list_rr(list, i)));
    }
    ldns_rr_list_deep_free(list);
    return out;
}

/** The wire size ldns writes for the packet (0 when it cannot write it). */
inline size_t wire_size(const ldns_pkt *pkt) {
    uint8_t *wire = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) {
        return 0;
    }
    free(wire);
    return size;
}

} // namespace qv::dns::test
