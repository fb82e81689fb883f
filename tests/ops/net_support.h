// A network of our own for a test: a fresh namespace whose loopback is up, a
// free port on it and a minimal HTTP client.
#pragma once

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

}  // namespace ops_test
