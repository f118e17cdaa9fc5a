#pragma once

// Readers and editors of the service parameters (SvcParams, RFC 9460) of the SVCB and HTTPS
// records of a response, and the DNSSEC record scrub. Everything edits the ldns packet in
// place; nothing here logs or allocates more than the rebuilt field needs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/defs.h"

// ldns's types, declared without ldns's headers (they redefine bool in C++).
typedef struct ldns_struct_pkt ldns_pkt;
typedef struct ldns_struct_rr ldns_rr;
typedef struct ldns_struct_rdf ldns_rdf;

namespace qv::dns {

class SvcbHttpsHelpers {
public:
    /** The parameter keys the actions know. */
    enum SvcParamKey : uint16_t {
        SPK_MANDATORY = 0,
        SPK_ALPN = 1,
        SPK_NO_DEFAULT_ALPN = 2,
        SPK_IPV4HINT = 4,
        SPK_ECH = 5,
        SPK_IPV6HINT = 6,
    };

    /**
     * One parameter of one record, as the walk hands it to an action. The field is the
     * record's third rdata field: key, length, value, with 16-bit big-endian key and length.
     * An action that moves the field's bytes sets `next` to where the following parameter
     * now starts; the walk goes on from `next`.
     */
    struct SvcParam {
        ldns_rr *record = nullptr;
        ldns_rdf *params = nullptr;
        /** Position of the key in the field (at `on_record_end`: where the walk stopped). */
        size_t start = 0;
        /** Bytes of the field that follow this parameter. */
        size_t bytes_after = 0;
        size_t next = 0;
        uint16_t key = 0;
        /** Length of the value, which starts at `start + 4`. */
        uint16_t length = 0;
    };

    /** What the walk calls; built by the caller, read afterwards. */
    class SvcbHttpsAction {
    public:
        virtual ~SvcbHttpsAction() = default;
        /** Before the first parameter of a record. */
        virtual void on_record_start(SvcParam & /*param*/) {
        }
        /** For every parameter that fits in the field. */
        virtual void on_param(SvcParam &param) = 0;
        /** After the last parameter visited (also after a walk that stopped early). */
        virtual void on_record_end(SvcParam & /*param*/) {
        }
    };

    /**
     * Drops every "ech" parameter. A record that loses one keeps no "mandatory" entry for
     * "ech" (RFC 9460 section 8: clients skip a record whose mandatory keys are missing); a
     * "mandatory" left with no key goes too.
     */
    class RemoveEchAction : public SvcbHttpsAction {
    public:
        void on_record_start(SvcParam &param) override;
        void on_param(SvcParam &param) override;
        void on_record_end(SvcParam &param) override;
        bool changed = false;

    private:
        bool m_removed = false;
    };

    /**
     * Drops the ALPN id "h3" (exactly those two bytes) from "alpn" parameters, and the whole
     * parameter when no id is left. A parameter without "h3" stays byte for byte. When "alpn"
     * goes, "no-default-alpn" goes with it, and "mandatory" loses both keys as for ECH.
     */
    class RemoveH3AlpnAction : public SvcbHttpsAction {
    public:
        void on_record_start(SvcParam &param) override;
        void on_param(SvcParam &param) override;
        void on_record_end(SvcParam &param) override;
        bool changed = false;

    private:
        bool m_alpn_removed = false;
    };

    /** Collects the addresses of "ipv4hint" and "ipv6hint" as numeric texts, in order. */
    class GetIpHintsAction : public SvcbHttpsAction {
    public:
        void on_param(SvcParam &param) override;
        std::vector<std::string> hints;
    };

    /**
     * Rewrites the address hints: an "ipv4hint" gets every IPv4 text of `addresses`, an
     * "ipv6hint" every IPv6 text (a hint with none is left out); other parameters are kept.
     * `addresses` must outlive the walk. Records without hints get none added; a record whose
     * rewritten hints would not fit in its rdata keeps no hints.
     */
    class GetCustomResponseAction : public SvcbHttpsAction {
    public:
        explicit GetCustomResponseAction(const std::vector<std::string> &addresses)
                : m_addresses(addresses) {
        }
        void on_record_start(SvcParam &param) override;
        void on_param(SvcParam &param) override;
        void on_record_end(SvcParam &param) override;

    private:
        void put_hint(uint16_t key, int family, size_t size);

        const std::vector<std::string> &m_addresses;
        Uint8Vector m_out;
        // The same without the hints, for a record whose rewritten hints would not fit.
        Uint8Vector m_without_hints;
    };

    /**
     * Walks the SvcParams of every SVCB and HTTPS record of the answer section (records with
     * exactly three rdata fields, the third of ldns's SvcParams kind) and calls `action`.
     * A record's walk ends at the first parameter whose header or value runs past the field;
     * what was visited before stays as the action left it. Other sections are not visited.
     * @return the number of records in the answer section
     */
    static size_t for_each_svc_param(ldns_pkt *response, SvcbHttpsAction &action);
};

/**
 * Removes DS, RRSIG, NSEC, DNSKEY and NSEC3 records from the answer and authority sections
 * (counts updated), except answer records of the first question's type. The additional
 * section is not touched.
 * @return whether any record was removed
 */
bool scrub_dnssec_records(ldns_pkt *response);

} // namespace qv::dns
