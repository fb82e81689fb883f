// A network of our own for a test: a fresh namespace whose loopback is up, a
// free port on it and a minimal HTTP client.
#pragma once

#include <functional>
#include <string>

namespace ops_test {

// Moves the calling thread (and every process it starts from now on) into a
// new network namespace and brings its loopback up. 0 or a negated errno.
int enter_private_loopback();

// A TCP port on 127.0.0.1 that nothing listens on, or a negated errno.
int free_loopback_port();

// GET path from 127.0.0.1:port over HTTP/1.0: the whole response, headers
// included, or "" when the connection fails.
std::string http_get(int port, const std::string &path);

// node_exporter (its path) with only its textfile collector, reading dir, on
// a free port of this namespace's loopback: page gets its /metrics page once
// until(page) holds; false (page then the last one, with the exporter's own
// output after it) when it never did.
bool scrape_textfiles(const std::string &exporter, const std::string &dir,
                      const std::function<bool(const std::string &)> &until, std::string &page);

}  // namespace ops_test
