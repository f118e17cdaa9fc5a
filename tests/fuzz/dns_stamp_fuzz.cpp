// Upstream address texts as the upstream factory reads them: the bytes as a stamp, URL or
// address text, and as the binary record of a stamp. A stamp that is read must be written
// back into text that reads as the same stamp.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text_utils.h"
#include "dns/upstream/stamp/dns_stamp_flat.h"
#include "dns/upstream/stamp/server_stamp.h"

using namespace qv;
using namespace qv::dns;

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

void round_trip(const ServerStamp &stamp) {
    std::string text = stamp.str();
    stamp.pretty_url(false);
    stamp.pretty_url(true);
    if (!stamp.props.has_value() || text.empty()) {
        return;
    }
    auto again = ServerStamp::from_sdns(text);
    if (again.has_error()) {
        // dropping empty hash entries can bring a record under its protocol's smallest size
        check(again.error()->code == ServerStamp::FSE_STAMP_TOO_SHORT);
        return;
    }
    check(*again == stamp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    if (auto stamp = ServerStamp::from_string(text); stamp.has_value()) {
        round_trip(*stamp);
    } else {
        check(!stamp.error()->str().empty());
    }

    std::string binary = "sdns://" + utils::encode_to_base64({data, size}, true);
    if (auto stamp = ServerStamp::from_sdns(binary); stamp.has_value()) {
        round_trip(*stamp);
    }

    if (text.find('\0') == std::string::npos) {
        char *error = nullptr;
        DnsStamp *record = dns_stamp_from_str(text.c_str(), &error);
        check((record == nullptr) == (error != nullptr));
        if (record != nullptr) {
            dns_string_free(dns_stamp_to_str(record));
            dns_string_free(dns_stamp_pretty_url(record));
            dns_string_free(dns_stamp_prettier_url(record));
        }
        dns_stamp_free(record);
        free(error);
    }
    return 0;
}
