// JSON replies of a running service; see service_replies.h.
#include "testsupport/service_replies.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace velmora::test {

boost::json::object post_json(const running_service& service, const std::string& path,
                              const std::vector<std::string>& fields) {
    const std::string text = service.post(path, fields);
    boost::system::error_code ec;
    // Parsing with an error code instead of exceptions makes bad JSON a nonfatal failure that
    // shows the path and body; the null value it leaves returns an empty object.
    boost::json::value v = boost::json::parse(text, ec);
    EXPECT_FALSE(ec) << path << ": " << text;
    return v.is_object() ? v.as_object() : boost::json::object{};
}

}  // namespace velmora::test
