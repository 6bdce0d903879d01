/*
 * Fills the tables that describe Config and its sections, so that generic code can read a record
 * without knowing its C++ type. The macros turn a member into a key name, a type tag and a small
 * function that finds the member inside an untyped record. kConfig ties the section tables
 * together by pointer, and read_record follows those pointers to descend from the root into a
 * section. The tables are constants that are shared by reference and not changed after start-up.
 */
#include "config_schema.hpp"

namespace vorlandmere::config::schema {

// The lambda captures nothing, so it converts to the plain function pointer in FieldDesc::at. The
// compiler does not compare the type tag with the member: read_field casts the returned pointer by
// the tag, so U64 must stand for a uint64_t member, U32 for a uint32_t and so on.
#define VL_FIELD(Rec, key, member, type) \
    FieldDesc { key, FieldType::type, [](void* r) -> void* { return &static_cast<Rec*>(r)->member; }, nullptr }
// The key is the member's own name as text, so renaming a member also renames the key users write
// in the file.
#define VL_F(Rec, member, type) VL_FIELD(Rec, #member, member, type)
// Assigns over an existing object, so the pointer must refer to a constructed record of type Rec.
#define VL_DEFAULT(Rec, fn) [](void* r) { *static_cast<Rec*>(r) = fn(); }

namespace {

// The order of entries matters because a record may also be written as an array: for this table,
// ["server", ["wheel"]] sets profile to "server" and grupos_administradores to one name. Inserting
// a key in the middle shifts the meaning of the positions after it.
const RecordDesc kGeneral{"struct General",
                          {VL_F(General, profile, String), VL_F(General, grupos_administradores, VecString)},
                          VL_DEFAULT(General, general_default)};

// Limit fields accept "allow" or "deny"; Usize follows the platform's std::size_t, so its upper
// bound can differ between builds.
const RecordDesc kRealtime{"struct Realtime",
                           {VL_F(Realtime, enabled, Bool), VL_F(Realtime, block_exec, Bool),
                            VL_F(Realtime, scan_on_open, Bool), VL_F(Realtime, scan_on_write, Bool),
                            VL_F(Realtime, watched_paths, VecString), VL_F(Realtime, excluded_paths, VecString),
                            VL_F(Realtime, max_file_size_mb, U64), VL_F(Realtime, scan_timeout_secs, U64),
                            VL_F(Realtime, timeout_action, Limit), VL_F(Realtime, oversize_action, Limit),
                            VL_F(Realtime, workers, Usize), VL_F(Realtime, skip_fs_types, VecString)},
                           VL_DEFAULT(Realtime, realtime_default)};

const RecordDesc kEngine{"struct Engine",
                         {VL_F(Engine, signatures_dir, String), VL_F(Engine, local_rules_dir, String),
                          VL_F(Engine, allow_unsigned_signatures, Bool), VL_F(Engine, max_scan_size_mb, U64),
                          VL_F(Engine, max_archive_depth, U32), VL_F(Engine, max_archive_files, U64),
                          VL_F(Engine, max_extracted_mb, U64), VL_F(Engine, max_compression_ratio, U64),
                          VL_F(Engine, heuristics, Bool), VL_F(Engine, detect_pua, Bool)},
                         VL_DEFAULT(Engine, engine_default)};

const RecordDesc kRootkit{"struct Rootkit",
                          {VL_F(Rootkit, enabled, Bool), VL_F(Rootkit, interval_minutes, U64),
                           VL_F(Rootkit, checks, VecString), VL_F(Rootkit, startup_delay_secs, U64)},
                          VL_DEFAULT(Rootkit, rootkit_default)};

// The Mail tag on action means the MailAction enumeration, not this record.
const RecordDesc kMail{"struct Mail",
                       {VL_F(Mail, enabled, Bool), VL_F(Mail, listen, String), VL_F(Mail, action, Mail),
                        VL_F(Mail, max_message_mb, U64), VL_F(Mail, scan_timeout_secs, U64),
                        VL_F(Mail, add_status_header, Bool)},
                       VL_DEFAULT(Mail, mail_default)};

// "default" is a C++ keyword and cannot name a member, so the key is given by hand and leads to
// default_mode. The expected text says "Response" although the C++ type is ResponseConfig; type
// errors show the former.
const RecordDesc kResponse{"struct Response",
                           {VL_FIELD(ResponseConfig, "default", default_mode, Mode), VL_F(ResponseConfig, rules, Rules),
                            VL_F(ResponseConfig, extra_protected_paths, VecString),
                            VL_F(ResponseConfig, excepciones_sha256, VecString)},
                           VL_DEFAULT(ResponseConfig, response_default)};

const RecordDesc kQuarantine{"struct Quarantine",
                             {VL_F(Quarantine, dir, String), VL_F(Quarantine, retention_days, U32),
                              VL_F(Quarantine, max_size_mb, U64), VL_F(Quarantine, users_can_restore, Bool)},
                             VL_DEFAULT(Quarantine, quarantine_default)};

const RecordDesc kLogging{"struct Logging",
                          {VL_F(Logging, level, String), VL_F(Logging, events_file, String)},
                          VL_DEFAULT(Logging, logging_default)};

const RecordDesc kUpdates{"struct Updates",
                          {VL_F(Updates, enabled, Bool), VL_F(Updates, url, String), VL_F(Updates, interval_minutes, U64),
                           VL_F(Updates, channel, String), VL_F(Updates, check_on_start, Bool)},
                          VL_DEFAULT(Updates, updates_default)};

const RecordDesc kSensors{"struct Sensors",
                          {VL_F(Sensors, enabled, Bool), VL_F(Sensors, monitor_exec, Bool),
                           VL_F(Sensors, monitor_modules, Bool), VL_F(Sensors, monitor_ptrace, Bool),
                           VL_F(Sensors, enforce, Bool), VL_F(Sensors, flag_temp_exec, Bool),
                           VL_F(Sensors, module_loader_allowlist, VecString), VL_F(Sensors, debugger_allowlist, VecString),
                           VL_F(Sensors, monitor_inline, Bool), VL_F(Sensors, monitor_pipes, Bool),
                           VL_F(Sensors, agentes_estrictos, Bool)},
                          VL_DEFAULT(Sensors, sensors_default)};

// mask_if_secret recognises the token by the texts "struct Console" and "enroll_token". Changing
// either one here without changing it there would let the token's value into error messages.
const RecordDesc kConsole{"struct Console",
                          {VL_F(Console, enabled, Bool), VL_F(Console, url, String), VL_F(Console, enroll_token, String),
                           VL_F(Console, interval_secs, U64), VL_F(Console, ship_events, Bool)},
                          VL_DEFAULT(Console, console_default)};

const RecordDesc kTelemetria{"struct Telemetria",
                             {VL_F(Telemetria, enabled, Bool), VL_F(Telemetria, url, String),
                              VL_F(Telemetria, enviar_muestras, Bool), VL_F(Telemetria, max_muestra_mb, U64),
                              VL_F(Telemetria, excluir_rutas, VecString), VL_F(Telemetria, interval_minutes, U64),
                              VL_F(Telemetria, ca_file, String)},
                             VL_DEFAULT(Telemetria, telemetria_default)};

// This table serves both as a section of Config and as the root of the standalone firewall text,
// so a key added here appears in both. The tags only check types; the allowed words and ranges are
// checked by validate_firewall.
const RecordDesc kFirewall{"struct Firewall",
                           {VL_F(Firewall, enabled, Bool), VL_F(Firewall, modo, String), VL_F(Firewall, perfil, String),
                            VL_F(Firewall, entrada, String), VL_F(Firewall, salida, String), VL_F(Firewall, reenvio, String),
                            VL_F(Firewall, reglas, VecString), VL_F(Firewall, excepciones, VecString),
                            VL_F(Firewall, excepciones_temporales, VecString),
                            VL_F(Firewall, interfaces_confianza, VecString), VL_F(Firewall, bloqueadas, VecString),
                            VL_F(Firewall, antibloqueo, Bool), VL_F(Firewall, confirmar_segundos, U32),
                            VL_F(Firewall, fuerza_bruta, Bool), VL_F(Firewall, fuerza_bruta_puertos, VecU16),
                            VL_F(Firewall, fuerza_bruta_intentos, U32), VL_F(Firewall, fuerza_bruta_ventana_segundos, U32),
                            VL_F(Firewall, fuerza_bruta_bloqueo_minutos, U32), VL_F(Firewall, bloquear_c2, Bool),
                            VL_F(Firewall, bloquear_c2_dias, U32), VL_F(Firewall, ping, Bool),
                            VL_F(Firewall, registrar_descartes, Bool)},
                           VL_DEFAULT(Firewall, firewall_default)};

// Like VL_F, but tagged Record and carrying the nested table. read_field dereferences that pointer
// for this tag, so it must not be null.
#define VL_SECTION(member, desc)                                                                      \
    FieldDesc {                                                                                       \
        #member, FieldType::Record, [](void* r) -> void* { return &static_cast<Config*>(r)->member; }, \
            &desc                                                                                     \
    }

// section_desc finds the nested tables by these names, which must therefore match the names given
// to read_section. The section tables are defined above because their addresses are taken here.
const RecordDesc kConfig{"struct Config",
                         {VL_SECTION(general, kGeneral), VL_SECTION(realtime, kRealtime), VL_SECTION(engine, kEngine),
                          VL_SECTION(rootkit, kRootkit), VL_SECTION(mail, kMail), VL_SECTION(response, kResponse),
                          VL_SECTION(quarantine, kQuarantine), VL_SECTION(logging, kLogging),
                          VL_SECTION(updates, kUpdates), VL_SECTION(sensors, kSensors), VL_SECTION(console, kConsole),
                          VL_SECTION(telemetria, kTelemetria), VL_SECTION(firewall, kFirewall)},
                         VL_DEFAULT(Config, config_default)};

}  // namespace

// The tables hold vectors and are built during start-up, so code that runs in another file's
// static initialisers must not rely on them being filled.
const RecordDesc& config_desc() { return kConfig; }
const RecordDesc& firewall_desc() { return kFirewall; }

}  // namespace vorlandmere::config::schema
