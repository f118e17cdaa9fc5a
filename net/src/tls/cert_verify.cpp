/*
 * Builds a store of trusted root certificates, checks server certificates against it with
 * BoringSSL, and copies certificates into plain DER records for C callers. Checking the chain says
 * nothing about whom the certificate was issued to, so a caller needs tls_verify_cert_chain
 * together with the host name or IP check. The records are allocated with malloc and calloc and
 * must go back through the matching free function here.
 */
#include "net/cert_verify.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

struct DirCloser {
    void operator()(DIR *dir) const {
        closedir(dir);
    }
};

// Tried in order, and the first file that yields a certificate ends the search.
constexpr const char *BUNDLE_FILES[] = {
        "/etc/ssl/cert.pem",
        "/etc/pki/tls/cert.pem",
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/ssl/certs/ca-bundle.crt",
        "/opt/etc/ssl/cert.pem",
        "/opt/etc/ssl/certs/ca-certificates.crt",
};

// Consulted only when none of the bundle files loaded; again the first usable one wins.
constexpr const char *CERT_DIRS[] = {
        "/etc/ssl/certs/",
        "/etc/pki/tls/certs/",
        "/opt/etc/ssl/certs/",
};

// A missing or empty directory would hide the next candidate, so it does not count.
bool dir_has_entries(const char *path) {
    std::unique_ptr<DIR, DirCloser> dir{opendir(path)};
    if (!dir) {
        return false;
    }
    while (dirent *entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

// The caller owns the returned store. It may come back without any roots, in which case
// verification against it fails.
X509_STORE *tls_create_ca_store() {
    X509_STORE *store = X509_STORE_new();
    if (store == nullptr) {
        return nullptr;
    }
    // Both lookups belong to the store.
    X509_LOOKUP *file_lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    X509_LOOKUP *dir_lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());

    // Either variable alone switches off the search of the built-in locations; if both are set,
    // both are used.
    const char *env_file = getenv("SSL_CERT_FILE");
    const char *env_dir = getenv("SSL_CERT_DIR");
    if (env_file != nullptr || env_dir != nullptr) {
        // An explicit choice is final: a failure here must not fall back to other roots.
        if (env_file != nullptr && file_lookup != nullptr) {
            X509_LOOKUP_load_file(file_lookup, env_file, X509_FILETYPE_PEM);
        }
        if (env_dir != nullptr && dir_lookup != nullptr) {
            X509_LOOKUP_add_dir(dir_lookup, env_dir, X509_FILETYPE_PEM);
        }
        return store;
    }

    bool loaded = false;
    if (file_lookup != nullptr) {
        for (const char *path : BUNDLE_FILES) {
            if (X509_LOOKUP_load_file(file_lookup, path, X509_FILETYPE_PEM) > 0) {
                loaded = true;
                break;
            }
            // A missing candidate is normal; its error must not reach a later TLS call.
            ERR_clear_error();
        }
    }
    if (!loaded && dir_lookup != nullptr) {
        for (const char *path : CERT_DIRS) {
            // Adding a directory only records its path; certificates are looked up in it later by
            // subject hash. Success therefore says nothing about the contents, which is why the
            // entries are checked first.
            if (dir_has_entries(path) && X509_LOOKUP_add_dir(dir_lookup, path, X509_FILETYPE_PEM) > 0) {
                loaded = true;
                break;
            }
        }
    }
    if (!loaded) {
        // Last resort: the paths compiled into the TLS library.
        X509_STORE_set_default_paths(store);
    }
    return store;
}

// Returns null on success, otherwise a static error text that must not be freed. Without a store,
// one is built from the system roots for this call alone.
const char *tls_verify_cert_chain(X509 *cert, STACK_OF(X509) *chain, X509_STORE *store) {
    // Declared before `ctx` so that it is destroyed after it: the context points to the store
    // without owning it.
    bssl::UniquePtr<X509_STORE> own_store;
    if (store == nullptr) {
        own_store.reset(tls_create_ca_store());
        store = own_store.get();
    }
    bssl::UniquePtr<X509_STORE_CTX> ctx{X509_STORE_CTX_new()};
    if (!ctx || store == nullptr || !X509_STORE_CTX_init(ctx.get(), store, cert, chain)) {
        return "Can't verify certificate chain: can't initialize STORE_CTX";
    }
    // Makes the check also require that the certificate may be used for a TLS server, not merely
    // that it chains to a root.
    if (!X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER)) {
        return "Can't verify certificate chain: can't set STORE_CTX purpose";
    }
    // Zero is a failed verification and a negative value an internal error; both count as a
    // refusal.
    if (X509_verify_cert(ctx.get()) <= 0) {
        return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    }
    return nullptr;
}

// The library returns 1 for a match, 0 for none and a negative value on error, so only 1 is
// accepted.
bool tls_verify_cert_host_name(X509 *cert, const char *host) {
    return host != nullptr && X509_check_host(cert, host, std::strlen(host), 0, nullptr) == 1;
}

bool tls_verify_cert_ip(X509 *cert, const char *ip) {
    return ip != nullptr && X509_check_ip_asc(cert, ip, 0) == 1;
}

// The result is borrowed from the context: don't free it, nor use it after the context is gone.
X509 *tls_get_cert(X509_STORE_CTX *ctx) {
    return X509_STORE_CTX_get0_cert(ctx);
}

// This is the list of certificates supplied for verification, not the path that verification
// built. It is borrowed too.
STACK_OF(X509) *tls_get_chain(X509_STORE_CTX *ctx) {
    return X509_STORE_CTX_get0_untrusted(ctx);
}

TlsSerializedCert *tls_serialize_cert(X509 *cert) {
    // The first call with a null target only measures the encoding; the second one below writes
    // it.
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) {
        return nullptr;
    }
    auto *out = static_cast<TlsSerializedCert *>(std::malloc(sizeof(TlsSerializedCert)));
    if (out == nullptr) {
        return nullptr;
    }
    out->data = static_cast<uint8_t *>(std::malloc(size_t(len)));
    out->size = len;
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy and `data`
    // keeps the start.
    uint8_t *p = out->data;
    // The null test has to come first: given a null buffer, i2d_X509 would allocate one of its
    // own.
    if (out->data == nullptr || i2d_X509(cert, &p) != len) {
        tls_free_serialized_cert(out);
        return nullptr;
    }
    return out;
}

void tls_free_serialized_cert(TlsSerializedCert *cert) {
    if (cert != nullptr) {
        std::free(cert->data);
        std::free(cert);
    }
}

// An empty chain gives a record with size 0 and null data, which is distinct from the null
// returned on failure.
TlsSerializedCertChain *tls_serialize_cert_chain(STACK_OF(X509) *chain) {
    auto *out = static_cast<TlsSerializedCertChain *>(std::calloc(1, sizeof(TlsSerializedCertChain)));
    if (out == nullptr) {
        return nullptr;
    }
    size_t n = sk_X509_num(chain);
    if (n > 0) {
        out->data = static_cast<TlsSerializedCert *>(std::calloc(n, sizeof(TlsSerializedCert)));
        if (out->data == nullptr) {
            std::free(out);
            return nullptr;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        TlsSerializedCert *one = tls_serialize_cert(sk_X509_value(chain, i));
        if (one == nullptr) {
            tls_free_serialized_cert_chain(out);
            return nullptr;
        }
        // The element array holds the records by value: keep the bytes, drop the shell.
        out->data[i] = *one;
        std::free(one);
        // Raised after each stored element, so that on a failure the free function releases
        // exactly the elements filled so far.
        out->size = uint32_t(i + 1);
    }
    return out;
}

void tls_free_serialized_cert_chain(TlsSerializedCertChain *chain) {
    if (chain == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < chain->size; ++i) {
        // The elements live inside the array, so only their bytes are freed one by one;
        // tls_free_serialized_cert would also try to free the element itself.
        std::free(chain->data[i].data);
    }
    std::free(chain->data);
    std::free(chain);
}

} // extern "C"
