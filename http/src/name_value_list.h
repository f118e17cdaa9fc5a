#pragma once

// Header lists in the layout nghttp2 and nghttp3 share (name, value, their lengths, flags):
// views of our fields, valid while the fields live.

#include <cstdint>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace qv::http::detail {

template <typename Nv, auto NoFlags>
Nv make_nv(std::string_view name, std::string_view value) {
    return Nv{reinterpret_cast<uint8_t *>(const_cast<char *>(name.data())),
            reinterpret_cast<uint8_t *>(const_cast<char *>(value.data())), name.size(), value.size(), NoFlags};
}

template <typename Nv, auto NoFlags>
std::vector<Nv> make_nva(NameValueRange range) {
    std::vector<Nv> nva;
    for (const NameValue &nv : range) {
        nva.push_back(make_nv<Nv, NoFlags>(nv.name, nv.value));
    }
    return nva;
}

template <typename Nv, auto NoFlags>
std::vector<Nv> make_nva(const Headers &headers) {
    std::vector<Nv> nva;
    nva.reserve(headers.size());
    for (const Field &f : headers) {
        nva.push_back(make_nv<Nv, NoFlags>(f.name, f.value));
    }
    return nva;
}

} // namespace qv::http::detail
