// vboard: serve a virtual board on the current namespaces, or send one
// command to a served board.
//
//   vboard serve [--sock PATH] [--preset demo|empty]
//   vboard [--sock PATH] CMD ...        (vboard help lists the commands)
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "control.h"
#include "control_server.h"
#include "vboard/board.h"

namespace {

constexpr const char *kDefaultSock = "/run/vboard/ctl";

int usage() {
    fprintf(stderr,
            "usage: vboard serve [--sock PATH] [--preset demo|empty]\n"
            "       vboard [--sock PATH] CMD ...\n\n%s",
            vboard::control::help().c_str());
    return 2;
}

// Runs until SIGINT or SIGTERM.
int serve(const std::string &sock, const std::string &preset) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread exists
    vboard::Board board;
    vboard::control::apply_preset(board, preset);
    board.start();
    vboard::ControlServer server(board, sock);
    fprintf(stderr, "vboard: serving, control socket %s\n", sock.c_str());
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string sock = kDefaultSock, preset = "demo";
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "--sock") == 0) {
        sock = argv[i + 1];
        i += 2;
    }
    if (i >= argc) return usage();
    try {
        if (strcmp(argv[i], "serve") == 0) {
            for (++i; i < argc; i += 2) {
                if (i + 1 >= argc) return usage();
                if (strcmp(argv[i], "--sock") == 0)
                    sock = argv[i + 1];
                else if (strcmp(argv[i], "--preset") == 0)
                    preset = argv[i + 1];
                else
                    return usage();
            }
            return serve(sock, preset);
        }
        std::string line;
        for (; i < argc; ++i) line += std::string(line.empty() ? "" : " ") + argv[i];
        std::string answer = vboard::control_request(sock, line);
        fputs(answer.c_str(), stdout);
        return answer.rfind("error:", 0) == 0 ? 1 : 0;
    } catch (const std::exception &e) {
        fprintf(stderr, "vboard: %s\n", e.what());
        return 1;
    }
}
