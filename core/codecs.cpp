// Codecs: base64 through the crypto library (block encoder out, base64 filter in),
// hexadecimal by the system's own digit rule, and the GBK texts on the base converter.

#include "core/codecs.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "gmext/openssl_errors.h"
#include "gmext/ossl_ptr.h"

namespace velmora {

namespace {

// Pieces handed to one BIO call, whose length is an int.
constexpr std::size_t k_bio_piece = std::size_t(1) << 30;

// One body for the plain and the wiped result types: Text is a string type, Bytes a
// string or byte vector, Filtered the type of the filtered copy of the input (the
// text of a secret is a secret too).
template <class Text>
void base64_append_to(Text& out, std::string_view bytes) {
    // The library's block encoder straight into the result: the same text as its
    // base64 filter without line breaks, with no stream (and no unwiped stream
    // buffer) to build for each value. Pieces are whole groups of three bytes, so only
    // the last one is padded.
    constexpr std::size_t k_piece = std::size_t(3) << 26;
    const std::size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    std::size_t done = 0;
    std::size_t written = start;
    while (done < bytes.size()) {
        const std::size_t piece = std::min(bytes.size() - done, k_piece);
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                      reinterpret_cast<const unsigned char*>(bytes.data() + done),
                                      static_cast<int>(piece));
        if (n < 0) {
            out.resize(start);
            return;
        }
        done += piece;
        written += static_cast<std::size_t>(n);
    }
    out.resize(written);
}

template <class Text>
Text base64_encode_as(std::string_view bytes) {
    Text out;
    base64_append_to(out, bytes);
    return out;
}

template <class Bytes, class Filtered>
Bytes base64_decode_as(std::string_view text) {
    // Only graphic characters of the C locale reach the decoder.
    Filtered filtered;
    filtered.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x21 && u <= 0x7E) filtered += c;
    }
    if (filtered.empty() || filtered.size() > static_cast<std::size_t>(INT_MAX)) return {};

    ossl_ptr<BIO> b64(BIO_new(BIO_f_base64()));
    ossl_ptr<BIO> mem(BIO_new_mem_buf(filtered.data(), static_cast<int>(filtered.size())));
    if (!b64 || !mem) {
        gmext::drain_openssl_errors(__func__);
        return {};
    }
    BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64.get(), mem.release());  // freeing the chain frees both

    // At most as many bytes as the text had characters: decoded data is shorter.
    Bytes out(text.size(), 0);
    std::size_t got = 0;
    while (got < out.size()) {
        int want = static_cast<int>(std::min(out.size() - got, k_bio_piece));
        int n = BIO_read(b64.get(), reinterpret_cast<char*>(out.data()) + got, want);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    gmext::drain_openssl_errors(__func__);
    out.resize(got);
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return base64_encode_as<std::string>(bytes); }

void append_base64(std::string& out, std::string_view bytes) { base64_append_to(out, bytes); }

secure_string base64_encode_secret(std::string_view bytes) {
    return base64_encode_as<secure_string>(bytes);
}

std::string base64_decode(std::string_view text) {
    return base64_decode_as<std::string, std::string>(text);
}

secure_bytes base64_decode_secret(std::string_view text) {
    return base64_decode_as<secure_bytes, secure_string>(text);
}

std::string join_strings(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += separator;
        out += texts[i];
    }
    return out;
}

std::string decode_by_coding(std::string_view text, std::string_view coding) {
    if (coding == "hex") return hex_decode(text);
    if (coding == "base64") return base64_decode(text);
    return std::string(text.substr(0, text.find('\0')));
}

std::string utf8_to_gbk(std::string_view text) {
    std::string out;
    utf8_to_gbk(text, {unconvertible::drop}, out);
    return out;
}

std::string gbk_to_utf8(std::string_view text) {
    std::string out;
    gbk_to_utf8(text, {unconvertible::drop}, out);
    return out;
}

}  // namespace velmora
