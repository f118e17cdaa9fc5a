/*
 * Tests the building, parsing and editing of DNS messages, partly on fixed bytes and partly on
 * answers from a real dnsmasq started on loopback. Dnsmasq picks a free port, spawns the server
 * and keeps asking until it replies; the DnsPacketLive tests then send queries through it and hand
 * the raw answers to the parser. Parse results are told apart by variant index: 0 is a query, 1 a
 * response, 2 another message and 3 an error text. Query ids come from a process-wide counter, so
 * tests compare ids relative to each other or use a fresh process.
 */
#include <stdbool.h>

#include <ldns/ldns.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/socket_address.h"
#include "net/dns_packet.h"

// Passed to posix_spawnp so that dnsmasq inherits this environment. POSIX leaves the declaration
// to the program.
extern char **environ;

using namespace qv;

namespace {

// Reads two digits per byte, so "c000" gives 192 and 0. A single digit left at the end is dropped.
Uint8Vector from_hex(std::string_view hex) {
    Uint8Vector out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

Uint8View view(const Uint8Vector &v) {
    return {v.data(), v.size()};
}

// HTTPS rdata: priority 1, target ".", alpn "h2", ipv4hint 192.0.2.1, ech 01..05, ipv6hint 2001:db8::1.
constexpr std::string_view HTTPS_RDATA = "0001"
                                         "00"
                                         "000100030268" "32"
                                         "00040004c0000201"
                                         "000500050102030405"
                                         "0006001020010db8000000000000000000000001";
// The parameters alone, without priority and target, once ech is gone: 7 bytes of alpn, 8 of
// ipv4hint and 20 of ipv6hint, 35 in all.
constexpr std::string_view PARAMS_WITHOUT_ECH = "00010003026832"
                                                "00040004c0000201"
                                                "0006001020010db8000000000000000000000001";

/** A dnsmasq on a loopback ephemeral port answering only from its own records. */
class Dnsmasq {
public:
    Dnsmasq() {
        // start leaves m_pid at -1 when it fails, which is what makes the loop try again with a
        // newly chosen port.
        for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt) {
            start();
        }
    }
    ~Dnsmasq() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

    /** Sends `query` and returns the answer; empty when none came. */
    Uint8Vector ask(const Uint8Vector &query) const {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        SocketAddress server("127.0.0.1", m_port);
        // Each wait for an answer lasts 0.2 seconds, after which the query is sent again. The 20
        // second limit below therefore allows about 100 attempts before the result is empty.
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        uint8_t buf[4096];
        ssize_t r = -1;
        // dnsmasq may still be starting: ask again until it answers.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (r < 0 && std::chrono::steady_clock::now() < until) {
            sendto(fd, query.data(), query.size(), 0, server.c_sockaddr(), server.c_socklen());
            r = recv(fd, buf, sizeof(buf), 0);
        }
        close(fd);
        return r < 0 ? Uint8Vector{} : Uint8Vector(buf, buf + r);
    }

    Uint8Vector ask(DnsRecordType type, const std::string &name) const {
        auto query = std::get<DnsQuery>(dns_make_query({type, name}));
        return ask(query.wire);
    }

    /** A query of any type, built with the library directly. */
    Uint8Vector ask_type(ldns_rr_type type, const char *name) const {
        ldns_pkt *pkt = nullptr;
        ldns_pkt_query_new_frm_str(&pkt, name, type, LDNS_RR_CLASS_IN, LDNS_RD);
        // A fixed id, outside the counter of dns_make_query, which the HTTPS test looks for again
        // after its round trip.
        ldns_pkt_set_id(pkt, 777);
        uint8_t *wire = nullptr;
        size_t size = 0;
        ldns_pkt2wire(&wire, pkt, &size);
        Uint8Vector q(wire, wire + size);
        free(wire);
        ldns_pkt_free(pkt);
        return ask(q);
    }

    bool running() const {
        return m_pid > 0;
    }

private:
    void start() {
        // Binding to port 0 lets the kernel choose a free port. The socket must be closed before
        // dnsmasq starts, or dnsmasq could not bind to that port itself.
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        SocketAddress any("127.0.0.1", 0);
        bind(probe, any.c_sockaddr(), any.c_socklen());
        SockAddrStorage local = local_sockaddr_from_fd(probe);
        m_port = SocketAddress(&local.sa).port();
        close(probe);

        // The first options cut dnsmasq off from the machine's resolvers, hosts file and
        // configuration, so answers depend on this list alone. --address=/nx.test/ without an
        // address gives NXDOMAIN for that domain, 65 is the type number of HTTPS records, and
        // --local-ttl sets the 300 seconds the tests expect.
        std::vector<std::string> args = {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                "--conf-file=/dev/null", "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1",
                "--port=" + std::to_string(m_port), "--address=/x.test/1.2.3.4",
                "--host-record=target.test,192.0.2.1", "--cname=alias.test,target.test", "--address=/nx.test/",
                "--host-record=multi.test,192.0.2.10", "--host-record=multi.test,192.0.2.11",
                "--host-record=multi.test,2001:db8::10", "--dns-rr=https.test,65," + std::string(HTTPS_RDATA),
                "--local-ttl=300", "--log-facility=/dev/null"};
        std::vector<char *> argv;
        // argv borrows the strings' buffers, so args must stay unchanged until the spawn; the list
        // has to end with a null pointer.
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) {
            return;
        }
        // A port taken meanwhile makes dnsmasq exit at once.
        m_pid = pid;
        // A successful spawn does not prove that the server listens, so a real answer is required.
        // Without one the child is stopped and reaped, and -1 marks this attempt as failed for the
        // constructor and running().
        if (ask_type(LDNS_RR_TYPE_A, "x.test.").empty()) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            m_pid = -1;
        }
    }

    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

// The id counter is process-wide and other tests move it: look at it in a fresh process
// (the threadsafe style runs this test alone in a new one).
TEST(DnsPacket, FirstQueryHasIdOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 when the id is 1 and the message starts with
    // bytes 0 and 1, the id in network byte order.
    EXPECT_EXIT(
            {
                auto q = std::get<DnsQuery>(dns_make_query({RT_A, "example.test"}));
                std::_Exit(q.id == 1 && q.wire[0] == 0 && q.wire[1] == 1 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
}

TEST(DnsPacket, QueryIdsCountUpAndWrap) {
    auto first = std::get<DnsQuery>(dns_make_query({RT_AAAA, "host1"}));
    auto second = std::get<DnsQuery>(dns_make_query({RT_AAAA, "host1."}));
    // The cast keeps the difference right across the wrap: 0 - 65535 becomes 1.
    EXPECT_EQ(uint16_t(second.id - first.id), 1);
    // Same message apart from the id.
    EXPECT_EQ(Uint8Vector(first.wire.begin() + 2, first.wire.end()), Uint8Vector(second.wire.begin() + 2, second.wire.end()));

    uint16_t last = second.id;
    // Uses up the remaining ids, at most 65535 queries, so that the next one must wrap to 0.
    while (last != 65535) {
        last = std::get<DnsQuery>(dns_make_query({RT_A, "a"})).id;
    }
    EXPECT_EQ(std::get<DnsQuery>(dns_make_query({RT_A, "a"})).id, 0);
}

TEST(DnsPacket, QueriesParseBackAsQueries) {
    struct Case {
        DnsRecordType type;
        std::string name;
        std::string parsed;
    };
    // Letter case survives the round trip, a trailing dot does not come back, and the empty name
    // stands for the root.
    for (const Case &c : std::vector<Case>{{RT_A, "MiXeD.Case.test", "MiXeD.Case.test"}, {RT_AAAA, "host1.", "host1"},
                 {RT_A, "", ""}}) {
        SCOPED_TRACE(c.name);
        auto q = std::get<DnsQuery>(dns_make_query({c.type, c.name}));
        DnsParseResult r = dns_parse_response(view(q.wire));
        ASSERT_EQ(r.index(), 0u);
        const auto &parsed = std::get<DnsParsedQuery>(r);
        EXPECT_EQ(parsed.id, q.id);
        EXPECT_EQ(parsed.type, c.type);
        EXPECT_EQ(parsed.name, c.parsed);
    }
}

TEST(DnsPacket, BadNamesAndBadBytesGiveErrors) {
    // A label may have at most 63 bytes and must not be empty: the first name has a label of 64,
    // the second an empty one, and the third two labels of 130 that also exceed the 255 byte limit
    // for a whole name.
    for (const std::string &name : {std::string(64, 'a') + ".test", std::string("a..b"),
                 std::string(130, 'a').append(".").append(130, 'b')}) {
        DnsMakeQueryResult r = dns_make_query({RT_A, name});
        ASSERT_EQ(r.index(), 1u) << name;
        EXPECT_FALSE(std::get<std::string>(r).empty());
    }
    // Three bytes cannot hold even the 12 byte DNS header.
    Uint8Vector three{1, 2, 3};
    DnsParseResult r = dns_parse_response(view(three));
    ASSERT_EQ(r.index(), 3u);
    EXPECT_FALSE(std::get<std::string>(r).empty());
    EXPECT_EQ(dns_parse_packet(view(three)), nullptr);
}

TEST(DnsPacket, CapturedCnameChainGivesEachNameOnce) {
    // alias CNAME target, target A 192.0.2.1 (TTL 60), both records twice.
    Uint8Vector msg = from_hex("12348180000100040000000005616c696173000001000105616c69617300000500010000012c0008067461"
                               "72676574000674617267657400000100010000003c0004c000020105616c69617300000500010000012c00"
                               "0806746172676574000674617267657400000100010000003c0004c0000201");
    DnsParseResult r = dns_parse_response(view(msg));
    ASSERT_EQ(r.index(), 1u);
    const auto &resp = std::get<DnsParsedResponse>(r);
    EXPECT_EQ(resp.id, 0x1234);
    EXPECT_EQ(resp.type, RT_A);
    EXPECT_EQ(resp.names, (std::vector<std::string>{"alias", "target"}));
    // Names are listed once, but addresses are not merged: the repeated A record gives two equal
    // entries.
    ASSERT_EQ(resp.addresses.size(), 2u);
    EXPECT_EQ(resp.addresses[0].address, (Uint8Vector{192, 0, 2, 1}));
    EXPECT_EQ(resp.addresses[0].ttl, 60u);
}

// GoogleTest makes a new fixture for each test, so each gets its own server. A failed ASSERT in
// SetUp keeps the test body from running.
class DnsPacketLive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << "dnsmasq did not start";
    }
    Dnsmasq server;
};

TEST_F(DnsPacketLive, ParsesRealAnswers) {
    struct Case {
        DnsRecordType type;
        const char *name;
        std::vector<std::string> names;
        std::vector<Uint8Vector> addresses;
    };
    // names starts with the name asked for and continues along the CNAME chain. The addresses must
    // be listed in ascending order, since the answer is sorted before comparing.
    std::vector<Case> cases = {
            {RT_A, "x.test", {"x.test"}, {{1, 2, 3, 4}}},
            {RT_A, "alias.test", {"alias.test", "target.test"}, {{192, 0, 2, 1}}},
            {RT_A, "multi.test", {"multi.test"}, {{192, 0, 2, 10}, {192, 0, 2, 11}}},
            {RT_AAAA, "multi.test", {"multi.test"}, {from_hex("20010db8000000000000000000000010")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Uint8Vector answer = server.ask(c.type, c.name);
        DnsParseResult r = dns_parse_response(view(answer));
        ASSERT_EQ(r.index(), 1u);
        const auto &resp = std::get<DnsParsedResponse>(r);
        EXPECT_EQ(resp.type, c.type);
        EXPECT_EQ(resp.names, c.names);
        std::vector<Uint8Vector> got;
        for (const auto &a : resp.addresses) {
            got.push_back(a.address);
            EXPECT_EQ(a.ttl, 300u);
        }
        // The order of records in a DNS answer carries no meaning, so sorting keeps the multi.test
        // case from depending on it.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.addresses);
        EXPECT_NE(resp.packet, nullptr);
    }
}

TEST_F(DnsPacketLive, NxdomainIsOther) {
    Uint8Vector query = std::get<DnsQuery>(dns_make_query({RT_A, "gone.nx.test"})).wire;
    Uint8Vector answer = server.ask(query);
    DnsParseResult r = dns_parse_response(view(answer));
    ASSERT_EQ(r.index(), 2u);
    // The id is the first two bytes of the query, high byte first: 1 and 2 would make 258.
    EXPECT_EQ(std::get<DnsParsedOther>(r).id, uint16_t(query[0] << 8 | query[1]));
}

// An HTTPS record has the fields priority, target and parameters, so index 2 is the last. The
// pointer belongs to the packet.
ldns_rdf *svc_params(ldns_pkt *pkt) {
    ldns_rr *rr = ldns_rr_list_rr(ldns_pkt_answer(pkt), 0);
    return ldns_rr_rdf(rr, 2);
}

std::string hex_of(const ldns_rdf *rdf) {
    std::string out;
    for (size_t i = 0; i < ldns_rdf_size(rdf); ++i) {
        out += fmt::format("{:02x}", ldns_rdf_data(rdf)[i]);
    }
    return out;
}

TEST_F(DnsPacketLive, RemovesEchFromHttpsAnswersAndWritesThemBack) {
    Uint8Vector answer = server.ask_type(LDNS_RR_TYPE_HTTPS, "https.test.");
    DnsParseResult r = dns_parse_response(view(answer));
    ASSERT_EQ(r.index(), 1u);
    auto &resp = std::get<DnsParsedResponse>(r);
    EXPECT_FALSE(resp.type.has_value());
    EXPECT_EQ(resp.names, (std::vector<std::string>{"https.test"}));
    EXPECT_TRUE(resp.addresses.empty());

    ldns_pkt *pkt = resp.packet.get();
    size_t before = ldns_rdf_size(svc_params(pkt));
    EXPECT_TRUE(dns_remove_ech_param(pkt));
    // The ech entry takes 9 bytes: 2 for the key, 2 for the length and 5 for the value, so 44
    // bytes shrink to 35.
    EXPECT_EQ(ldns_rdf_size(svc_params(pkt)), before - 9);
    EXPECT_EQ(hex_of(svc_params(pkt)), PARAMS_WITHOUT_ECH);
    // A second call finds nothing to remove and says so by returning false.
    EXPECT_FALSE(dns_remove_ech_param(pkt));

    LdnsBufferPtr wire = dns_packet_to_wire(pkt);
    ASSERT_NE(wire, nullptr);
    LdnsPktPtr again = dns_parse_packet(dns_buffer_bytes(wire.get()));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(hex_of(svc_params(again.get())), PARAMS_WITHOUT_ECH);
    EXPECT_EQ(ldns_pkt_id(again.get()), 777);
}

TEST_F(DnsPacketLive, MalformedSvcParamsAreLeftAlone) {
    Uint8Vector answer = server.ask_type(LDNS_RR_TYPE_HTTPS, "https.test.");
    LdnsPktPtr pkt = dns_parse_packet(view(answer));
    ASSERT_NE(pkt, nullptr);
    ldns_rdf *params = svc_params(pkt.get());
    // Byte 3 is the low half of the first length, so 3 becomes 255 while the whole field has 44
    // bytes.
    ldns_rdf_data(params)[3] = 0xff; // the first parameter now claims more bytes than the field has
    // Taken after the damage, so the last check shows that the refused call changed no byte of the
    // field.
    std::string tampered = hex_of(params);
    EXPECT_FALSE(dns_remove_ech_param(pkt.get()));
    EXPECT_EQ(hex_of(params), tampered);
}

} // namespace
