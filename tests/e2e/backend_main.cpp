// The backend stand-in as a program, for driving the real agent from a script:
//   mvr-e2e-backend --cert server.pem --key server.key [--port 47443] [--update-dir DIR]
//                   [--lab sample-lab.json]
// It serves until SIGTERM or SIGINT. Switches: GET https://127.0.0.1:<port>/__control/...
#include "e2e/backend.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    mvr::e2e::BackendOptions opt;
    opt.port = 47443;
    std::string lab;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            opt.port = std::stoi(v);
        else if (k == "--cert")
            opt.cert_file = v;
        else if (k == "--key")
            opt.key_file = v;
        else if (k == "--update-dir")
            opt.update_dir = v;
        else if (k == "--expires-in")
            opt.expires_in = std::stoll(v);
        else if (k == "--lab")
            lab = v;
        else {
            std::fprintf(stderr, "opzione sconosciuta: %s\n", k.c_str());
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any server thread starts

    mvr::e2e::Backend backend(opt);
    if (std::string error; !lab.empty() && !backend.load_lab(lab, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    if (!backend.start()) {
        std::fprintf(stderr, "backend di prova: impossibile ascoltare sulla porta %d\n", opt.port);
        return 1;
    }
    std::printf("in ascolto su %s\n", backend.base_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    backend.stop();
    return 0;
}
