// A page of another origin in headless Chromium: the page is served over plain HTTP on
// a free loopback port (a different origin from the service), Chromium loads it, and
// the page's script reports its findings with a POST to "/result" on its own origin.
// Chromium checks the service's certificate as it would for a user: against the trust
// in the NSS database of its HOME (~/.pki/nssdb), with no certificate error ignored.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace velmora::test {

// True when /usr/bin/chromium can be run.
bool chromium_available();

// Serves `page` at "/", opens it in headless Chromium with a fresh profile and returns
// the body the page POSTs to "/result" ("(empty)" for an empty body), or "" when none
// comes within `limit`. Chromium is ended before the function returns.
// Chromium's HOME is `home` when given (the caller's trust store); otherwise a fresh
// folder whose NSS database scripts/setup-installation filled, over a copy of
// test_tls_files(), with the authority of the certificate a running_service serves.
std::string run_page_in_chromium(const std::string& page, std::chrono::seconds limit,
                                 const std::filesystem::path& home = {});

}  // namespace velmora::test
