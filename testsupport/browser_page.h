// A page of another origin in headless Chromium: the page is served over plain HTTP on
// a free loopback port (a different origin from the service), Chromium loads it, and
// the page's script reports its findings with a POST to "/result" on its own origin.
// Chromium accepts the service's test certificate (--ignore-certificate-errors).
#pragma once

#include <chrono>
#include <string>

namespace velmora::test {

// True when /usr/bin/chromium can be run.
bool chromium_available();

// Serves `page` at "/", opens it in headless Chromium with a fresh profile and returns
// the body the page POSTs to "/result" ("(empty)" for an empty body), or "" when none
// comes within `limit`. Chromium is ended before the function returns.
std::string run_page_in_chromium(const std::string& page, std::chrono::seconds limit);

}  // namespace velmora::test
