// Reading the JSON replies of a running service: a request whose reply the test takes
// apart member by member.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "testsupport/running_service.h"

namespace velmora::test {

// POSTs the form fields to `path` of `service` (as running_service::post) and returns
// the reply parsed as a JSON object; the test fails (not fatally) when the body is no
// JSON, and a body that is no object gives an empty object.
boost::json::object post_json(const running_service& service, const std::string& path,
                              const std::vector<std::string>& fields);

}  // namespace velmora::test
