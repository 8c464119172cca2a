// Reply shapes and the writers that end a handler. The fixed formats are kept exactly,
// spacing included, because pages compare and parse these texts as they stand.
#include "service/replies.h"

#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <new>

#include "base/byte_scan.h"
#include "base/result_code.h"
#include "base/secure_buffer.h"
#include "core/codecs.h"
#include "service/error_text.h"

namespace velmora {

void append_json_escaped(std::string& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // The run up to the next byte that needs an escape goes in at once.
        const size_t run = find_json_special(p, left);
        out.append(p, run);
        if (run == left) break;
        const auto c = static_cast<unsigned char>(p[run]);
        p += run + 1;
        left -= run + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                const char hex[6] = {'\\', 'u', '0', '0', k_hex[c >> 4], k_hex[c & 15]};
                out.append(hex, sizeof hex);
            }
        }
    }
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    append_json_escaped(out, text);
    return out;
}

std::string json_string_reply(std::string_view head, std::string_view value,
                              std::string_view tail) {
    // Built once in its own buffer: room for the value as it is, which is all a value
    // without escapes (base64, hex) needs.
    std::string out;
    out.reserve(head.size() + value.size() + tail.size());
    out += head;
    append_json_escaped(out, value);
    out += tail;
    return out;
}

std::string crypto_error_reply(std::string_view message) {
    return json_string_reply(R"({"status":500, "message":")", message, R"("})");
}

std::string skf_error_reply(long status, std::string_view message) {
    return json_string_reply(R"({"status": )" + std::to_string(status) + R"(, "message":")",
                             message, R"(!"})");
}

std::string data_reply(std::string_view data) {
    return json_string_reply(R"({"status": 200, "message":"success", "data": ")", data, R"("})");
}

std::string base64_data_reply(std::string_view bytes) {
    constexpr std::string_view head = R"({"status": 200, "message":"success", "data": ")",
                               tail = R"("})";
    std::string out;
    out.reserve(head.size() + (bytes.size() + 2) / 3 * 4 + tail.size());
    out += head;
    append_base64(out, bytes);
    out += tail;
    return out;
}

std::string data_reply_tight(std::string_view data) {
    return json_string_reply(R"({"status": 200, "message":"success", "data":")", data, R"("})");
}

std::string message_reply(std::string_view text) {
    return json_string_reply(R"({"status": 200, "message":")", text, R"("})");
}

std::string crypto_message_reply(std::string_view text) {
    return json_string_reply(R"({"status":200, "message":")", text, R"("})");
}

std::string signature_reply(std::string_view signature) {
    return json_string_reply(R"({"status":200, "signature":")", signature, R"("})");
}

std::string skf_signature_reply(std::string_view signature) {
    return json_string_reply(R"({"status": 200, "message":"success", "signature":")", signature,
                             R"("})");
}

std::string json_object_reply(const boost::json::object& object) {
    return boost::json::serialize(object);
}

namespace {

// Memory of a document holding a secret, wiped before it goes back to the heap.
class wiping_json_resource final : public boost::json::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        return ::operator new(bytes, std::align_val_t(align));
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        wipe_memory(p, bytes);
        ::operator delete(p, std::align_val_t(align));
    }
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
        return this == &other;
    }
};

}  // namespace

secure_string secret_object_reply(const boost::json::object& object) {
    // The serializer writes into a local buffer piece by piece; the pieces are
    // gathered in wiped memory and the buffer is wiped after.
    boost::json::serializer serializer;
    serializer.reset(&object);
    secure_string text;
    char piece[1024];
    while (!serializer.done()) text += serializer.read(piece, sizeof piece);
    wipe_memory(piece, sizeof piece);
    return text;
}

boost::json::storage_ptr secret_json_storage() {
    // Stateless and never destroyed: documents of any thread may share it.
    static wiping_json_resource* const resource = new wiping_json_resource;
    return boost::json::storage_ptr(resource);
}

bool write_reply(const http_request& req, http_response& res, std::string_view body) {
    bool ok = res.write(body) && res.end();
    return ok && req.keep_alive();
}

bool write_error_reply(http_response& res, std::string_view body) {
    // The connection ends after an error reply: the header says so, or a client would
    // send its next request into a connection that is closing.
    res.set_keep_alive(false);
    if (res.write(body)) res.end();
    return false;
}

bool reply_error(http_response& res, result_code code) {
    res.set_keep_alive(false);
    if (!res.send_header()) return false;
    // A USB key's own answer that reaches a /crypto route (the PIN login's, say) is
    // answered with the text the /skf routes give it: device codes' texts sit under the
    // code shifted left by four bits.
    const bool device_code = code >= SAR_FAIL && code <= SAR_DEVICE_NOT_EXIST;
    const uint32_t id = device_code ? static_cast<uint32_t>(code << 4) : code;
    return write_error_reply(res, crypto_error_reply(error_text_as_utf8(id)));
}

bool reply_skf_error(http_response& res, result_code code, long status) {
    res.set_keep_alive(false);
    if (!res.send_header()) return false;
    // The device codes' texts sit under the code shifted left by four bits; the shift
    // is applied to every code, so a code that is no SKF code finds no text.
    uint32_t id = static_cast<uint32_t>(code << 4);
    return write_error_reply(res, skf_error_reply(status, error_text_as_utf8(id)));
}

}  // namespace velmora
