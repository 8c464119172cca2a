// Parameter collection for a request. The form body counts only with its form content
// type, so a JSON or binary body is never mistaken for parameters.
#include "platform/server/http_request.h"

#include <algorithm>
#include <iterator>

#include "base/ascii_case.h"

namespace velmora::server {

http_request::http_request(message msg, size_t param_limit) : msg_(std::move(msg)) {
    method_ = std::string(msg_.method_string());
    uri_ = heap_string(std::string_view(msg_.target().data(), msg_.target().size()));
    size_t q = uri_.find('?');
    path_.assign(uri_.data(), std::min(q, uri_.size()));
    if (q != secure_string::npos) query_ = heap_string(std::string_view(uri_).substr(q + 1));

    too_many_params_ = !parse_urlencoded(query_, params_, param_limit);
    auto ct = msg_.find(boost::beast::http::field::content_type);
    if (ct != msg_.end() && !too_many_params_) {
        std::string_view type = ct->value();
        std::string_view base = type.substr(0, type.find(';'));
        while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
        if (ascii_iequals(base, "application/x-www-form-urlencoded")) {
            too_many_params_ = !parse_urlencoded(msg_.body(), params_, param_limit);
        } else if (ascii_iequals(base, "multipart/form-data")) {
            param_list parts;
            parse_multipart(msg_.body(), multipart_boundary(type), parts,
                            param_limit - params_.size(), too_many_params_);
            params_.insert(params_.end(), std::make_move_iterator(parts.begin()),
                           std::make_move_iterator(parts.end()));
        }
    }
}

http_request::~http_request() {
    // A short body lives inside the message, where its allocator does not wipe it.
    wipe_storage(msg_.body());
}

std::string http_request::header(std::string_view name) const {
    auto it = msg_.find(boost::beast::string_view(name.data(), name.size()));
    if (it == msg_.end()) return {};
    return std::string(it->value());
}

const char* http_request::param(std::string_view name) const {
    const secure_string* v = find_param(params_, name);
    return v ? v->c_str() : nullptr;
}

}  // namespace velmora::server
