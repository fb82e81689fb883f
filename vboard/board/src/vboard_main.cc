// vboard: serve a virtual board on the current namespaces, or send one
// command to a served board.
//
//   vboard serve [--sock PATH] [--preset demo|empty | --snapshot FILE]
//   vboard [--sock PATH] CMD ...        (vboard help lists the commands, anywhere)
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "control.h"
#include "control_server.h"
#include "snapshot.h"
#include "vboard/board.h"

namespace {

constexpr const char *kDefaultSock = "/run/vboard/ctl";

constexpr const char *kUsage =
    "usage: vboard serve [--sock PATH] [--preset demo|empty | --snapshot FILE]\n"
    "       vboard [--sock PATH] CMD ...\n";

int usage() {
    fprintf(stderr, "%s\n%s", kUsage, vboard::control::help().c_str());
    return 2;
}

// A board captured by kel-board-status --json; what cannot be replayed is said.
void apply_snapshot(vboard::Board &board, const std::string &file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) throw std::runtime_error("snapshot " + file + ": cannot read it");
    try {
        for (const std::string &line : vboard::snapshot::apply(board, text.str()))
            fprintf(stderr, "vboard: snapshot %s: %s\n", file.c_str(), line.c_str());
    } catch (const std::invalid_argument &e) {
        throw std::runtime_error("snapshot " + file + ": " + e.what());
    }
}

// Runs until SIGINT or SIGTERM.
int serve(const std::string &sock, const std::string &preset, const std::string &snapshot) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread exists
    vboard::Board board;
    if (snapshot.empty())
        vboard::control::apply_preset(board, preset);
    else
        apply_snapshot(board, snapshot);
    board.start();
    vboard::ControlServer server(board, sock);
    fprintf(stderr, "vboard: serving, control socket %s\n", sock.c_str());
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string sock = kDefaultSock, preset = "demo", snapshot;
    bool preset_given = false;
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "--sock") == 0) {
        sock = argv[i + 1];
        i += 2;
    }
    if (i >= argc) return usage();
    // The command list is the same for every board: no board is needed for it.
    if (i + 1 == argc && strcmp(argv[i], "help") == 0) {
        fputs(vboard::control::help().c_str(), stdout);
        return 0;
    }
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
        printf("%s\n%s", kUsage, vboard::control::help().c_str());
        return 0;
    }
    try {
        if (strcmp(argv[i], "serve") == 0) {
            for (++i; i < argc; i += 2) {
                if (i + 1 >= argc) return usage();
                if (strcmp(argv[i], "--sock") == 0)
                    sock = argv[i + 1];
                else if (strcmp(argv[i], "--preset") == 0)
                    preset = argv[i + 1], preset_given = true;
                else if (strcmp(argv[i], "--snapshot") == 0)
                    snapshot = argv[i + 1];
                else
                    return usage();
            }
            if (preset_given && !snapshot.empty()) return usage();
            return serve(sock, preset, snapshot);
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
