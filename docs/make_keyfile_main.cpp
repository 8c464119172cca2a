// `make-keyfile`: writes the certificate file of a certificate and its private key
// with the core's own writer, so the demo installation gets an SM2 key file (and,
// for an RSA certificate, a PKCS#12) of exactly the form the service reads.
//   VELMORA_KEYFILE_PASSWORD=... make-keyfile CERT KEY OUT
// CERT and KEY are PEM files; OUT is base64 text for an SM2 certificate and DER for
// an RSA one. The password comes from the environment, never from the command line.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "core/cert_files.h"
#include "core/codecs.h"
#include "gmext/gm_init.h"
#include "gmext/ossl_ptr.h"

using namespace velmora;

namespace {

int fail(const std::string& text) {
    std::cerr << "make-keyfile: " << text << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return fail("usage: make-keyfile CERT KEY OUT (password in VELMORA_KEYFILE_PASSWORD)");
    const char* password = std::getenv("VELMORA_KEYFILE_PASSWORD");
    if (!password || !*password) return fail("VELMORA_KEYFILE_PASSWORD is not set");
    gmext::gm_init();

    gmext::ossl_ptr<BIO> cert_in(BIO_new_file(argv[1], "r"));
    gmext::ossl_ptr<BIO> key_in(BIO_new_file(argv[2], "r"));
    if (!cert_in || !key_in) return fail("cannot open the certificate or the key");
    gmext::ossl_ptr<X509> cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr));
    gmext::ossl_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) return fail("the certificate or the key does not read");

    std::string cert_der;
    if (!gmext::encode_der(cert.get(), i2d_X509, cert_der))
        return fail("the certificate does not encode");

    gmext::ossl_ptr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key.get()));
    gmext::secure_bytes key_der;
    if (!p8 || !gmext::encode_der(p8.get(), i2d_PKCS8_PRIV_KEY_INFO, key_der))
        return fail("the key does not encode");

    std::string file;
    if (make_pfx(password, key_der, cert_der, file) != 0) return fail("the file could not be made");
    const bool sm2 =
        EVP_PKEY_is_a(key.get(), "SM2") || EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_SM2;
    const std::string out = sm2 ? base64_encode(file) : file;

    ::umask(077);
    std::ofstream o(argv[3], std::ios::binary | std::ios::trunc);
    o.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!o.flush()) return fail("cannot write the file");
    return 0;
}
