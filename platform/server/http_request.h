// One HTTP request as a servlet sees it: method, URI with and without its query
// string, headers, body, keep-alive, and the parameters of the query string, a
// URL-encoded form body and a multipart form body. A request carries PINs and
// passwords in its target and its body, so everything that holds them (the header
// fields with the target, the body, the query string, the parameters) is wiped when
// the request is released.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

#include "base/secure_buffer.h"
#include "platform/server/form_params.h"
#include "platform/server/server_limits.h"

namespace velmora::server {

class http_request {
  public:
    using fields = boost::beast::http::basic_fields<wiping_allocator<char>>;
    using body_type =
        boost::beast::http::basic_string_body<char, std::char_traits<char>, wiping_allocator<char>>;
    using message = boost::beast::http::request<body_type, fields>;

    // Takes the parsed message and collects its parameters, at most `param_limit` of
    // them (see too_many_params).
    explicit http_request(message msg, size_t param_limit = server_limits{}.param_limit);
    ~http_request();
    http_request(const http_request&) = delete;
    http_request& operator=(const http_request&) = delete;

    // The method as sent (not folded to upper case).
    std::string_view method() const { return method_; }
    // The request target with its query string, as sent (still percent-encoded).
    std::string_view uri() const { return uri_; }
    // The target before the first "?" (still percent-encoded); may be empty.
    const std::string& path() const { return path_; }
    // The text after the first "?", or empty.
    std::string_view query_string() const { return query_; }
    // Whether the client asked to keep the connection (HTTP/1.1 default yes).
    bool keep_alive() const { return msg_.keep_alive(); }
    // Header value by name (any case); empty when absent.
    std::string header(std::string_view name) const;
    const secure_string& body() const { return msg_.body(); }
    unsigned version() const { return msg_.version(); }

    // A parameter by name without regard to case: query string and URL-encoded form
    // first (first occurrence wins), then multipart fields. Decoded text; null when
    // absent. The pointer stays valid as long as the request.
    const char* param(std::string_view name) const;
    // All parameters in order (query, form, multipart).
    const param_list& params() const { return params_; }
    // The request carries more parameters than the limit; those beyond it were not
    // collected (the servlet answers 400).
    bool too_many_params() const { return too_many_params_; }

  private:
    message msg_;
    std::string method_;
    secure_string uri_;
    std::string path_;
    secure_string query_;
    param_list params_;
    bool too_many_params_ = false;
};

}  // namespace velmora::server
