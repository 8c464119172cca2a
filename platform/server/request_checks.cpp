// The header bounds and framing checks of the servlet; see request_checks.h.
#include "platform/server/request_checks.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/ascii_case.h"
#include "base/codecs.h"
#include "platform/server/form_params.h"

namespace velmora::server {

namespace http = boost::beast::http;

int head_scan::feed(std::string_view bytes, const server_limits& limits) {
    while (!bytes.empty() && !done_ && refused_ == 0) {
        if (line_ == 0) first_ = bytes.front();
        if (!in_request_line_ && line_ == 0 && (first_ == ' ' || first_ == '\t')) {
            // RFC 9112 5.2: a server rejects obs-fold (or replaces it, which would let
            // this server and one in front of it see different fields).
            refused_ = 400;
            break;
        }
        const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
        size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - bytes.data()) + 1
                         : bytes.size();
        line_ += take;
        if (in_request_line_) {
            // Only the last bytes matter: they name the version.
            std::string_view piece = bytes.substr(0, take);
            if (piece.size() >= sizeof tail_) {
                std::memcpy(tail_, piece.data() + piece.size() - sizeof tail_, sizeof tail_);
                tail_len_ = sizeof tail_;
            } else {
                size_t keep = std::min(tail_len_, sizeof tail_ - piece.size());
                std::memmove(tail_, tail_ + tail_len_ - keep, keep);
                std::memcpy(tail_ + keep, piece.data(), piece.size());
                tail_len_ = keep + piece.size();
            }
            if (line_ > limits.request_line_limit) {
                refused_ = 414;
                break;
            }
            if (nl) {
                // "HTTP/" DIGIT "." DIGIT CRLF; anything else is the parser's to refuse.
                std::string_view tail(tail_, tail_len_);
                auto digit = [](char c) { return c >= '0' && c <= '9'; };
                if (tail.size() == sizeof tail_ && tail.substr(0, 5) == "HTTP/" && digit(tail[5]) &&
                    tail[6] == '.' && digit(tail[7]) && tail.substr(8) == "\r\n") {
                    // RFC 9110 2.5: a later 1.x is read as the 1.1 it can speak to.
                    if (tail[5] != '1') {
                        refused_ = 505;
                        break;
                    }
                    if (tail[7] == '0') version_ = 10;
                    later_minor_ = tail[7] > '1';
                }
                in_request_line_ = false;
                line_ = 0;
            }
        } else {
            field_bytes_ += take;
            if (field_bytes_ > limits.header_limit) {
                refused_ = 431;
                break;
            }
            if (nl) {
                if (line_ == 1 || (line_ == 2 && first_ == '\r')) {
                    done_ = true;
                } else if (++fields_ > limits.header_fields) {
                    refused_ = 431;
                    break;
                }
                line_ = 0;
            }
        }
        bytes.remove_prefix(take);
    }
    return refused_;
}

namespace {

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// unreserved or sub-delims (RFC 3986 2.2, 2.3)
bool is_host_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

// uri-host [":" port] (RFC 3986 3.2.2, 3.2.3), or empty. An IP literal in brackets is
// checked for its characters only.
bool is_host_value(std::string_view value) {
    std::string_view host = value, port;
    bool literal = !value.empty() && value.front() == '[';
    if (literal) {
        size_t close = value.find(']');
        if (close == std::string_view::npos) return false;
        host = value.substr(1, close - 1);
        std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
    } else if (size_t colon = value.find(':'); colon != std::string_view::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    for (size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (literal && c == ':') continue;
        if (!literal && c == '%') {
            if (i + 2 >= host.size() || hex_digit_value(host[i + 1]) < 0 ||
                hex_digit_value(host[i + 2]) < 0)
                return false;
            i += 2;
        } else if (!is_host_char(c)) {
            return false;
        }
    }
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int framing_refusal(const http::request_header<http_request::fields>& head, bool chunked) {
    // RFC 9112 3.2: exactly one Host in HTTP/1.1, never two in any version, and never
    // one whose value is not a host.
    size_t hosts = head.count(http::field::host);
    if (hosts > 1 || (head.version() >= 11 && hosts == 0)) return 400;
    if (hosts == 1) {
        auto value = head[http::field::host];
        if (!is_host_value(std::string_view(value.data(), value.size()))) return 400;
    }

    if (head.count(http::field::transfer_encoding) == 0) return chunked ? 400 : 0;
    // RFC 9112 6.1: HTTP/1.0 has no transfer codings, and its framing cannot be
    // trusted when one is named; 6.3: with Transfer-Encoding a Content-Length is a
    // sign of smuggling, refused rather than ignored.
    if (head.version() < 11) return 400;
    if (head.count(http::field::content_length) != 0) return 400;

    // The field lines together are one list (RFC 9110 5.3); empty elements are allowed.
    std::vector<std::string> codings;
    auto range = head.equal_range(http::field::transfer_encoding);
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view value(it->value().data(), it->value().size());
        for (;;) {
            size_t comma = value.find(',');
            std::string_view element = trim_ows(value.substr(0, comma));
            if (!element.empty()) {
                // A coding with parameters is one this server does not know; its name
                // still has to be a token.
                std::string_view name = trim_ows(element.substr(0, element.find(';')));
                if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) return 400;
                codings.emplace_back(element);
            }
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    if (codings.empty()) return 400;
    // 6.3: chunked is the final coding, applied once; without it the body has no end.
    for (size_t i = 0; i + 1 < codings.size(); ++i)
        if (ascii_iequals(trim_ows(codings[i].substr(0, codings[i].find(';'))), "chunked"))
            return 400;
    if (!ascii_iequals(codings.back(), "chunked")) return 400;
    if (!chunked) return 400;
    // 6.1: a coding this server does not decode.
    if (codings.size() > 1) return 501;
    return 0;
}

}  // namespace velmora::server
