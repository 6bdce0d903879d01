#include "vorlandmere/bandeja/abrir_gui.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorlandmere::bandeja {

namespace detalle {

namespace {

// Children whose waiting thread could not be started: reaped by the sweep
// at the start of every later launch.
std::mutex g_mutex;
std::vector<pid_t> g_pendientes;

void barrer_pendientes() {
    std::lock_guard lock(g_mutex);
    std::erase_if(g_pendientes, [](pid_t pid) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

}  // namespace

bool iniciar_espera_separada(pid_t hijo) {
    try {
        std::thread([hijo] {
            int status = 0;
            while (::waitpid(hijo, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

void abrir_gui(std::optional<std::string_view> pagina, const IniciarEspera& iniciar_espera) {
    barrer_pendientes();

    std::string programa(kProgramaVentana);
    std::string opcion = "--pagina";
    std::string nombre_pagina = pagina ? std::string(*pagina) : std::string();
    std::vector<char*> argv{programa.data()};
    if (pagina) {
        argv.push_back(opcion.data());
        argv.push_back(nombre_pagina.data());
    }
    argv.push_back(nullptr);

    // No file actions and no attributes: the child keeps the tray's
    // streams, environment, folder and process group.
    pid_t hijo = -1;
    if (::posix_spawnp(&hijo, programa.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;

    if (!iniciar_espera(hijo)) {
        std::lock_guard lock(g_mutex);
        g_pendientes.push_back(hijo);
    }
}

std::size_t hijos_pendientes() {
    barrer_pendientes();
    std::lock_guard lock(g_mutex);
    return g_pendientes.size();
}

}  // namespace detalle

void abrir_gui(std::optional<std::string_view> pagina) { detalle::abrir_gui(pagina, detalle::iniciar_espera_separada); }

}  // namespace vorlandmere::bandeja
