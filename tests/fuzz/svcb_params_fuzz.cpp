// The SVCB/HTTPS parameter walker and its actions on arbitrary SvcParams bytes: the input is
// the field of one HTTPS record (first byte 0) or a whole response (first byte 1). Removals
// never grow the field, leave nothing they remove among the parameters the walk reaches, and
// leave no "mandatory" naming a key they removed, nor "no-default-alpn" without "alpn".

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <stdbool.h> // before ldns, which defines bool in C++ otherwise

#include <ldns/ldns.h>

#include "dns/proxy/forwarder/svcb_https_helpers.h"

using namespace qv;
using namespace qv::dns;
using Helpers = SvcbHttpsHelpers;

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

// The keys of one record, and the keys its "mandatory" parameters name (odd lengths name none).
struct RecordKeys {
    std::set<uint16_t> present;
    std::set<uint16_t> mandatory;

    // Named by "mandatory" but not there.
    std::set<uint16_t> dangling() const {
        std::set<uint16_t> out;
        std::set_difference(mandatory.begin(), mandatory.end(), present.begin(), present.end(),
                std::inserter(out, out.begin()));
        return out;
    }
};

// Records what the walk reaches.
struct Collect : Helpers::SvcbHttpsAction {
    void on_record_start(Helpers::SvcParam & /*param*/) override {
        records.emplace_back();
    }
    void on_param(Helpers::SvcParam &param) override {
        check(param.start + 4 + param.length + param.bytes_after == ldns_rdf_size(param.params));
        keys.push_back(param.key);
        RecordKeys &record = records.back();
        record.present.insert(param.key);
        if (param.key == Helpers::SPK_MANDATORY && param.length % 2 == 0) {
            const uint8_t *v = ldns_rdf_data(param.params) + param.start + 4;
            for (size_t pos = 0; pos < param.length; pos += 2) {
                record.mandatory.insert(uint16_t((v[pos] << 8) | v[pos + 1]));
            }
        }
        if (param.key == Helpers::SPK_ALPN) {
            const uint8_t *v = ldns_rdf_data(param.params) + param.start + 4;
            for (size_t pos = 0; pos < param.length && pos + 1 + v[pos] <= param.length; pos += 1 + v[pos]) {
                h3 |= v[pos] == 2 && v[pos + 1] == 'h' && v[pos + 2] == '3';
            }
        }
    }
    std::vector<uint16_t> keys;
    std::vector<RecordKeys> records;
    bool h3 = false;
};

// A removal makes no "mandatory" name a key that was there before and is gone now; and
// "no-default-alpn" goes once "alpn" has gone.
void check_dependent_keys(const Collect &before, const Collect &after) {
    check(before.records.size() == after.records.size());
    for (size_t i = 0; i < before.records.size(); ++i) {
        const RecordKeys &b = before.records[i];
        const RecordKeys &a = after.records[i];
        std::set<uint16_t> was_dangling = b.dangling();
        for (uint16_t key : a.dangling()) {
            check(was_dangling.count(key) != 0);
        }
        if (b.present.count(Helpers::SPK_ALPN) != 0 && a.present.count(Helpers::SPK_ALPN) == 0) {
            check(a.present.count(Helpers::SPK_NO_DEFAULT_ALPN) == 0);
        }
    }
}

size_t total_params_size(ldns_pkt *pkt) {
    size_t total = 0;
    ldns_rr_list *answer = ldns_pkt_answer(pkt);
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        ldns_rr *rr = ldns_rr_list_rr(answer, i);
        if (ldns_rr_rd_count(rr) == 3) {
            total += ldns_rdf_size(ldns_rr_rdf(rr, 2));
        }
    }
    return total;
}

void exercise(ldns_pkt *pkt) {
    Helpers::GetIpHintsAction hints;
    Helpers::for_each_svc_param(pkt, hints);
    for (const std::string &h : hints.hints) {
        check(!h.empty());
    }

    Collect before_ech;
    Helpers::for_each_svc_param(pkt, before_ech);
    size_t before = total_params_size(pkt);
    Helpers::RemoveEchAction ech;
    Helpers::for_each_svc_param(pkt, ech);
    check(total_params_size(pkt) <= before);
    check(ech.changed == (total_params_size(pkt) < before));
    Collect after_ech;
    Helpers::for_each_svc_param(pkt, after_ech);
    for (uint16_t key : after_ech.keys) {
        check(key != Helpers::SPK_ECH);
    }
    check_dependent_keys(before_ech, after_ech);

    before = total_params_size(pkt);
    Helpers::RemoveH3AlpnAction h3;
    Helpers::for_each_svc_param(pkt, h3);
    check(total_params_size(pkt) <= before);
    Collect after_h3;
    Helpers::for_each_svc_param(pkt, after_h3);
    check(!after_h3.h3);
    check_dependent_keys(after_ech, after_h3);

    const std::vector<std::string> addresses = {"192.0.2.1", "2001:db8::1", "192.0.2.2", "bad"};
    Helpers::GetCustomResponseAction custom(addresses);
    Helpers::for_each_svc_param(pkt, custom);

    uint8_t *wire = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&wire, pkt, &size) == LDNS_STATUS_OK) {
        free(wire);
    }
    scrub_dnssec_records(pkt);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 65535) {
        return 0;
    }
    if (data[0] == 1) {
        ldns_pkt *pkt = nullptr;
        if (ldns_wire2pkt(&pkt, data + 1, size - 1) == LDNS_STATUS_OK) {
            exercise(pkt);
        }
        ldns_pkt_free(pkt);
        return 0;
    }
    ldns_rr *rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, "svc.test. 60 IN HTTPS 1 . alpn=h2", 0, nullptr, nullptr) != LDNS_STATUS_OK) {
        abort();
    }
    ldns_rdf *field = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_SVCPARAMS, size - 1, data + 1);
    if (field == nullptr) {
        ldns_rr_free(rr);
        return 0;
    }
    ldns_rdf_deep_free(ldns_rr_set_rdf(rr, field, 2));
    ldns_pkt *pkt = ldns_pkt_new();
    ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
    exercise(pkt);
    ldns_pkt_free(pkt);
    return 0;
}
