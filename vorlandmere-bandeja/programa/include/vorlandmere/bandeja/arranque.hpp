// Start-up ("arranque") of the tray program and the run that follows.
//
// In order: the lock probe and the replacement of older copies, the session
// bus and the application identifier as a well-known name, the notification
// setting, the start-up record and its icons, the item's registration, the
// tray service thread, the notification thread, and the polling loop on the
// calling thread. The program installs no signal handler: a signal's default
// action or the menu's hide entry ends it.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorlandmere::bandeja {

// The bus's answers to RequestName.
inline constexpr uint32_t kNombrePrimario = 1;
inline constexpr uint32_t kNombreEnCola = 2;
inline constexpr uint32_t kNombreExiste = 3;
inline constexpr uint32_t kNombreYaPropio = 4;
// No queueing and no replacement, either way.
inline constexpr uint32_t kNoEncolar = 4;

// Exit status when a thread the tray needs cannot be started.
inline constexpr int kSalidaHilo = 70;

// Whether a RequestName answer leaves the name with this connection.
bool nombre_obtenido(uint32_t respuesta);

// Runs the tray. Returns only when it ends early: 0 when another copy runs
// (the lock stays held or the name is taken) or there is no session bus, 1
// when the item cannot be registered (after one line on standard error),
// kSalidaHilo when a thread cannot be started.
int ejecutar_bandeja();

}  // namespace vorlandmere::bandeja
